// Node directories on a slow or dead share, end to end: the real binary,
// in a pseudo-terminal and headless (no controlling terminal, keys from a
// file), in a local installation directory whose DATWATCH.LOC lists node
// directories on dw_slowfs. What each run costs the share is read from the
// file system's request counts and compared with what the bare
// open/fstat/close of the same path costs (measured here, on the same
// mount), never with a time.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/fuse/slowfs_client.h"

namespace dwtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The installation: a local directory with DATWATCH.LOC (and, after a miss,
// DATWATCH.ERR), listing node directories on the share by absolute path.

std::string NodeName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "NODE%03d", i);
  return name;
}

// The list entry of a directory on the share ("<mount>/NODE001\").
std::string EntryOn(const SlowFs& fs, const std::string& directory) {
  return fs.mount() + "/" + directory + "\\";
}

// Writes DATWATCH.LOC with these entries.
void WriteList(FixtureDir& local, const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& e : entries) list += e + "\r\n";
  local.AddFile("DATWATCH.LOC", list);
}

// `count` node directories NODE001 ... on the share, each with its
// PCBOARD.DAT but those numbered in `missing`, listed in order.
std::vector<std::string> ListNodes(const SlowFs& fs, FixtureDir& local, int count,
                                   const std::set<int>& missing) {
  std::vector<std::string> entries;
  for (int i = 1; i <= count; ++i) {
    if (missing.count(i) != 0) {
      fs.AddDir(NodeName(i));
    } else {
      fs.AddFile(NodeName(i) + "/PCBOARD.DAT", "");
    }
    entries.push_back(EntryOn(fs, NodeName(i)));
  }
  WriteList(local, entries);
  return entries;
}

// The log after the misses of these entries (1-based indices).
std::string LogOf(const std::vector<std::string>& entries, const std::vector<int>& indices) {
  std::string log;
  for (int i : indices) log += LogLine(entries[static_cast<size_t>(i - 1)], i);
  return log;
}

// ---------------------------------------------------------------------------
// What the bare loop costs, measured on the mount from this process (never
// on a path the file system holds: this process would wait with it).

RequestCounts CostOf(const SlowFs& fs, const std::function<void()>& calls) {
  fs.ResetCounts();
  calls();
  RequestCounts counts = fs.Counts();
  fs.ResetCounts();
  return counts;
}

// open, fstat, close of the path below the mount.
RequestCounts BareCheck(const SlowFs& fs, const std::string& relative) {
  return CostOf(fs, [&] {
    const int fd = open((fs.mount() + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      fstat(fd, &st);
      close(fd);
    }
  });
}

// One reading of a directory below the mount ("" for the root): its open
// and the reading of its entries, nothing more (no stat).
RequestCounts Reading(const SlowFs& fs, const std::string& relative) {
  return CostOf(fs, [&] {
    const int fd = open((fs.mount() + "/" + relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(struct dirent64) char buffer[16384];
    while (getdents64(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  });
}

// ---------------------------------------------------------------------------
// Processes.

char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// The processes (other than this one) that have `path` open.
std::vector<pid_t> ProcessesHolding(const std::string& path) {
  std::vector<pid_t> holders;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() == path) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

std::string Show(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += std::to_string(p) + " (state " + ProcessState(p) + ") ";
  return out;
}

// The program's processes other than `run` that work in `cwd`: its
// helpers, live or abandoned (a helper keeps the run's working directory).
std::vector<pid_t> HelpersIn(const std::string& cwd, pid_t run) {
  std::vector<pid_t> helpers;
  std::error_code ec;
  const std::string binary = std::filesystem::canonical(DATWATCH_BINARY, ec).string();
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == run || pid == getpid()) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(process.path() / "exe", link_ec).string() != binary) continue;
    if (std::filesystem::read_symlink(process.path() / "cwd", link_ec).string() != cwd) continue;
    const char state = ProcessState(pid);
    if (state != 0 && state != 'Z') helpers.push_back(pid);
  }
  return helpers;
}

// Whether process `pid` waits in recvmsg (a helper waiting for the run's
// next request), as the system call it is blocked in shows.
bool WaitsForARequest(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  syscall >> number;
  return number == SYS_recvmsg;
}

// Waits (bounded) until at most `most` helpers work in `cwd`; gives them.
std::vector<pid_t> HelpersSettledTo(size_t most, const std::string& cwd, pid_t run) {
  std::vector<pid_t> helpers = HelpersIn(cwd, run);
  for (int i = 0; i < 500 && helpers.size() > most; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    helpers = HelpersIn(cwd, run);
  }
  return helpers;
}

enum class Mode { kTerminal, kHeadless };

const char* ModeName(Mode mode) { return mode == Mode::kTerminal ? "Terminal" : "Headless"; }

// One run of DatWatch in the installation directory, in a pseudo-terminal
// or headless. Keys: in the terminal they are typed at once (each answers
// one later miss); headless they are standard input.
class DatWatchRun {
 public:
  DatWatchRun(Mode mode, FixtureDir& local, std::vector<std::string> env, int keys)
      : mode_(mode), local_(local), env_(std::move(env)), keys_(static_cast<size_t>(keys), 'k'),
        cwd_(local.path()) {}
  ~DatWatchRun() {
    if (mode_ == Mode::kHeadless && pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DatWatchRun(const DatWatchRun&) = delete;
  DatWatchRun& operator=(const DatWatchRun&) = delete;

  bool Start() {
    if (mode_ == Mode::kTerminal) {
      RunOptions options = OptionsIn(cwd_);
      options.extra_env = env_;
      options.job_control = job_control_;
      terminal_ = std::make_unique<PtyRun>(options);
      if (!terminal_->Start()) return false;
      terminal_->Send(keys_);
      return true;
    }
    local_.AddFile("keys.txt", keys_);
    pid_ = StartWithoutTerminal(cwd_, local_.PathOf("keys.txt"), output_path(), output_path(),
                                env_);
    if (pid_ < 0) return false;
    return true;
  }

  // Runs it in another directory than the installation's (keys and output
  // stay there); before Start.
  void set_cwd(const std::string& cwd) { cwd_ = cwd; }
  // In the terminal: under a shell's job control (Ctrl-Z stops it); before
  // Start.
  void set_job_control(bool on) { job_control_ = on; }
  pid_t pid() const { return terminal_ ? terminal_->pid() : pid_; }
  PtyRun* terminal() { return terminal_.get(); }
  std::string output_path() const { return local_.PathOf("output.txt"); }

  // Whether the program ends within the timeout. In the terminal, its
  // output is read meanwhile.
  bool EndsWithin(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (terminal_) {
      const pid_t pid = terminal_->pid();
      const auto ended = [pid] {
        const char state = ProcessState(pid);
        return state == 0 || state == 'Z';
      };
      // WaitUntil gives up as soon as the terminal is closed, which may be
      // just before the process has ended.
      while (!terminal_->WaitUntil(ended, milliseconds(50))) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
      }
      return true;
    }
    while (!status_) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = ExitStatus();
        if (WIFEXITED(raw)) {
          status_->exited = true;
          status_->code = WEXITSTATUS(raw);
        } else if (WIFSIGNALED(raw)) {
          status_->signal = WTERMSIG(raw);
        }
        break;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // Answers the fatal report's key wait on the terminal and waits for the
  // end. The wait empties the type-ahead first (as DOS does), so a key that
  // arrives between the report showing and that flush is dropped; it is
  // typed again every half second until the run ends.
  bool AnswerReportAndEndWithin(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
      terminal_->Send("k");
      if (EndsWithin(milliseconds(500))) return true;
    } while (Clock::now() < deadline);
    return false;
  }

  // How it ended; call once EndsWithin holds.
  ExitStatus Status() {
    if (terminal_) return terminal_->WaitExit(seconds(5));
    return status_.value_or(ExitStatus());
  }

  // Whatever it left behind still holds its terminal, its output or the
  // log: the processes that do.
  std::vector<pid_t> Leftovers() const {
    std::vector<pid_t> holders = ProcessesHolding(local_.PathOf("DATWATCH.ERR"));
    std::string held;
    if (terminal_) {
      const int master = FindPtyMaster();
      char name[128];
      if (master >= 0 && ptsname_r(master, name, sizeof name) == 0) held = name;
    } else {
      held = output_path();
    }
    for (pid_t p : ProcessesHolding(held)) holders.push_back(p);
    return holders;
  }

 private:
  Mode mode_;
  FixtureDir& local_;
  std::vector<std::string> env_;
  std::string keys_;
  std::string cwd_;
  bool job_control_ = false;
  std::unique_ptr<PtyRun> terminal_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts `run` and expects it to end by itself while `fs` still holds a
// request parked (a process waiting in one cannot end: the one waiting is
// not the run), with these entries' misses logged.
void ExpectEndWhileParked(DatWatchRun& run, const SlowFs& fs, FixtureDir& local,
                          const std::vector<std::string>& entries, const std::vector<int>& misses) {
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(fs.WaitParked(1)) << Describe(fs.Counts());
  ASSERT_TRUE(run.EndsWithin(seconds(10))) << "the run waits with the share; log: "
                                           << local.ReadFile("DATWATCH.ERR");
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, misses));
  EXPECT_FALSE(fs.Parked().empty());
}

class ShareTest : public ::testing::TestWithParam<Mode> {};

std::string ModeParamName(const ::testing::TestParamInfo<Mode>& info) {
  return ModeName(info.param);
}

// ---------------------------------------------------------------------------
// 199 node directories, 19 of them without PCBOARD.DAT, every lookup,
// getattr and open 2 ms late: what each kind of entry costs the share.

TEST_P(ShareTest, LongListCostsTheShareWhatTheBareLoopCosts) {
  SlowFsOptions options;
  options.delay_ms = 2;
  SlowFs fs(options);
  FixtureDir local;
  std::set<int> missing;
  for (int i = 10; i <= 199; i += 10) missing.insert(i);  // 19 misses
  const std::vector<std::string> entries = ListNodes(fs, local, 199, missing);
  SLOWFS_MOUNT_OR_SKIP(fs);

  const uint64_t bare_found = RoundTrips(BareCheck(fs, "NODE001/PCBOARD.DAT"));
  const uint64_t bare_miss = RoundTrips(BareCheck(fs, "NODE010/PCBOARD.DAT"));
  const uint64_t reading = RoundTrips(Reading(fs, "NODE010"));

  DatWatchRun run(GetParam(), local, {}, static_cast<int>(missing.size()));
  const SlowFs::ReleaseOnExit release(fs);
  const auto start = Clock::now();
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(120)));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));

  std::vector<int> miss_indices(missing.begin(), missing.end());
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, miss_indices));
  if (PtyRun* t = run.terminal()) {
    EXPECT_EQ(CellsFrom(*t, 21, 10, static_cast<int>(kErrorSummary.size())), kErrorSummary)
        << t->ScreenText();
  }

  uint64_t found_total = 0;
  int found_entries = 0;
  for (int i = 1; i <= 199; ++i) {
    if (missing.count(i) != 0) continue;
    const RequestCounts counts = fs.Counts(NodeName(i));
    EXPECT_EQ(RoundTrips(counts), bare_found) << NodeName(i) << ": " << Describe(counts);
    found_total += RoundTrips(counts);
    ++found_entries;
  }
  const RequestCounts all = fs.Counts();
  const double per_found = static_cast<double>(found_total) / found_entries;
  const double per_miss =
      static_cast<double>(RoundTrips(all) - found_total) / static_cast<double>(missing.size());
  std::cout << "[ figures  ] " << ModeName(GetParam()) << ", 199 entries, 19 misses, 2 ms: "
            << "requests per found entry " << per_found << " (bare loop " << bare_found
            << "), per miss " << per_miss << " (bare loop " << bare_miss
            << ", a reading of its directory " << reading << "); all: " << Describe(all)
            << "; " << wall << " s\n";
  RecordProperty("requests_per_found_entry", std::to_string(per_found));
  RecordProperty("requests_per_miss", std::to_string(per_miss));
  EXPECT_LE(per_miss, static_cast<double>(bare_miss + reading)) << Describe(all);
}

