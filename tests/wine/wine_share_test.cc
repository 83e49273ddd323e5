// The Windows program's opens on a share, under Wine, on the project's FUSE
// file system standing for a file server that never answers: a server path
// (Wine's dosdevices/unc/SERVER/SHARE link) and a drive of the network type
// (R:, of the network type in the prefix's drive settings, which names a
// link of the build tree: wine.start makes both).
//
// The server holds the lookup of the entry's directory. Wine looks names up
// in the process that opens the file, but has its server process open it:
// a held open would hold every Wine process at once, so only a held lookup
// shows what a dead server does to one program.
//
// DATWATCH_WINE_ENV runs a command with the tree's Wine settings and
// DATWATCH_WINE_PREFIX is its prefix, DATWATCH_WINE_NETWORK_DRIVE the link
// that drive R: names; DATWATCH_EXE is the program.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/fuse/slowfs_client.h"

namespace dwtest {
namespace {

using std::chrono::seconds;

// How the share is reached.
enum class Reach { kServerPath, kNetworkDrive };

struct ShareCase {
  const char* name;
  Reach reach;
};

void PrintTo(const ShareCase& c, std::ostream* out) { *out << c.name; }

// A server name of this test process alone.
std::string ServerName(const std::string& base) { return base + std::to_string(::getpid()); }

// A link onto a mount point for the length of a test; with `own_folder`,
// the folder that holds it is made for it and goes with it.
class MountLink {
 public:
  MountLink(std::filesystem::path link, const std::string& mount, bool own_folder)
      : link_(std::move(link)), own_folder_(own_folder) {
    if (own_folder_) std::filesystem::create_directories(link_.parent_path());
    std::filesystem::remove(link_);
    std::filesystem::create_directory_symlink(mount, link_);
  }
  ~MountLink() {
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    if (own_folder_) std::filesystem::remove(link_.parent_path(), ignored);
  }
  MountLink(const MountLink&) = delete;
  MountLink& operator=(const MountLink&) = delete;

 private:
  std::filesystem::path link_;
  bool own_folder_;
};

// Where the prefix keeps \\server\share.
std::filesystem::path UncLink(const std::string& server, const std::string& share) {
  return std::filesystem::path(DATWATCH_WINE_PREFIX) / "dosdevices" / "unc" / server / share;
}

// \\server\share of the prefix on a mount point for the length of a test.
class ServerLink : public MountLink {
 public:
  ServerLink(const std::string& server, const std::string& share, const std::string& mount)
      : MountLink(UncLink(server, share), mount, true) {}
};

// The share on the file system's mount point for the length of a test: the
// prefix of its entries ("\\SERVER\share\" or "R:\").
class WineShare {
 public:
  WineShare(Reach reach, const std::string& mount) {
    if (reach == Reach::kServerPath) {
      const std::string server = ServerName("dwsrv");
      link_.emplace(UncLink(server, "share"), mount, true);
      prefix_ = "\\\\" + server + "\\share\\";
    } else {
      // R: of the network type names this link (wine.start).
      link_.emplace(DATWATCH_WINE_NETWORK_DRIVE, mount, false);
      prefix_ = "R:\\";
    }
  }
  const std::string& prefix() const { return prefix_; }