// ---------------------------------------------------------------------------
// One open that the share never answers, with the time-out at 1 s: the entry
// is a miss like any other, and while that open still waits the share
// counts as dead: the later entries on it are misses at once, without a
// request, and the run goes on to its end and ends.

TEST_P(ShareTest, HungOpenIsAMissAndTheRunEndsWhileItStillWaits) {
  SlowFs fs;
  FixtureDir local;
  const std::vector<std::string> entries = ListNodes(fs, local, 4, {4});
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("hang open:NODE002/PCBOARD.DAT");

  DatWatchRun run(GetParam(), local, {"DATWATCH_TIMEOUT=1"}, 3);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(fs.WaitParked(1));
  if (PtyRun* t = run.terminal()) {
    // The stalled check's path is on the screen while it waits.
    const std::string path = CheckPath(entries[1]);
    EXPECT_TRUE(t->WaitForText(9, Centre(path), path, seconds(4))) << t->ScreenText();
  }
  // Entry 2 times out, entries 3 and 4 are on the dead share: three keys,
  // then the end.
  ASSERT_TRUE(run.EndsWithin(seconds(10)))
      << "the run waits with the open; parked: " << fs.Parked().size()
      << "; log: " << local.ReadFile("DATWATCH.ERR");
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {2, 3, 4}));
  if (PtyRun* t = run.terminal()) {
    EXPECT_EQ(CellsFrom(*t, 21, 10, static_cast<int>(kErrorSummary.size())), kErrorSummary)
        << t->ScreenText();
    EXPECT_TRUE(t->CursorVisible());
  }
  // The open still waits, and whatever waits with it holds nothing of the
  // run's terminal, output or log.
  EXPECT_EQ(fs.Parked(), std::vector<std::string>{"OPEN NODE002/PCBOARD.DAT"});
  const std::vector<pid_t> leftovers = run.Leftovers();
  EXPECT_TRUE(leftovers.empty()) << Show(leftovers);
  EXPECT_EQ(fs.Counts("NODE002/PCBOARD.DAT")["OPEN"], 1u);
  EXPECT_EQ(RoundTrips(fs.Counts("NODE003")), 0u) << Describe(fs.Counts("NODE003"));
  EXPECT_EQ(RoundTrips(fs.Counts("NODE004")), 0u) << Describe(fs.Counts("NODE004"));
}

// An open that the share answers after 3 s, with the time-out at 5 s: found.
TEST_P(ShareTest, SlowOpenWithinTheTimeOutIsFound) {
  SlowFs fs;
  FixtureDir local;
  const std::vector<std::string> entries = ListNodes(fs, local, 3, {});
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("stall open:NODE002/PCBOARD.DAT:3");
  const uint64_t bare_found = RoundTrips(BareCheck(fs, "NODE001/PCBOARD.DAT"));

  DatWatchRun run(GetParam(), local, {"DATWATCH_TIMEOUT=5"}, 0);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(fs.WaitParked(1));
  if (PtyRun* t = run.terminal()) {
    const std::string path = CheckPath(entries[1]);
    EXPECT_TRUE(t->WaitForText(9, Centre(path), path, seconds(2))) << t->ScreenText();
  }
  ASSERT_TRUE(run.EndsWithin(seconds(20)));
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_FALSE(local.Exists("DATWATCH.ERR")) << local.ReadFile("DATWATCH.ERR");
  if (PtyRun* t = run.terminal()) {
    EXPECT_EQ(CellsFrom(*t, 21, Centre(kAllExist), static_cast<int>(kAllExist.size())),
              kAllExist)
        << t->ScreenText();
  }
  EXPECT_TRUE(fs.Parked().empty());
  EXPECT_EQ(fs.Counts()["expired"], 0u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(RoundTrips(fs.Counts(NodeName(i))), bare_found)
        << NodeName(i) << ": " << Describe(fs.Counts(NodeName(i)));
  }
}

// An open that fails with EIO is a miss at once: one OPEN, no second try,
// no search of the directory.
TEST_P(ShareTest, OpenFailingWithEioIsOneMissAndOneOpen) {
  SlowFs fs;
  FixtureDir local;
  const std::vector<std::string> entries = ListNodes(fs, local, 3, {});
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("eio open:NODE002/PCBOARD.DAT");
  RequestCounts bare_eio = BareCheck(fs, "NODE002/PCBOARD.DAT");
  bare_eio.erase("expired");
  ASSERT_EQ(bare_eio["OPEN"], 1u);
  const uint64_t bare_found = RoundTrips(BareCheck(fs, "NODE001/PCBOARD.DAT"));

  DatWatchRun run(GetParam(), local, {}, 1);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(20)));
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {2}));
  RequestCounts counts = fs.Counts("NODE002");
  counts.erase("expired");
  EXPECT_EQ(fs.Counts("NODE002/PCBOARD.DAT")["OPEN"], 1u) << Describe(counts);
  EXPECT_EQ(Describe(counts), Describe(bare_eio));
  EXPECT_EQ(RoundTrips(fs.Counts("NODE003")), bare_found)
      << "entry 3 was checked as any other";
}