 private:
  std::optional<MountLink> link_;
  std::string prefix_;
};

RunOptions WineOptions(const FixtureDir& dir, const std::string& timeout) {
  RunOptions options;
  options.binary = DATWATCH_WINE_ENV;
  options.args = {"wine", DATWATCH_EXE};
  options.cwd = dir.path();
  options.extra_env = {"DATWATCH_TIMEOUT=" + timeout};
  return options;
}

// The run with Wine's Unix standard error in a file of dir. Wine, unlike
// Windows, gives every process it starts the Unix standard error of its
// parent, whatever the handles say: on the terminal, a helper left waiting
// would keep the terminal open after the run has ended.
RunOptions WithErrorInAFile(RunOptions options, const FixtureDir& dir) {
  std::vector<std::string> args = {
      "-c", "exec \"$0\" \"$@\" 2>\"" + dir.PathOf("wine-errors.txt") + "\"", options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.binary = "/bin/sh";
  options.args = args;
  return options;
}

// A Unix path as Wine's drive Z: names it.
std::string WinePath(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Waits until no helper of this program is left (by the processes' command
// lines, which Wine sets to the Windows one).
bool NoHelperLeft(std::chrono::milliseconds timeout) {
  const std::string program = WinePath(DATWATCH_EXE);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      const std::string line((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (line.find(program) != std::string::npos &&
          line.find("--share-helper") != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The file system, with PCBOARD.DAT in NODE1 to NODE3, as the share of the
// case's reach.
class WineShareTest : public ::testing::TestWithParam<ShareCase> {
 protected:
  void SetUp() override {
    for (const char* node : {"NODE1", "NODE2", "NODE3"}) {
      fs_.AddFile(std::string(node) + "/PCBOARD.DAT", "");
    }
    SLOWFS_MOUNT_OR_SKIP(fs_);
    share_.emplace(GetParam().reach, fs_.mount());
  }
  // "\\SERVER\share\" or "R:\".
  const std::string& prefix() const { return share_->prefix(); }

  SlowFs fs_;
  std::optional<WineShare> share_;
};

// Entry 2's open is never answered: after the time-out it is a miss, entry
// 3 on the same share is then a miss at once without reaching the server,
// a local entry is still found, and the run ends while the open still
// waits.
TEST_P(WineShareTest, ADeadShareCostsOneWaitAndTheRunEnds) {
  FixtureDir dir;
  const std::string p = prefix();
  dir.AddFile("DATWATCH.LOC", p + "NODE1\\\r\n" + p + "NODE2\\\r\n" + p + "NODE3\\\r\nLOCAL\\\r\n");
  dir.AddFile("LOCAL/PCBOARD.DAT", "");
  fs_.Command("hang lookup:NODE2");

  PtyRun run(WithErrorInAFile(WineOptions(dir, "1"), dir));
  const SlowFs::ReleaseOnExit release(fs_);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(fs_.WaitParked(1));
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt, seconds(10)))
      << run.ScreenText();
  fs_.ResetCounts();
  run.Send("a");
  // Entry 3: a miss at once, its open never sent to the server.
  const std::string third = p + "NODE3\\PCBOARD.DAT";
  ASSERT_TRUE(run.WaitForText(9, Centre(third), third, seconds(10))) << run.ScreenText();
  run.Send("b");
  EXPECT_EQ(run.WaitExit(seconds(20)), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(p + "NODE2\\", 2) + LogLine(p + "NODE3\\", 3));
  EXPECT_EQ(RoundTrips(fs_.Counts("NODE3")), 0u) << Describe(fs_.Counts("NODE3"));
  // The open still waits, in the abandoned helper.
  EXPECT_EQ(fs_.Parked(), std::vector<std::string>{"LOOKUP NODE2"});
}

// Ctrl-C while the open waits (long before its time-out) ends the run at
// once; the open goes on waiting.
TEST_P(WineShareTest, CtrlCEndsTheRunDuringAHungOpen) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", prefix() + "NODE1\\\r\n");
  fs_.Command("hang lookup:NODE1");

  PtyRun run(WithErrorInAFile(WineOptions(dir, "600"), dir));
  const SlowFs::ReleaseOnExit release(fs_);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(fs_.WaitParked(1));
  run.Send("\x03");
  EXPECT_EQ(run.WaitExit(seconds(10)), ExitStatus::Code(0x3A)) << run.ScreenText();
  EXPECT_TRUE(run.CursorVisible());
  EXPECT_EQ(fs_.Parked(), std::vector<std::string>{"LOOKUP NODE1"});
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

// A caller that reads the run's output to its end (a pipe, as for /f and
// PowerShell capture it) gets the end when the run ends, at the time-out,
// not when the server answers: the helper left waiting holds none of the
// run's handles. (Wine, unlike Windows, gives every process it starts the
// Unix standard error of its parent, whatever the handles say: so the
// run's standard error goes to a file here.)
TEST_P(WineShareTest, TheCallersPipeEndsWithTheRun) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", prefix() + "NODE1\\\r\n");
  fs_.Command("hang lookup:NODE1");

  RunOptions options = WineOptions(dir, "1");
  options.binary = "/bin/sh";
  options.args = {"-c", "\"$0\" wine \"$1\" </dev/null 2>err.txt | cat >\"$2\"", DATWATCH_WINE_ENV,
                  DATWATCH_EXE, dir.PathOf("out.txt")};
  PtyRun run(options);
  const SlowFs::ReleaseOnExit release(fs_);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(fs_.WaitParked(1));
  // The pipeline ends (cat has read the end of the pipe) ...
  EXPECT_EQ(run.WaitExit(seconds(20)), ExitStatus::Code(0)) << run.ScreenText();
  // ... while the helper still waits for the server.
  EXPECT_EQ(fs_.Parked(), std::vector<std::string>{"LOOKUP NODE1"});
  EXPECT_EQ(dir.ReadFile("out.txt"), "");
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(prefix() + "NODE1\\", 1));
}

// Every way a name reaches a share gets the time-out: the device forms of a
// server path, and a local link whose target is on the share (Wine cannot
// read a link's target: such a path goes to the helper too). The entry's
// lookup is never answered; standard input is NUL, so the run ends at the
// miss.
TEST(WineShareWaysTest, EveryWayOntoAShareGetsTheTimeOut) {
  SlowFs fs;
  fs.AddFile("NODE2/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  const std::string server = ServerName("dwways");
  const ServerLink link(server, "share", fs.mount());
  for (const std::string& prefix :
       {"\\\\?\\UNC\\" + server + "\\share\\", "\\\\.\\UNC\\" + server + "\\share\\",
        std::string("LINK\\")}) {
    SCOPED_TRACE(prefix);
    FixtureDir dir;
    std::filesystem::create_directory_symlink(fs.mount(), dir.PathOf("LINK"));
    dir.AddFile("DATWATCH.LOC", prefix + "NODE2\\\r\n");
    fs.Command("hang lookup:NODE2");
    RunOptions options = WineOptions(dir, "1");
    options.stdin_path = "/dev/null";
    PtyRun run(WithErrorInAFile(options, dir));
    const SlowFs::ReleaseOnExit release(fs);
    ASSERT_TRUE(run.Start()) << run.error();
    ASSERT_TRUE(fs.WaitParked(1));
    EXPECT_EQ(run.WaitExit(seconds(20)), ExitStatus::Code(0)) << run.ScreenText();
    EXPECT_EQ(fs.Parked(), std::vector<std::string>{"LOOKUP NODE2"});
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(prefix + "NODE2\\", 1));
  }
}

// A dead share is its server: after one time-out on \\server\share, another
// share of that server and the same share by its \\?\UNC\ form are misses at
// once with no new helper waiting, while another server (a file system of
// its own) is still checked. One byte of standard input answers each miss.
TEST(WineShareWaysTest, ADeadServerCostsOneWait) {
  SlowFs fs;
  fs.AddFile("A/NODE2/PCBOARD.DAT", "");
  fs.AddFile("B/NODE2/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  SlowFs live_fs;
  live_fs.AddFile("NODE1/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(live_fs);
  const std::string server = ServerName("dwdead");
  const std::string other = ServerName("dwlive");
  const ServerLink share(server, "share", fs.mount() + "/A");
  const ServerLink share2(server, "share2", fs.mount() + "/B");
  const ServerLink live(other, "share", live_fs.mount());
  FixtureDir dir;
  const std::vector<std::string> entries = {
      "\\\\" + server + "\\share\\NODE2\\", "\\\\" + server + "\\share2\\NODE2\\",
      "\\\\?\\UNC\\" + server + "\\SHARE\\NODE2\\", "\\\\" + other + "\\share\\NODE1\\"};
  std::string list;
  for (const std::string& entry : entries) list += entry + "\r\n";
  dir.AddFile("DATWATCH.LOC", list);
  dir.AddFile("keys", "xyz");
  fs.Command("hang lookup:A/NODE2");
  fs.Command("hang lookup:B/NODE2");
  // Long enough for Wine to start a second helper for the live server.
  RunOptions options = WineOptions(dir, "3");
  options.stdin_path = dir.PathOf("keys");
  PtyRun run(WithErrorInAFile(options, dir));
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(seconds(20)), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"),
            LogLine(entries[0], 1) + LogLine(entries[1], 2) + LogLine(entries[2], 3));
  // One helper waits for the dead server.
  EXPECT_EQ(fs.Parked(), std::vector<std::string>{"LOOKUP A/NODE2"});
}

// When the stuck call returns, the server is used again within the same
// run: entry 1 waits out the time-out; the server then answers and its
// helper ends; entry 2 on the same server is found.
TEST(WineShareWaysTest, AServerIsUsedAgainOnceItAnswers) {
  SlowFs fs;
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  const std::string server = ServerName("dwback");
  const ServerLink share(server, "share", fs.mount());
  FixtureDir dir;
  const std::string p = "\\\\" + server + "\\share\\";
  dir.AddFile("DATWATCH.LOC", p + "GONE\\\r\n" + p + "NODE1\\\r\n");
  fs.Command("hang lookup:GONE");
  PtyRun run(WithErrorInAFile(WineOptions(dir, "1"), dir));
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt, seconds(10)))
      << run.ScreenText();
  ASSERT_FALSE(NoHelperLeft(std::chrono::milliseconds(0))) << "the waiting helper is not seen";
  fs.Command("clear");
  fs.Release();
  ASSERT_TRUE(NoHelperLeft(seconds(10)));
  run.Send("a");
  EXPECT_EQ(run.WaitExit(seconds(20)), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(p + "GONE\\", 1));
  EXPECT_GE(fs.Counts("NODE1")["OPEN"], 1u) << Describe(fs.Counts("NODE1"));
}

// The installation directory on the network drive, answering: the list is
// read, the log's Ctrl-Z found and the line written over it, all through
// the helper (the log's writes reach the server), and the run ends as on a
// local disk.
TEST(WineShareWaysTest, TheListAndTheLogOnAShareAnswering) {
  SlowFs fs;
  fs.AddFile("DATWATCH.LOC", "NODE1\\\r\nGONE\\\r\n");
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  fs.AddFile("DATWATCH.ERR", "old line\r\n\x1a\x1a");
  SLOWFS_MOUNT_OR_SKIP(fs);
  const WineShare share(Reach::kNetworkDrive, fs.mount());
  FixtureDir dir;
  dir.AddFile("keys", "k");
  RunOptions options = WineOptions(dir, "5");
  options.args = {"wine", "cmd", "/c", "R: && " + WinePath(DATWATCH_EXE)};
  options.stdin_path = dir.PathOf("keys");
  PtyRun run(WithErrorInAFile(options, dir));
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(seconds(20)), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
  std::ifstream log(fs.data() + "/DATWATCH.ERR", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(log)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "old line\r\n" + LogLine("GONE\\", 2));
  EXPECT_GE(fs.Counts("DATWATCH.ERR")["WRITE"], 1u) << Describe(fs.Counts("DATWATCH.ERR"));
  EXPECT_GE(fs.Counts("DATWATCH.LOC")["READ"], 1u) << Describe(fs.Counts("DATWATCH.LOC"));
}

// The installation directory on the network drive, as cmd users set it up:
// a held lookup or read of DATWATCH.LOC, or a held lookup or write of
// DATWATCH.ERR, ends the run with "Disk not ready" and exit code 1 after
// the time-out.
TEST(WineShareWaysTest, ListAndLogCallsOnAShareGetTheTimeOut) {
  struct Case {
    const char* rule;
    const char* waits;  // the parked request
  };
  for (const Case& c : {Case{"hang lookup:DATWATCH.LOC", "LOOKUP DATWATCH.LOC"},
                        Case{"hang read:DATWATCH.LOC", "READ DATWATCH.LOC"},
                        Case{"hang lookup:DATWATCH.ERR", "LOOKUP DATWATCH.ERR"},
                        Case{"hang write:DATWATCH.ERR", "WRITE DATWATCH.ERR"}}) {
    SCOPED_TRACE(c.rule);
    SlowFs fs;
    fs.AddFile("DATWATCH.LOC", "GONE\\\r\n");
    if (std::string(c.rule).find("write") != std::string::npos) fs.AddFile("DATWATCH.ERR", "");
    SLOWFS_MOUNT_OR_SKIP(fs);
    const WineShare share(Reach::kNetworkDrive, fs.mount());
    FixtureDir dir;
    fs.Command(c.rule);
    RunOptions options = WineOptions(dir, "1");
    options.args = {"wine", "cmd", "/c", "R: && " + WinePath(DATWATCH_EXE)};
    options.stdout_path = dir.PathOf("report.txt");
    PtyRun run(WithErrorInAFile(options, dir));
    const SlowFs::ReleaseOnExit release(fs);
    ASSERT_TRUE(run.Start()) << run.error();
    ASSERT_TRUE(fs.WaitParked(1));
    EXPECT_EQ(run.WaitExit(seconds(20)), ExitStatus::Code(1)) << run.ScreenText();
    EXPECT_NE(dir.ReadFile("report.txt").find("\r\nDisk not ready in line No line number"),
              std::string::npos)
        << dir.ReadFile("report.txt");
    EXPECT_EQ(fs.Parked(), std::vector<std::string>{c.waits});
  }
}

INSTANTIATE_TEST_SUITE_P(Reaches, WineShareTest,
                         ::testing::Values(ShareCase{"ServerPath", Reach::kServerPath},
                                           ShareCase{"NetworkDrive", Reach::kNetworkDrive}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