// The file system dies while an open waits: that entry and every later one
// on the share are misses, and the run ends.
TEST_P(ShareTest, ShareThatDiesDuringAnOpenGivesMissesAndNoHang) {
  SlowFs fs;
  FixtureDir local;
  const std::vector<std::string> entries = ListNodes(fs, local, 4, {});
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("hang open:NODE002/PCBOARD.DAT");

  DatWatchRun run(GetParam(), local, {}, 3);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(fs.WaitParked(1));
  EXPECT_EQ(fs.Counts("NODE001")["OPEN"], 1u);
  EXPECT_EQ(fs.Counts("NODE002/PCBOARD.DAT")["OPEN"], 1u);
  EXPECT_EQ(fs.Counts("NODE003")["LOOKUP"], 0u);
  fs.KillDaemon();

  ASSERT_TRUE(run.EndsWithin(seconds(20))) << local.ReadFile("DATWATCH.ERR");
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {2, 3, 4}));
  if (PtyRun* t = run.terminal()) {
    EXPECT_EQ(CellsFrom(*t, 21, 10, static_cast<int>(kErrorSummary.size())), kErrorSummary)
        << t->ScreenText();
  }
  EXPECT_TRUE(run.Leftovers().empty()) << Show(run.Leftovers());
}

// The installation's own directory on the share: the list is read there
// (opened again and handed over by the helper), and relative entries are
// checked below it.
TEST_P(ShareTest, InstallationOnTheShareIsReadAndCheckedThere) {
  SlowFs fs;
  FixtureDir local;
  fs.AddFile("DATWATCH.LOC", "NODE1\\\r\nnode2\\\r\n");
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  fs.AddFile("NODE2/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  const uint64_t bare_found = RoundTrips(BareCheck(fs, "NODE1/PCBOARD.DAT"));

  DatWatchRun run(GetParam(), local, {}, 0);
  run.set_cwd(fs.mount());
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(20)));
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  if (PtyRun* t = run.terminal()) {
    EXPECT_EQ(CellsFrom(*t, 21, Centre(kAllExist), static_cast<int>(kAllExist.size())),
              kAllExist)
        << t->ScreenText();
  }
  EXPECT_GE(fs.Counts("DATWATCH.LOC")["READ"], 1u);
  EXPECT_EQ(RoundTrips(fs.Counts("NODE1")), bare_found) << Describe(fs.Counts("NODE1"));
  EXPECT_GT(fs.Counts("NODE2")["OPEN"], 0u) << "node2 was found in another case";
}

INSTANTIATE_TEST_SUITE_P(Modes, ShareTest, ::testing::Values(Mode::kTerminal, Mode::kHeadless),
                         ModeParamName);

// ---------------------------------------------------------------------------
// 199 entries spelt in another case, all found: the root of the share is
// read once for all of them (no key wait comes between them), not once per
// entry.

TEST_P(ShareTest, EntriesInAnotherCaseReadTheirDirectoryOnceBetweenKeyWaits) {
  SlowFs fs;
  FixtureDir local;
  std::vector<std::string> entries;
  for (int i = 1; i <= 199; ++i) {
    fs.AddFile(NodeName(i) + "/PCBOARD.DAT", "");
    std::string lower = NodeName(i);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    entries.push_back(fs.mount() + "/" + lower + "\\");
  }
  WriteList(local, entries);
  SLOWFS_MOUNT_OR_SKIP(fs);

  DatWatchRun run(GetParam(), local, {}, 0);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(60)));
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_FALSE(local.Exists("DATWATCH.ERR")) << local.ReadFile("DATWATCH.ERR");
  const RequestCounts counts = fs.Counts();
  std::cout << "[ figures  ] " << ModeName(GetParam()) << ", 199 entries in another case: "
            << Describe(counts) << "\n";
  EXPECT_EQ(counts.count("OPENDIR") != 0 ? counts.at("OPENDIR") : 0, 1u) << Describe(counts);
}

// ---------------------------------------------------------------------------
// What one entry costs the share, by how it is spelt and what is there:
// compared with the bare loop's open/fstat/close (B) of the path as it is
// on the share, and with one reading of a directory (R).

struct CostCase {
  const char* name;
  std::vector<std::string> files;  // on the share
  std::string entry;               // the list entry, below the mount
  bool found;
  std::string bare_path;           // B: the bare loop's path on the share
  std::string reading;             // R: the directory read, "" the root
  uint64_t extra_lookups;          // allowed beyond B and R: names that are not there as spelt
  bool exact;                      // the cost is B exactly (no R, no extra)
};

void PrintTo(const CostCase& c, std::ostream* out) { *out << c.name; }

class ShareCostTest : public ::testing::TestWithParam<CostCase> {};

TEST_P(ShareCostTest, EntryCostsNoMoreThanItMust) {
  const CostCase& c = GetParam();
  SlowFs fs;
  FixtureDir local;
  for (const std::string& f : c.files) {
    if (f.back() == '/') {
      fs.AddDir(f);
    } else {
      fs.AddFile(f, "");
    }
  }
  const std::string entry = fs.mount() + "/" + c.entry;
  WriteList(local, {entry});
  SLOWFS_MOUNT_OR_SKIP(fs);
  const uint64_t bare = RoundTrips(BareCheck(fs, c.bare_path));
  const uint64_t reading = c.exact ? 0 : RoundTrips(Reading(fs, c.reading));

  DatWatchRun run(Mode::kHeadless, local, {}, 1);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(20)));
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), c.found ? "" : LogLine(entry, 1));

  const RequestCounts counts = fs.Counts();
  const uint64_t bound = bare + reading + c.extra_lookups;
  std::cout << "[ figures  ] " << c.name << ": " << RoundTrips(counts) << " requests ("
            << Describe(counts) << "); bare loop " << bare << ", reading " << reading << "\n";
  if (c.exact) {
    EXPECT_EQ(RoundTrips(counts), bare) << Describe(counts);
  } else {
    EXPECT_LE(RoundTrips(counts), bound) << Describe(counts);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ShareCostTest,
    ::testing::Values(
        CostCase{"Found", {"NODE1/PCBOARD.DAT"}, "NODE1\\", true,
                 "NODE1/PCBOARD.DAT", "", 0, true},
        // Every directory there as spelt: at most one reading of the last.
        CostCase{"FileMissing", {"NODE1/"}, "NODE1\\", false,
                 "NODE1/PCBOARD.DAT", "NODE1", 0, false},
        CostCase{"FileMissingDeeper", {"PCB/NODES/NODE1/"}, "PCB\\NODES\\NODE1\\", false,
                 "PCB/NODES/NODE1/PCBOARD.DAT", "PCB/NODES/NODE1", 0, false},
        // The file in another case: one reading, then the file as found.
        CostCase{"FileInAnotherCase", {"NODE1/pcboard.dat"}, "NODE1\\", true,
                 "NODE1/pcboard.dat", "NODE1", 1, false},
        // A directory in another case: one reading of its parent.
        CostCase{"DirectoryInAnotherCase", {"NODE1/PCBOARD.DAT"}, "node1\\", true,
                 "NODE1/PCBOARD.DAT", "", 2, false},
        // No such directory: one reading of the deepest that exists.
        CostCase{"DirectoryMissing", {"NODE1/PCBOARD.DAT"}, "GONE\\", false,
                 "GONE/PCBOARD.DAT", "", 1, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Ctrl-C and SIGTERM while an open hangs end the run at once, with the
// terminal restored; the open goes on waiting.

struct SignalCase {
  const char* name;
  Mode mode;
  int signal_number;
  bool by_key;  // typed at the terminal (Ctrl-C) rather than sent by kill
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class ShareSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ShareSignalTest, EndsTheRunAtOnceDuringAHungOpen) {
  const SignalCase& c = GetParam();
  SlowFs fs;
  FixtureDir local;
  const std::vector<std::string> entries = ListNodes(fs, local, 3, {});
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("hang open:NODE002/PCBOARD.DAT");

  DatWatchRun run(c.mode, local, {}, 0);
  const SlowFs::ReleaseOnExit release(fs);
  const termios fresh = FreshPtyModes();
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(fs.WaitParked(1));
  if (PtyRun* t = run.terminal()) {
    const std::string path = CheckPath(entries[1]);
    ASSERT_TRUE(t->WaitForText(9, Centre(path), path, seconds(4))) << t->ScreenText();
  }
  if (c.by_key) {
    run.terminal()->Send("\x03");
  } else {
    ASSERT_EQ(kill(run.pid(), c.signal_number), 0);
  }
  ASSERT_TRUE(run.EndsWithin(seconds(5))) << "the signal waits for the open";
  const ExitStatus status = run.Status();
  EXPECT_EQ(status.signal, c.signal_number) << status;
  if (PtyRun* t = run.terminal()) {
    EXPECT_TRUE(t->CursorVisible());
    const int master = FindPtyMaster();
    ASSERT_GE(master, 0);
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    ExpectModesEqual(after, fresh);
  }
  EXPECT_FALSE(local.Exists("DATWATCH.ERR"));
  EXPECT_EQ(fs.Parked(), std::vector<std::string>{"OPEN NODE002/PCBOARD.DAT"});
  EXPECT_EQ(fs.Counts("NODE003")["LOOKUP"], 0u) << "entry 3 was not checked";
  EXPECT_TRUE(run.Leftovers().empty()) << Show(run.Leftovers());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ShareSignalTest,
    ::testing::Values(SignalCase{"CtrlCAtTheTerminal", Mode::kTerminal, SIGINT, true},
                      SignalCase{"SigtermAtTheTerminal", Mode::kTerminal, SIGTERM, false},
                      SignalCase{"SigtermHeadless", Mode::kHeadless, SIGTERM, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The installation directory on the share, and one call on DATWATCH.LOC or
// DATWATCH.ERR that the share never answers: the run ends with the fatal
// report "Disk not ready" (exit 1) after the time-out, or at once by
// SIGTERM or Ctrl-C sent while it waits; the terminal is restored.

struct HungFileCase {
  const char* name;
  std::string rule;  // the call that hangs
  bool list_read;    // the list's read hangs, before any check
  std::string log;   // DATWATCH.ERR on the share before the run
};

enum class Ending { kByItself, kSigterm, kCtrlC };

struct HungFileRun {
  HungFileCase file;
  Mode mode;
  Ending ending;
};

void PrintTo(const HungFileRun& c, std::ostream* out) { *out << c.file.name; }

class HungFileTest : public ::testing::TestWithParam<HungFileRun> {};

TEST_P(HungFileTest, EndsTheRunWithTheReportOrAtOnceByASignal) {
  const HungFileRun& c = GetParam();
  SlowFs fs;
  FixtureDir local;
  fs.AddFile("DATWATCH.LOC", "NODE1\\\r\nNODE2\\\r\n");
  fs.AddDir("NODE1");  // a miss: the log is written
  fs.AddFile("NODE2/PCBOARD.DAT", "");
  fs.AddFile("DATWATCH.ERR", c.file.log);
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command(c.file.rule);

  const bool by_itself = c.ending == Ending::kByItself;
  DatWatchRun run(c.mode, local, {by_itself ? "DATWATCH_TIMEOUT=1" : "DATWATCH_TIMEOUT=60"}, 0);
  run.set_cwd(fs.mount());
  const SlowFs::ReleaseOnExit release(fs);
  const termios fresh = FreshPtyModes();
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(fs.WaitParked(1)) << "the call did not reach the share: " << Describe(fs.Counts());

  if (by_itself) {
    if (PtyRun* t = run.terminal()) {
      // The report waits for a key on the console.
      ASSERT_TRUE(t->WaitUntil(
          [&] { return t->ScreenText().find("Disk not ready") != std::string::npos; },
          seconds(10)))
          << t->ScreenText();
      ASSERT_TRUE(run.AnswerReportAndEndWithin(seconds(10))) << "the run waits with the share";
    }
    ASSERT_TRUE(run.EndsWithin(seconds(10))) << "the run waits with the share";
    EXPECT_EQ(run.Status(), ExitStatus::Code(1));
    // Below the frame, the file that the share did not answer for, and the
    // time-out; nothing of it where standard error is not a terminal.
    const std::string line = PlainLine(c.file.list_read ? "DATWATCH.LOC" : "DATWATCH.ERR",
                                       fs.mount(), "no answer within 1 second");
    if (PtyRun* t = run.terminal()) {
      EXPECT_EQ(PlainLineShown(*t, line.size()), line) << t->ScreenText();
    } else {
      EXPECT_NE(local.ReadFile("output.txt").find("Disk not ready"), std::string::npos)
          << local.ReadFile("output.txt");
      EXPECT_EQ(local.ReadFile("output.txt").find("datwatch:"), std::string::npos)
          << local.ReadFile("output.txt");
    }
  } else {
    if (c.ending == Ending::kCtrlC) {
      run.terminal()->Send("\x03");
    } else {
      ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    }
    ASSERT_TRUE(run.EndsWithin(seconds(5))) << "the signal waits for the share";
    EXPECT_EQ(run.Status().signal, c.ending == Ending::kCtrlC ? SIGINT : SIGTERM);
  }
  if (PtyRun* t = run.terminal()) {
    EXPECT_TRUE(t->CursorVisible());
    const int master = FindPtyMaster();
    ASSERT_GE(master, 0);
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    ExpectModesEqual(after, fresh);
  }
  // The call still waits; the log is as it was.
  EXPECT_EQ(fs.Parked().size(), 1u);
  std::ifstream log(fs.data() + "/DATWATCH.ERR", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()),
            c.file.log);
  if (c.file.list_read) {
    EXPECT_EQ(fs.Counts("NODE1")["LOOKUP"], 0u) << "an entry was checked";
  }
}

std::vector<HungFileRun> HungFileRuns() {
  const std::vector<HungFileCase> files = {
      {"ListRead", "hang read:DATWATCH.LOC", true, ""},
      {"LogOpen", "hang open:DATWATCH.ERR", false, ""},
      {"LogLock", "hang flock:DATWATCH.ERR", false, ""},
      {"LogRead", "hang read:DATWATCH.ERR", false, "an older line\r\n"},
      {"LogWrite", "hang write:DATWATCH.ERR", false, ""},
  };
  std::vector<HungFileRun> runs;
  for (const HungFileCase& file : files) {
    for (const Mode mode : {Mode::kTerminal, Mode::kHeadless}) {
      for (const Ending ending : {Ending::kByItself, Ending::kSigterm, Ending::kCtrlC}) {
        if (ending == Ending::kCtrlC && mode == Mode::kHeadless) continue;
        runs.push_back({file, mode, ending});
      }
    }
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(
    Files, HungFileTest, ::testing::ValuesIn(HungFileRuns()), [](const auto& param_info) {
      const HungFileRun& c = param_info.param;
      const char* ending = c.ending == Ending::kByItself ? "ByItself"
                           : c.ending == Ending::kSigterm ? "Sigterm"
                                                          : "CtrlC";
      return std::string(c.file.name) + ModeName(c.mode) + ending;
    });

// A mount that a test makes at `point` (inside the share, or over it), taken
// away at the end: the share is let go on and its parked requests released
// first, since the unmount may look its way too. "": none was made.
struct DetachOnExit {
  const SlowFs& fs;
  std::string point;
  ~DetachOnExit() {
    if (point.empty()) return;
    fs.ContinueDaemon();
    fs.Command("clear");
    fs.Release();
    umount2(point.c_str(), MNT_DETACH);
  }
};

// ---------------------------------------------------------------------------
// Entries that reach the share without naming it: a symbolic link on the
// local disk, /proc/self/root and /proc/self/cwd, a local file system
// mounted inside the share. Entry 2's call hangs: a miss after the time-out,
// and entry 3 on the same share a miss at once, without a request.

struct ReachCase {
  const char* name;
  // The entry for directory `node` of the share.
  std::function<std::string(const SlowFs&, const FixtureDir&, const std::string&)> entry;
  bool tmpfs;  // the nodes lie on a tmpfs mounted at TMP inside the share
};

void PrintTo(const ReachCase& c, std::ostream* out) { *out << c.name; }

class ReachTest : public ::testing::TestWithParam<std::tuple<ReachCase, Mode>> {};

TEST_P(ReachTest, PathThatReachesTheShareIsCheckedWithTheTimeOut) {
  const auto& [c, mode] = GetParam();
  SlowFs fs;
  FixtureDir local;
  if (c.tmpfs) fs.AddDir("TMP");
  for (int i = 1; i <= 3; ++i) fs.AddFile(NodeName(i) + "/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  ASSERT_EQ(symlink(fs.mount().c_str(), local.PathOf("share").c_str()), 0);
  const std::string tmp = fs.mount() + "/TMP";
  // (The unmount looks TMP up too.)
  DetachOnExit unmount{fs, ""};
  if (c.tmpfs) {
    if (mount("dw_tmp", tmp.c_str(), "tmpfs", 0, nullptr) != 0) {
      GTEST_SKIP() << "tmpfs cannot be mounted inside the share here: " << strerror(errno);
    }
    unmount.point = tmp;
    for (int i = 1; i <= 3; ++i) {
      mkdir((tmp + "/" + NodeName(i)).c_str(), 0755);
      std::ofstream(tmp + "/" + NodeName(i) + "/PCBOARD.DAT").close();
    }
  }
  std::vector<std::string> entries;
  for (int i = 1; i <= 3; ++i) entries.push_back(c.entry(fs, local, NodeName(i)));
  WriteList(local, entries);
  fs.Command(c.tmpfs ? "hang lookup:TMP" : "hang open:NODE002/PCBOARD.DAT");
  if (c.tmpfs) {
    // Entry 1 on the share itself, the others through TMP.
    entries[0] = EntryOn(fs, NodeName(1));
    WriteList(local, entries);
  }

  DatWatchRun run(mode, local, {"DATWATCH_TIMEOUT=1"}, 2);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_NO_FATAL_FAILURE(ExpectEndWhileParked(run, fs, local, entries, {2, 3}));
  EXPECT_EQ(fs.Parked().size(), 1u);
  if (!c.tmpfs) {
    EXPECT_EQ(RoundTrips(fs.Counts("NODE003")), 0u) << Describe(fs.Counts("NODE003"));
  }
  EXPECT_TRUE(run.Leftovers().empty()) << Show(run.Leftovers());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReachTest,
    ::testing::Combine(
        ::testing::Values(
            ReachCase{"SymbolicLink",
                      [](const SlowFs&, const FixtureDir& local, const std::string& node) {
                        return local.PathOf("share") + "/" + node + "\\";
                      },
                      false},
            ReachCase{"ProcSelfRoot",
                      [](const SlowFs& fs, const FixtureDir&, const std::string& node) {
                        return "/proc/self/root" + fs.mount() + "/" + node + "\\";
                      },
                      false},
            ReachCase{"ProcSelfCwd",
                      [](const SlowFs&, const FixtureDir&, const std::string& node) {
                        return "/proc/self/cwd/share/" + node + "\\";
                      },
                      false},
            ReachCase{"TmpfsInsideTheShare",
                      [](const SlowFs& fs, const FixtureDir&, const std::string& node) {
                        return fs.mount() + "/TMP/" + node + "\\";
                      },
                      true}),
        ::testing::Values(Mode::kTerminal, Mode::kHeadless)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) +
             ModeName(std::get<1>(param_info.param));
    });

// ---------------------------------------------------------------------------
// Stopped (Ctrl-Z at the terminal, SIGSTOP headless) past the time-out
// while a slow open waits, then continued: the time stopped does not count.
// The answer comes while the run is stopped (and is taken), or only after
// it goes on (and is waited for): found either way.

TEST_P(ShareTest, TimeStoppedDoesNotCount) {
  struct Stop {
    const char* name;
    int answer_after_s;  // the share's answer
    int timeout_s;
    milliseconds held;   // stopped this long, from the open on
  };
  for (const Stop& stop : {Stop{"answered while stopped", 3, 2, milliseconds(4000)},
                           Stop{"answered after it goes on", 6, 3, milliseconds(4500)}}) {
    SCOPED_TRACE(stop.name);
    SlowFs fs;
    FixtureDir local;
    const std::vector<std::string> entries = ListNodes(fs, local, 3, {});
    SLOWFS_MOUNT_OR_SKIP(fs);
    fs.Command("stall open:NODE002/PCBOARD.DAT:" + std::to_string(stop.answer_after_s));

    DatWatchRun run(GetParam(), local, {"DATWATCH_TIMEOUT=" + std::to_string(stop.timeout_s)},
                    0);
    run.set_job_control(true);
    const SlowFs::ReleaseOnExit release(fs);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(fs.WaitParked(1));
    if (PtyRun* t = run.terminal()) {
      t->Send("\x1a");
      ASSERT_TRUE(t->WaitStopped()) << t->ScreenText();
    } else {
      ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
    }
    std::this_thread::sleep_for(stop.held);
    if (PtyRun* t = run.terminal()) {
      ASSERT_TRUE(t->BringToForeground());
      // As fg does: the whole job goes on.
      ASSERT_EQ(kill(-getpgid(run.pid()), SIGCONT), 0);
    } else {
      ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    }
    ASSERT_TRUE(run.EndsWithin(seconds(20)));
    EXPECT_EQ(run.Status(), ExitStatus::Code(0));
    EXPECT_FALSE(local.Exists("DATWATCH.ERR")) << local.ReadFile("DATWATCH.ERR");
    EXPECT_EQ(fs.Counts("NODE002/PCBOARD.DAT")["OPEN"], 1u) << "opened again";
  }
}

// ---------------------------------------------------------------------------
// The idle helper killed at a key wait: the next present file is found.

TEST(ShareHelperTest, IdleHelperKilledBetweenChecksIsReplaced) {
  SlowFs fs;
  FixtureDir local;
  const std::vector<std::string> entries = ListNodes(fs, local, 2, {1});
  SLOWFS_MOUNT_OR_SKIP(fs);

  DatWatchRun run(Mode::kTerminal, local, {}, 0);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  PtyRun* t = run.terminal();
  ASSERT_TRUE(t->WaitForText(21, Centre(kMissPrompt), kMissPrompt, seconds(10)))
      << t->ScreenText();
  const std::vector<pid_t> helpers = HelpersIn(local.path(), run.pid());
  ASSERT_EQ(helpers.size(), 1u) << Show(helpers);
  ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
  ASSERT_TRUE(HelpersSettledTo(0, local.path(), run.pid()).empty());
  t->Send("k");
  ASSERT_TRUE(run.EndsWithin(seconds(10)));
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {1}));
  EXPECT_EQ(CellsFrom(*t, 21, 10, static_cast<int>(kErrorSummary.size())), kErrorSummary)
      << t->ScreenText();
  EXPECT_EQ(CellsFrom(*t, 15, 10, 7), " FOUND ") << t->ScreenText();
}

// ---------------------------------------------------------------------------
// No process can be started (a pids cgroup holds the run to itself and one
// more) and the share is dead: every check on it waits for a helper for the
// time-out and is a miss; the local list and log are read and written all
// the same.

class PidsCgroup {
 public:
  PidsCgroup() {
    const std::string base = "/sys/fs/cgroup/pids";
    path_ = base + "/datwatch-test-" + std::to_string(getpid());
    if (access((base + "/cgroup.procs").c_str(), W_OK) != 0) {
      path_ = "/sys/fs/cgroup/datwatch-test-" + std::to_string(getpid());  // cgroup v2
      parent_ = "/sys/fs/cgroup";
    } else {
      parent_ = base;
    }
    if (mkdir(path_.c_str(), 0755) != 0) {
      why_ = "cannot make " + path_ + ": " + strerror(errno);
      path_.clear();
    } else if (access((path_ + "/pids.max").c_str(), W_OK) != 0) {
      why_ = "no pids controller in " + path_;
    }
  }
  ~PidsCgroup() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  bool usable() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  bool Write(const std::string& file, const std::string& text) const {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  // Starts `start` inside the cgroup, with at most `most` tasks in it.
  template <typename Start>
  bool StartInside(int most, Start start) const {
    const std::string self = std::to_string(getpid());
    if (!Write(path_ + "/pids.max", std::to_string(most))) return false;
    if (!Write(path_ + "/cgroup.procs", self)) return false;
    const bool started = start();
    const bool back = Write(parent_ + "/cgroup.procs", self);
    return started && back;
  }

 private:
  std::string path_;
  std::string parent_;
  std::string why_;
};

TEST(ShareHelperTest, NoProcessForAHelperAndADeadShareGiveMissesAndNoHang) {
  PidsCgroup cgroup;
  if (!cgroup.usable()) GTEST_SKIP() << "cgroups are not writable here: " << cgroup.why();
  SlowFs fs;
  FixtureDir local;
  const std::vector<std::string> entries = ListNodes(fs, local, 2, {});
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.StopDaemon();

  DatWatchRun run(Mode::kHeadless, local, {"DATWATCH_TIMEOUT=1"}, 2);
  const SlowFs::ReleaseOnExit release(fs);
  // The run and one more: the helper's intermediate process, never the
  // helper itself.
  ASSERT_TRUE(cgroup.StartInside(2, [&] { return run.Start(); }));
  ASSERT_TRUE(run.EndsWithin(seconds(20))) << "the run waits with the share";
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {1, 2}));
  EXPECT_TRUE(HelpersIn(local.path(), run.pid()).empty());
}

// ---------------------------------------------------------------------------
// A dead share (its server stopped) under 199 entries at a time-out of 1 s:
// one time-out, then a miss at once for each, one helper left behind.

TEST(ShareHelperTest, DeadShareCostsOneWait) {
  SlowFs fs;
  FixtureDir local;
  const std::vector<std::string> entries = ListNodes(fs, local, 199, {});
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.StopDaemon();

  DatWatchRun run(Mode::kHeadless, local, {"DATWATCH_TIMEOUT=1"}, 199);
  const SlowFs::ReleaseOnExit release(fs);
  const auto start = Clock::now();
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(60))) << "misses: " << local.ReadFile("DATWATCH.ERR").size();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  std::vector<int> all;
  for (int i = 1; i <= 199; ++i) all.push_back(i);
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, all));
  const std::vector<pid_t> left = HelpersSettledTo(1, local.path(), run.pid());
  EXPECT_LE(left.size(), 1u) << Show(left);
  std::cout << "[ figures  ] dead share, 199 entries, DATWATCH_TIMEOUT=1: " << wall
            << " s, helpers left " << left.size() << "\n";
  // Once the server goes on, what it was asked shows: entry 1 only.
  fs.ContinueDaemon();
  fs.Release();
  for (int i = 2; i <= 199; ++i) {
    EXPECT_EQ(RoundTrips(fs.Counts(NodeName(i))), 0u) << NodeName(i);
  }
}

// ---------------------------------------------------------------------------
// A FUSE file system of the system's own (bindfs, a pass-through) holds the
// installation directory; its server is stopped at the first miss's key
// wait: the next check is a miss after the time-out, and the log on the dead
// share ends the run with "Disk not ready" at once: no second helper is left
// waiting on the server for it.

// bindfs (a pass-through FUSE file system of the system's own) showing
// `source` at `point`, for as long as this lives; its server is let go on,
// unmounted and ended at the end.
class Bindfs {
 public:
  Bindfs(const std::string& source, const std::string& point) : point_(point) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/bindfs", "bindfs", "-f", "--no-allow-other", source.c_str(),
            point.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; pid_ > 0 && i < 500 && !IsMountPoint(point_); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  ~Bindfs() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    umount2(point_.c_str(), MNT_DETACH);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Bindfs(const Bindfs&) = delete;
  Bindfs& operator=(const Bindfs&) = delete;
  bool mounted() const { return pid_ > 0 && IsMountPoint(point_); }
  pid_t pid() const { return pid_; }

 private:
  std::string point_;
  pid_t pid_ = -1;
};

TEST(ForeignShareTest, InstallationOnAPassThroughShareWhoseServerStops) {
  if (access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "bindfs is not installed";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  FixtureDir source;
  FixtureDir local;
  source.AddFile("DATWATCH.LOC", "NODE1\\\r\nNODE2\\\r\nNODE3\\\r\n");
  source.AddDir("NODE1");
  source.AddFile("NODE2/PCBOARD.DAT", "");
  source.AddFile("NODE3/PCBOARD.DAT", "");
  local.AddDir("mnt");
  const std::string mnt = local.PathOf("mnt");
  Bindfs bindfs(source.path(), mnt);
  if (!bindfs.mounted()) GTEST_SKIP() << "bindfs did not mount here";
  const pid_t server = bindfs.pid();

  DatWatchRun run(Mode::kTerminal, local, {"DATWATCH_TIMEOUT=1"}, 0);
  run.set_cwd(mnt);
  struct GoOn {
    pid_t pid;
    ~GoOn() { kill(pid, SIGCONT); }
  } go_on{server};
  ASSERT_TRUE(run.Start());
  PtyRun* t = run.terminal();
  ASSERT_TRUE(t->WaitForText(21, Centre(kMissPrompt), kMissPrompt, seconds(10)))
      << t->ScreenText();
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  t->Send("k");
  ASSERT_TRUE(t->WaitUntil(
      [&] { return t->ScreenText().find("Disk not ready") != std::string::npos; }, seconds(10)))
      << t->ScreenText();
  // Waiting on the server: the check's helper alone (the log's helper, if
  // any, waits for the run's next request).
  std::vector<pid_t> on_the_server;
  for (const pid_t helper : HelpersIn(mnt, run.pid())) {
    if (!WaitsForARequest(helper)) on_the_server.push_back(helper);
  }
  EXPECT_EQ(on_the_server.size(), 1u) << Show(on_the_server);
  ASSERT_TRUE(run.AnswerReportAndEndWithin(seconds(5)));
  EXPECT_EQ(run.Status(), ExitStatus::Code(1));
  EXPECT_TRUE(t->CursorVisible());
  EXPECT_EQ(source.ReadFile("DATWATCH.ERR"), LogLine("NODE1\\", 1));
}

// ---------------------------------------------------------------------------
// The kernel guards every crossing. In each case the run meets a share that
// it could not know from the mount table of its start, and the share never
// answers: the run goes on to its end with a miss after the time-out while
// the request still waits (a process waiting in a FUSE request cannot end,
// so the one waiting is a helper, never the run).

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Answers `misses` miss prompts of a terminal run, each once it shows.
void AnswerMissesToTheEnd(PtyRun& t, int misses) {
  for (int i = 0; i < misses; ++i) {
    ASSERT_TRUE(t.WaitUntil(
        [&] { return t.RowText(21).find(std::string(kMissPrompt).substr(1, 20)) !=
                     std::string::npos; },
        seconds(10)))
        << "miss " << i + 1 << "\n" << t.ScreenText();
    t.Send("k");
    // The prompt goes before the next check.
    t.WaitUntil([&] { return t.RowText(21).find(std::string(kMissPrompt).substr(1, 20)) ==
                             std::string::npos; },
                seconds(2));
  }
}

// A share mounted while the run waits at a miss, over a directory that was
// local when the run started.
TEST(CrossingTest, ShareMountedAfterTheStartIsLeftToTheHelper) {
  SlowFs fs;
  FixtureDir local;
  fs.AddFile("NODE002/PCBOARD.DAT", "");
  fs.AddFile("NODE003/PCBOARD.DAT", "");
  const std::vector<std::string> entries = {EntryOn(fs, "NODE001"), EntryOn(fs, "NODE002"),
                                            EntryOn(fs, "NODE003")};
  WriteList(local, entries);
  DatWatchRun run(Mode::kTerminal, local, {"DATWATCH_TIMEOUT=1"}, 0);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  PtyRun& t = *run.terminal();
  // Entry 1: nothing is mounted yet, a local miss.
  ASSERT_TRUE(t.WaitForText(21, Centre(kMissPrompt), kMissPrompt, seconds(10))) << t.ScreenText();
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("hang lookup:NODE002");
  t.Send("k");
  ASSERT_TRUE(fs.WaitParked(1)) << Describe(fs.Counts());
  // Entry 2 hangs, entry 3 is on the same dead server.
  ASSERT_NO_FATAL_FAILURE(AnswerMissesToTheEnd(t, 2));
  ASSERT_TRUE(run.EndsWithin(seconds(10))) << "the run waits with the share\n" << t.ScreenText();
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {1, 2, 3}));
  EXPECT_EQ(fs.Parked(), std::vector<std::string>{"LOOKUP NODE002"});
  EXPECT_EQ(RoundTrips(fs.Counts("NODE003")), 0u) << Describe(fs.Counts("NODE003"));
}

// An overlay (a local file system type) whose lower directory lies on the
// share, mounted after the share: its files are the share's.
TEST(CrossingTest, OverlayOverAShareIsLeftToTheHelper) {
  SlowFs fs;
  FixtureDir local;
  fs.AddFile("lower/NODE001/PCBOARD.DAT", "");
  fs.AddFile("lower/NODE002/PCBOARD.DAT", "");
  local.AddDir("upper");
  local.AddDir("work");
  local.AddDir("overlay");
  local.AddFile("NODE000/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  const std::string point = local.PathOf("overlay");
  const std::string options = "lowerdir=" + fs.mount() + "/lower,upperdir=" +
                              local.PathOf("upper") + ",workdir=" + local.PathOf("work");
  if (mount("dw_overlay", point.c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "an overlay cannot be mounted here: " << strerror(errno);
  }
  const DetachOnExit unmount{fs, point};
  const std::vector<std::string> entries = {local.PathOf("NODE000") + "\\", point + "/NODE001\\",
                                            point + "/NODE002\\"};
  WriteList(local, entries);
  fs.Command("hang lookup:lower/NODE001");
  DatWatchRun run(Mode::kHeadless, local, {"DATWATCH_TIMEOUT=1"}, 2);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_NO_FATAL_FAILURE(ExpectEndWhileParked(run, fs, local, entries, {2, 3}));
}

// No mount table (/proc unmounted in a mount namespace of the run's own):
// nothing can be told local, and a dead share still never holds the run.
// Without the table no server can be told either: each entry on the dead
// share waits its own time-out.
TEST(CrossingTest, WithoutAMountTableTheShareStillNeverHoldsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reads /proc/self/maps to start at all.
  GTEST_SKIP() << "a sanitizer build cannot run without /proc";
#endif
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  SlowFs fs;
  FixtureDir local;
  local.AddFile("NODE001/PCBOARD.DAT", "");
  fs.AddFile("NODE002/PCBOARD.DAT", "");
  fs.AddFile("NODE003/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  const std::vector<std::string> entries = {"NODE001\\", EntryOn(fs, "NODE002"),
                                            EntryOn(fs, "NODE003")};
  WriteList(local, entries);
  fs.Command("hang lookup:NODE002");
  RunOptions options = OptionsIn(local);
  options.extra_env = {"DATWATCH_TIMEOUT=1"};
  options.binary = "/usr/bin/unshare";
  options.args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                  "umount -l /proc && ! test -e /proc/self/mountinfo && exec \"$0\"",
                  DATWATCH_BINARY};
  PtyRun t(options);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(t.Start()) << t.error();
  if (!fs.WaitParked(1, seconds(5))) {
    t.WaitExit(seconds(5));
    GTEST_SKIP() << "no mount namespace without /proc here: " << t.ScreenText();
  }
  ASSERT_NO_FATAL_FAILURE(AnswerMissesToTheEnd(t, 2));
  EXPECT_EQ(t.WaitExit(seconds(10)), ExitStatus::Code(0)) << t.ScreenText();
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {2, 3}));
}

// ---------------------------------------------------------------------------
// A dead share is its server.

// A healthy FUSE file system of the system's own (bindfs) with a dead one
// mounted inside it: the healthy one's entries are still checked.
TEST(DeadServerTest, HealthyShareAroundADeadOneIsStillChecked) {
  if (access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "bindfs is not installed";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  FixtureDir source;
  FixtureDir local;
  source.AddFile("NODE001/PCBOARD.DAT", "");
  source.AddFile("NODE003/PCBOARD.DAT", "");
  source.AddDir("sub");
  local.AddDir("A");
  const std::string a = local.PathOf("A");
  Bindfs bindfs(source.path(), a);
  if (!bindfs.mounted()) GTEST_SKIP() << "bindfs did not mount here";
  // The dead share, mounted on A/sub (its mount point lies on A).
  SlowFs dead;
  dead.AddFile("NODE002/PCBOARD.DAT", "");
  dead.AddFile("NODE004/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(dead);
  const DetachOnExit moved{dead, a + "/sub"};
  ASSERT_EQ(mount(dead.mount().c_str(), (a + "/sub").c_str(), nullptr, MS_MOVE, nullptr), 0)
      << strerror(errno);
  dead.Command("hang lookup:NODE002");
  const std::vector<std::string> entries = {a + "/NODE001\\", a + "/sub/NODE002\\",
                                            a + "/NODE003\\", a + "/sub/NODE004\\",
                                            a + "/NODE005\\"};
  WriteList(local, entries);
  DatWatchRun run(Mode::kHeadless, local, {"DATWATCH_TIMEOUT=1"}, 3);
  const SlowFs::ReleaseOnExit release(dead);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(10))) << "log: " << local.ReadFile("DATWATCH.ERR");
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  // NODE003 on the healthy share is found; NODE005 is missing there.
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {2, 4, 5}));
  EXPECT_EQ(dead.Parked(), std::vector<std::string>{"LOOKUP NODE002"});
  EXPECT_EQ(RoundTrips(dead.Counts("NODE004")), 0u) << Describe(dead.Counts("NODE004"));
}

// Four per-node mounts of one server that stops answering: one wait, and
// no request reaches the other three; a mount of another server is checked.
TEST(DeadServerTest, MountsOfOneServerCostOneWait) {
  std::vector<std::unique_ptr<SlowFs>> mounts;
  FixtureDir local;
  std::vector<std::string> entries;
  for (int i = 1; i <= 5; ++i) {
    SlowFsOptions options;
    options.fsname = i <= 4 ? "nodehost:/export/" + NodeName(i) : "otherhost:/export";
    mounts.push_back(std::make_unique<SlowFs>(options));
    mounts.back()->AddFile(NodeName(i) + "/PCBOARD.DAT", "");
    entries.push_back(EntryOn(*mounts.back(), NodeName(i)));
  }
  for (auto& fs : mounts) SLOWFS_MOUNT_OR_SKIP(*fs);
  for (int i = 0; i < 4; ++i) mounts[i]->Command("hang lookup:" + NodeName(i + 1));
  WriteList(local, entries);
  DatWatchRun run(Mode::kHeadless, local, {"DATWATCH_TIMEOUT=1"}, 4);
  std::vector<std::unique_ptr<SlowFs::ReleaseOnExit>> releases;
  for (auto& fs : mounts) releases.push_back(std::make_unique<SlowFs::ReleaseOnExit>(*fs));
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(20))) << "log: " << local.ReadFile("DATWATCH.ERR");
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogOf(entries, {1, 2, 3, 4}));
  EXPECT_EQ(mounts[0]->Parked().size(), 1u);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(RoundTrips(mounts[i]->Counts(NodeName(i + 1))), 0u)
        << Describe(mounts[i]->Counts(NodeName(i + 1)));
  }
  EXPECT_LE(HelpersSettledTo(1, local.path(), run.pid()).size(), 1u);
}

// ---------------------------------------------------------------------------
// A FIFO as the list: opened once, read until its writer closes it; a
// writer that comes late is waited for up to the time-out.

struct FifoCase {
  const char* name;
  bool share_elsewhere;  // a FUSE file system is mounted, elsewhere
  int writer_delay_ms;   // before the writer opens the FIFO; -1: no writer
};

class FifoListTest : public ::testing::TestWithParam<FifoCase> {};

TEST_P(FifoListTest, ListIsReadWholeOnce) {
  const FifoCase& c = GetParam();
  // A reader gone is a failed write here, not the end of the test.
  struct IgnorePipe {
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { signal(SIGPIPE, old); }
  } ignore_pipe;
  SlowFs fs;
  FixtureDir local;
  local.AddFile("NODE1/PCBOARD.DAT", "");
  local.AddFile("NODE3/PCBOARD.DAT", "");
  if (c.share_elsewhere) SLOWFS_MOUNT_OR_SKIP(fs);
  const std::string fifo = local.PathOf("DATWATCH.LOC");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::thread writer([&] {
    if (c.writer_delay_ms < 0) return;
    std::this_thread::sleep_for(milliseconds(c.writer_delay_ms));
    // Blocks until the run has it open for reading; the list goes at once
    // and the writer is gone, as a quick generator's.
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string list = "NODE1\\\r\nNODE2\\\r\nNODE3\\\r\n";
    [[maybe_unused]] const ssize_t n = write(fd, list.data(), list.size());
    close(fd);
  });
  struct Join {
    std::thread& thread;
    const std::string& fifo;
    ~Join() {
      // A writer still waiting for a reader is let go.
      const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      thread.join();
      if (fd >= 0) close(fd);
    }
  } join{writer, fifo};
  const bool writes = c.writer_delay_ms >= 0;
  DatWatchRun run(Mode::kHeadless, local, {writes ? "DATWATCH_TIMEOUT=5" : "DATWATCH_TIMEOUT=1"},
                  1);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(20)));
  if (!writes) {
    // Nobody came within the time-out: a list without data, the fatal
    // report.
    EXPECT_EQ(run.Status(), ExitStatus::Code(1));
    EXPECT_NE(ReadWhole(run.output_path()).find("Input past end of file"), std::string::npos)
        << ReadWhole(run.output_path());
    return;
  }
  EXPECT_EQ(run.Status(), ExitStatus::Code(0)) << ReadWhole(run.output_path());
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogLine("NODE2\\", 2));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, FifoListTest,
    ::testing::Values(FifoCase{"WriterAtOnceWithAShareElsewhere", true, 0},
                      FifoCase{"WriterLate", false, 300},
                      FifoCase{"WriterLateWithAShareElsewhere", true, 300},
                      FifoCase{"NoWriter", false, -1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A local run while a share is mounted elsewhere costs what it costs with
// none: no helper is started, every open is made here.

TEST(LocalRunTest, ShareMountedElsewhereStartsNoHelper) {
#if defined(__SANITIZE_ADDRESS__)
  // The leak sanitizer cannot run under ptrace.
  GTEST_SKIP() << "a sanitizer build cannot run under strace";
#endif
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  SlowFs fs;
  FixtureDir local;
  local.AddFile("NODE1/PCBOARD.DAT", "");
  local.AddFile("NODE3/PCBOARD.DAT", "");
  local.AddFile("DATWATCH.LOC", "NODE1\\\r\nNODE2\\\r\n" + local.PathOf("NODE3") + "\\\r\n");
  SLOWFS_MOUNT_OR_SKIP(fs);
  local.AddFile("keys.txt", "k");
  const std::string trace = local.PathOf("trace.txt");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(local.path().c_str()) != 0) _exit(126);
    const int in = open("keys.txt", O_RDONLY);
    const int out = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    setsid();
    execl("/usr/bin/strace", "strace", "-f", "-qq", "-o", trace.c_str(), "-e",
          "trace=process", DATWATCH_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << local.ReadFile("output.txt");
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogLine("NODE2\\", 2));
  const std::string calls = local.ReadFile("trace.txt");
  // By the calls' names with their parenthesis: the trace's execve line
  // holds the program's path, which may contain "clone" or "fork" anywhere.
  for (const char* call : {"clone(", "clone3(", "fork("}) {
    EXPECT_EQ(calls.find(call), std::string::npos) << call << " in\n" << calls;
  }
}

// ---------------------------------------------------------------------------
// The log on the share: a line longer than one buffer goes in one write; a
// helper killed in that write leaves the whole line or none, never a part,
// and no lock.

TEST(ShareLogTest, HelperKilledInTheLogWriteLeavesNoPartOfTheLine) {
  SlowFs fs;
  FixtureDir local;
  const std::string entry = std::string(600, 'N') + "\\";
  fs.AddFile("DATWATCH.LOC", entry + "\r\n");
  fs.AddFile("DATWATCH.ERR", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("hang write:DATWATCH.ERR");
  DatWatchRun run(Mode::kHeadless, local, {"DATWATCH_TIMEOUT=5"}, 1);
  run.set_cwd(fs.mount());
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(fs.WaitParked(1)) << Describe(fs.Counts());
  // The process that writes the log is killed in its write; the write it
  // sent is then carried out.
  const std::vector<pid_t> writers = ProcessesHolding(fs.mount() + "/DATWATCH.ERR");
  ASSERT_EQ(writers.size(), 1u) << Show(writers);
  ASSERT_NE(writers[0], run.pid());
  ASSERT_EQ(kill(writers[0], SIGKILL), 0);
  for (int i = 0; i < 500 && ProcessState(writers[0]) != 0 && ProcessState(writers[0]) != 'Z';
       ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  fs.Command("clear");
  fs.Release();
  ASSERT_TRUE(run.EndsWithin(seconds(10)));
  const std::string line = LogLine(entry, 1);
  const std::string log = ReadWhole(fs.data() + "/DATWATCH.ERR");
  EXPECT_TRUE(log.empty() || log == line) << log.size() << " bytes: " << log;
  // No lock is left: the next run appends its whole line after it.
  const int fd = open((fs.data() + "/DATWATCH.ERR").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // (The killed helper's files are released by the kernel in its own time.)
  int locked = -1;
  for (int i = 0; i < 500 && (locked = flock(fd, LOCK_EX | LOCK_NB)) != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(locked, 0) << strerror(errno);
  close(fd);
  DatWatchRun next(Mode::kHeadless, local, {"DATWATCH_TIMEOUT=5"}, 1);
  next.set_cwd(fs.mount());
  ASSERT_TRUE(next.Start());
  ASSERT_TRUE(next.EndsWithin(seconds(10)));
  EXPECT_EQ(next.Status(), ExitStatus::Code(0));
  EXPECT_EQ(ReadWhole(fs.data() + "/DATWATCH.ERR"), log + line);
}

// ---------------------------------------------------------------------------
// A miss on a share without client caching costs the bare loop's lookups
// and one reading of its directory (its open and entries, no lookup), at
// any depth; a found entry costs the bare loop.

struct DepthCase {
  const char* name;
  std::string directory;  // below the mount
  bool found;
};

class MissDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(MissDepthTest, CostsTheBareLoopAndOneReading) {
  const DepthCase& c = GetParam();
  SlowFs fs;
  FixtureDir local;
  if (c.found) {
    fs.AddFile(c.directory + "/PCBOARD.DAT", "");
  } else {
    fs.AddDir(c.directory);
  }
  std::string entry = fs.mount() + "/" + c.directory + "\\";
  WriteList(local, {entry});
  SLOWFS_MOUNT_OR_SKIP(fs);
  const RequestCounts bare = BareCheck(fs, c.directory + "/PCBOARD.DAT");
  RequestCounts reading = Reading(fs, c.directory);
  // What the reading costs once its directory is reached.
  const uint64_t reading_itself = RoundTrips(reading) - reading["LOOKUP"];

  DatWatchRun run(Mode::kHeadless, local, {}, 1);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.EndsWithin(seconds(20)));
  EXPECT_EQ(run.Status(), ExitStatus::Code(0));
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), c.found ? "" : LogLine(entry, 1));
  RequestCounts counts = fs.Counts();
  RequestCounts bare_counts = bare;
  std::cout << "[ figures  ] " << c.name << ": " << Describe(counts) << "; bare loop "
            << Describe(bare) << "; a reading " << Describe(reading) << "\n";
  EXPECT_EQ(counts["LOOKUP"], bare_counts["LOOKUP"]) << Describe(counts);
  EXPECT_LE(RoundTrips(counts), RoundTrips(bare) + (c.found ? 0 : reading_itself))
      << Describe(counts);
}

INSTANTIATE_TEST_SUITE_P(
    Depths, MissDepthTest,
    ::testing::Values(DepthCase{"MissDepth1", "NODE1", false},
                      DepthCase{"MissDepth4", "a/b/c/d/NODE1", false},
                      DepthCase{"FoundDepth1", "NODE1", true},
                      DepthCase{"FoundDepth4", "a/b/c/d/NODE1", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The run's own descriptors by name (/dev/fd/N, /proc/self/fd/N): the same
// answer with a share mounted elsewhere as with none.

TEST(DescriptorNameTest, NamesTheRunsOwnDirectoryWithAShareMountedElsewhere) {
  SlowFs fs;
  FixtureDir local;
  local.AddFile("held/NODE1/PCBOARD.DAT", "");
  local.AddFile("held/NODE2/PCBOARD.DAT", "");
  local.AddFile("DATWATCH.LOC",
                "/dev/fd/7/NODE1\\\r\n/proc/self/fd/7/NODE2\\\r\n/dev/fd/7/NODE3\\\r\n");
  SLOWFS_MOUNT_OR_SKIP(fs);
  RunOptions options = OptionsIn(local);
  options.binary = "/bin/sh";
  options.args = {"-c", "exec 7<held && exec \"$0\"", DATWATCH_BINARY};
  PtyRun t(options);
  ASSERT_TRUE(t.Start()) << t.error();
  ASSERT_NO_FATAL_FAILURE(AnswerMissesToTheEnd(t, 1));
  EXPECT_EQ(t.WaitExit(seconds(10)), ExitStatus::Code(0)) << t.ScreenText();
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogLine("/dev/fd/7/NODE3\\", 3));
}

// The descriptor on the share itself: the helper reaches it by the path the
// kernel gives it.
TEST(DescriptorNameTest, NamesTheRunsOwnDirectoryOnTheShare) {
  SlowFs fs;
  FixtureDir local;
  fs.AddFile("held/NODE1/PCBOARD.DAT", "");
  fs.AddDir("held/NODE2");
  local.AddFile("DATWATCH.LOC", "/dev/fd/7/NODE1\\\r\n/proc/self/fd/7/NODE2\\\r\n");
  SLOWFS_MOUNT_OR_SKIP(fs);
  RunOptions options = OptionsIn(local);
  options.binary = "/bin/sh";
  options.args = {"-c", "exec 7<\"$1\" && exec \"$0\"", DATWATCH_BINARY, fs.mount() + "/held"};
  PtyRun t(options);
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(t.Start()) << t.error();
  ASSERT_NO_FATAL_FAILURE(AnswerMissesToTheEnd(t, 1));
  EXPECT_EQ(t.WaitExit(seconds(10)), ExitStatus::Code(0)) << t.ScreenText();
  EXPECT_EQ(local.ReadFile("DATWATCH.ERR"), LogLine("/proc/self/fd/7/NODE2\\", 2));
  EXPECT_EQ(fs.Counts("held/NODE1/PCBOARD.DAT")["OPEN"], 1u) << Describe(fs.Counts());
}

}  // namespace
}  // namespace dwtest
