// Faults of the real system end to end, the binary in a pseudo-terminal: a
// disk that fills up while the log line is written (a full tmpfs, a file
// size limit), a volume without a free inode, a read-only volume under the
// log, directories the user may not search, FIFOs, devices and sockets as
// PCBOARD.DAT, SIGTERM and SIGHUP at a key wait, and many runs without a
// terminal appending to one log that ends in a Ctrl-Z.
//
// The volume cases mount a small tmpfs of their own (root, CAP_SYS_ADMIN);
// where mounting is refused they say so and skip, and the file size limit
// cases still make the short write real.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

using namespace std::chrono_literals;

// Complete log lines of an earlier run, exactly `size` bytes in all (size is
// at least 100).
std::string EarlierLog(size_t size) {
  std::string log;
  int index = 1;
  while (size - log.size() > 200) {
    log += LogLine("OLD\\NODE\\", index);
    ++index;
  }
  // The last line's entry pads to the size.
  const size_t overhead = LogLine("", index).size();
  log += LogLine(std::string(size - log.size() - overhead, 'P'), index);
  return log;
}

// A tmpfs mounted for one test, unmounted when the guard goes (lazily when
// something still holds it), so a failing test leaves no mount behind.
class TmpfsMount {
 public:
  TmpfsMount(std::string where, const std::string& options) : where_(std::move(where)) {
    std::error_code ec;
    std::filesystem::create_directories(where_, ec);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = errno;
    }
  }
  ~TmpfsMount() {
    if (!mounted_) return;
    if (::umount2(where_.c_str(), 0) != 0) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed.
  std::string Why() const { return std::strerror(error_); }
  bool RemountReadOnly() {
    return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID,
                   nullptr) == 0;
  }

 private:
  std::string where_;
  bool mounted_ = false;
  int error_ = 0;
};

// Skips the test, loudly, when the volume could not be mounted.
#define MOUNT_OR_SKIP(guard)                                                        \
  if (!(guard).mounted()) {                                                         \
    GTEST_SKIP() << "cannot mount a tmpfs here (" << (guard).Why()                  \
                 << "): this volume fault is not exercised; needs CAP_SYS_ADMIN";   \
  }

// Writes a filler file on the volume until no data block is left.
void FillVolume(const std::string& filler) {
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'F');
  size_t chunk = block.size();
  for (;;) {
    const ssize_t n = write(fd, block.data(), chunk);
    if (n > 0) continue;
    ASSERT_TRUE(n < 0 && errno == ENOSPC) << std::strerror(errno);
    if (chunk == 1) break;
    chunk = 1;  // the last partial block, if any
  }
  close(fd);
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(filler.c_str(), &vfs), 0);
  ASSERT_EQ(vfs.f_bfree, 0u) << "the volume still has room";
}

// Makes empty files on the volume until no inode is left.
void UseUpInodes(const std::string& directory) {
  for (int i = 0;; ++i) {
    const std::string name = directory + "/inode" + std::to_string(i);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      return;
    }
    close(fd);
    ASSERT_LT(i, 100000) << "the volume does not run out of inodes";
  }
}

// Whether the process has ended: a zombie, or reaped and gone.
bool Ended(pid_t pid) {
  const char state = ProcessStateOf(pid);
  return state == 0 || state == 'Z';
}

// Types a key at the report's prompt until the program takes one: the
// report empties the type-ahead buffer after its pause, so a key that
// arrives during the pause is rightly dropped.
ExitStatus PressKeysUntilExit(PtyRun& run) {
  for (int i = 0; i < 100 && !Ended(run.pid()); ++i) {
    run.Send("k");
    run.WaitUntil([&] { return Ended(run.pid()); }, 100ms);
  }
  return run.WaitExit();
}

// The first miss (entry 2, GONE2\) ended in the fatal report for `message`
// on the console: the report line from row 2, the key prompt two line breaks
// after it, " NOT FOUND " shown, no miss prompt, entry 3 not checked; a key
// ends the process with exit code 1, the cursor shown and the plain line
// `line` below the frame.
void ExpectReportAtFirstMiss(PtyRun& run, std::string_view message, const std::string& line) {
  ASSERT_TRUE(run.WaitForText(ReportPromptRow(message), 1, kKeyPrompt)) << run.ScreenText();
  ExpectReportScreenAtFirstMiss(run, message);
  EXPECT_EQ(PressKeysUntilExit(run), ExitStatus::Code(1)) << run.ScreenText();
  EXPECT_TRUE(run.CursorVisible());
  EXPECT_EQ(RowBelowFrame(run), line) << run.ScreenText();
}

// ---------------------------------------------------------------------------
// The disk fills up while the log line is written: the part that fitted
// stays, every earlier line is intact, the run ends with "Disk full".

enum class Limit { kFullTmpfs, kFileSizeLimit };

struct DiskFullCase {
  const char* name;
  Limit limit;
  size_t room;  // bytes of the new line that fit
};

void PrintTo(const DiskFullCase& c, std::ostream* out) { *out << c.name; }

class DiskFullTest : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFullTest, PartOfTheLineStaysAndTheRunEndsWithDiskFull) {
  const DiskFullCase& c = GetParam();
  // The earlier log ends `room` bytes short of a 4 KiB page: on a full
  // tmpfs that slack in its last page is all the room there is; with the
  // file size limit the limit is the page's end.
  constexpr size_t kPage = 4096;
  const std::string earlier = EarlierLog(kPage - c.room);
  ASSERT_EQ(earlier.size(), kPage - c.room);
  const std::string line = LogLine("GONE2\\", 2);
  ASSERT_GT(line.size(), c.room);

  FixtureDir dir;
  std::string root;
  std::optional<TmpfsMount> volume;
  RunOptions options;
  if (c.limit == Limit::kFullTmpfs) {
    root = "vol";
    volume.emplace(dir.PathOf(root), "size=256k,mode=0755");
    MOUNT_OR_SKIP(*volume);
  }
  WriteThreeEntries(dir, root);
  const std::string log_name = (root.empty() ? "" : root + "/") + "DATWATCH.ERR";
  dir.AddFile(log_name, earlier);
  options.cwd = root.empty() ? dir.path() : dir.PathOf(root);
  if (c.limit == Limit::kFullTmpfs) {
    ASSERT_NO_FATAL_FAILURE(FillVolume(dir.PathOf(root + "/filler")));
  } else {
    options.file_size_limit = kPage;
  }

  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_NO_FATAL_FAILURE(ExpectReportAtFirstMiss(
      run, "Disk full", PlainLine("DATWATCH.ERR", options.cwd, "No space left on device")));
  EXPECT_EQ(dir.ReadFile(log_name), earlier + line.substr(0, c.room));
}

INSTANTIATE_TEST_SUITE_P(
    Disks, DiskFullTest,
    ::testing::Values(DiskFullCase{"FullTmpfsPartOfTheLineFits", Limit::kFullTmpfs, 30},
                      DiskFullCase{"FullTmpfsNothingFits", Limit::kFullTmpfs, 0},
                      DiskFullCase{"FileSizeLimitPartOfTheLineFits", Limit::kFileSizeLimit, 30},
                      DiskFullCase{"FileSizeLimitNothingFits", Limit::kFileSizeLimit, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// No inode left: the log cannot be created, as when a DOS directory has no
// free entry.
TEST(SystemFaultsTest, NoFreeInodeForANewLogEndsWithTooManyFiles) {
  FixtureDir dir;
  TmpfsMount volume(dir.PathOf("vol"), "size=256k,nr_inodes=64,mode=0755");
  MOUNT_OR_SKIP(volume);
  WriteThreeEntries(dir, "vol");
  ASSERT_NO_FATAL_FAILURE(UseUpInodes(dir.PathOf("vol")));

  PtyRun run(OptionsIn(dir.PathOf("vol")));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_NO_FATAL_FAILURE(ExpectReportAtFirstMiss(
      run, "Too many files",
      PlainLine("DATWATCH.ERR", dir.PathOf("vol"), "No space left on device")));
  EXPECT_FALSE(dir.Exists("vol/DATWATCH.ERR"));
}

// ---------------------------------------------------------------------------
// A read-only volume under the log: the write-protected disk.

struct ReadOnlyCase {
  const char* name;
  bool log_exists;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.name; }

class ReadOnlyVolumeTest : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyVolumeTest, FirstMissEndsWithPermissionDeniedAndTheVolumeIsUntouched) {
  const ReadOnlyCase& c = GetParam();
  FixtureDir dir;
  TmpfsMount volume(dir.PathOf("vol"), "size=256k,mode=0755");
  MOUNT_OR_SKIP(volume);
  WriteThreeEntries(dir, "vol");
  const std::string earlier = EarlierLog(300);
  if (c.log_exists) dir.AddFile("vol/DATWATCH.ERR", earlier);
  ASSERT_TRUE(volume.RemountReadOnly()) << std::strerror(errno);

  PtyRun run(OptionsIn(dir.PathOf("vol")));
  ASSERT_TRUE(run.Start()) << run.error();
  // Entry 1 is found first: reading a read-only volume is fine.
  ASSERT_NO_FATAL_FAILURE(ExpectReportAtFirstMiss(
      run, "Permission denied",
      PlainLine("DATWATCH.ERR", dir.PathOf("vol"), "Read-only file system")));
  if (c.log_exists) {
    EXPECT_EQ(dir.ReadFile("vol/DATWATCH.ERR"), earlier);
  } else {
    EXPECT_FALSE(dir.Exists("vol/DATWATCH.ERR"));
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ReadOnlyVolumeTest,
                         ::testing::Values(ReadOnlyCase{"LogExists", true},
                                           ReadOnlyCase{"NoLogYet", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A listed directory that user 65534 may not search or list: a miss like any
// other, and the run goes on. (Root passes every permission check, so these
// run as 65534.)

struct DirectoryCase {
  const char* name;
  std::string entry;         // entry 1 of the list
  std::string file;          // the PCBOARD.DAT that exists, relative
  std::string guarded;       // the directory whose mode is set
  mode_t mode;
  bool found;
};

void PrintTo(const DirectoryCase& c, std::ostream* out) { *out << c.name; }

class UnreadableDirectoryTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(UnreadableDirectoryTest, CountsAsMissOrFoundAndTheRunGoesOn) {
  const DirectoryCase& c = GetParam();
  FixtureDir dir;
  RunOptions options = OptionsIn(dir);
  ASSERT_NO_FATAL_FAILURE(RunAsNobody(dir, options));
  dir.AddFile("DATWATCH.LOC", c.entry + "\r\nNODE2\\\r\n");
  dir.AddFile(c.file, "");
  dir.AddFile("NODE2/PCBOARD.DAT", "");
  ASSERT_EQ(chmod(dir.PathOf(c.guarded).c_str(), c.mode), 0);
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  if (!c.found) {
    ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
    EXPECT_EQ(CellsFrom(run, 15, 62, 11), kNotFound);
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(c.entry, 1));
    run.Send("k");
  }
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  // Entry 2 was checked after entry 1, whatever became of entry 1.
  EXPECT_EQ(CellsFrom(run, 15, 10, 7), kFound) << run.ScreenText();
  EXPECT_NE(run.RowText(9).find("NODE2\\PCBOARD.DAT"), std::string::npos) << run.RowText(9);
  if (c.found) {
    EXPECT_EQ(CellsFrom(run, 21, Centre(kAllExist), static_cast<int>(kAllExist.size())),
              kAllExist);
    EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
  } else {
    EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
              kErrorSummary);
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(c.entry, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UnreadableDirectoryTest,
    ::testing::Values(
        DirectoryCase{"NoPermissionAtAll", "LOCKED\\", "LOCKED/PCBOARD.DAT", "LOCKED", 0000, false},
        DirectoryCase{"ListButNotSearch", "LOCKED\\", "LOCKED/PCBOARD.DAT", "LOCKED", 0444, false},
        DirectoryCase{"ParentNotSearchable", "LOCKED\\SUB\\", "LOCKED/SUB/PCBOARD.DAT", "LOCKED",
                      0000, false},
        // Searching without listing reaches a name spelt as on disk ...
        DirectoryCase{"SearchButNotListExactName", "LOCKED\\", "LOCKED/PCBOARD.DAT", "LOCKED",
                      0111, true},
        // ... but another spelling cannot be looked up without listing.
        DirectoryCase{"SearchButNotListOtherCase", "LOCKED\\", "LOCKED/pcboard.dat", "LOCKED",
                      0111, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Special files as PCBOARD.DAT: opening for reading must never hang, and a
// file that opens counts as present without being read.

struct SpecialCase {
  const char* name;
  // Makes dir/DEV1/PCBOARD.DAT.
  std::function<void(FixtureDir&)> make;
  bool found;
};

void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.name; }

class SpecialFileTest : public ::testing::TestWithParam<SpecialCase> {};

constexpr const char* kSpecialPath = "DEV1/PCBOARD.DAT";

TEST_P(SpecialFileTest, OpensWithoutHangingAndCountsAsItOpens) {
  const SpecialCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "DEV1\\\r\nNODE2\\\r\n");
  dir.AddFile("NODE2/PCBOARD.DAT", "");
  dir.AddDir("DEV1");
  ASSERT_NO_FATAL_FAILURE(c.make(dir));
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();

  if (!c.found) {
    ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("DEV1\\", 1));
    run.Send("k");
  }
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 15, 10, 7), kFound) << run.ScreenText();
  if (c.found) {
    EXPECT_EQ(CellsFrom(run, 21, Centre(kAllExist), static_cast<int>(kAllExist.size())),
              kAllExist)
        << run.ScreenText();
    EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
  } else {
    EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
              kErrorSummary)
        << run.ScreenText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpecialFileTest,
    ::testing::Values(
        // No writer: a blocking open for reading would wait forever.
        SpecialCase{"FifoWithoutWriter",
                    [](FixtureDir& d) {
                      ASSERT_EQ(mkfifo(d.PathOf(kSpecialPath).c_str(), 0644), 0);
                    },
                    true},
        SpecialCase{"SymlinkToDevNull",
                    [](FixtureDir& d) {
                      ASSERT_EQ(symlink("/dev/null", d.PathOf(kSpecialPath).c_str()), 0);
                    },
                    true},
        SpecialCase{"CharacterDeviceZero",
                    [](FixtureDir& d) {
                      ASSERT_EQ(mknod(d.PathOf(kSpecialPath).c_str(), S_IFCHR | 0644,
                                      makedev(1, 5)),
                                0)
                          << std::strerror(errno);
                    },
                    true},
        SpecialCase{"DanglingSymlink",
                    [](FixtureDir& d) {
                      ASSERT_EQ(symlink("nowhere/at/all", d.PathOf(kSpecialPath).c_str()), 0);
                    },
                    false},
        // A socket cannot be opened (ENXIO): the device is not there.
        SpecialCase{"UnixSocket",
                    [](FixtureDir& d) {
                      const int s = socket(AF_UNIX, SOCK_STREAM, 0);
                      ASSERT_GE(s, 0);
                      sockaddr_un address{};
                      address.sun_family = AF_UNIX;
                      const std::string path = d.PathOf(kSpecialPath);
                      ASSERT_LT(path.size(), sizeof address.sun_path);
                      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                      ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address),
                                     sizeof address),
                                0)
                          << std::strerror(errno);
                      close(s);
                    },
                    false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A FIFO that holds data: the check opens it and closes it unread, so the
// data is still there for whoever reads it next.
TEST(SystemFaultsTest, FifoIsFoundAndLeftUnread) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "DEV1\\\r\n");
  dir.AddDir("DEV1");
  const std::string fifo = dir.PathOf(kSpecialPath);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Reader and writer in one descriptor (Linux): the data stays buffered.
  const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_EQ(write(held, "data", 4), 4);

  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 15, 10, 7), kFound) << run.ScreenText();
  char buffer[16] = {};
  EXPECT_EQ(read(held, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "data");
  close(held);
}

// A FIFO as DATWATCH.LOC whose writer is slower than the program's first
// read: the list is read as it comes, a line cut across two writes
// included, until the writer closes its end.
TEST(SystemFaultsTest, FifoListIsReadUntilItsSlowWriterCloses) {
  FixtureDir dir;
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  dir.AddFile("NODE2/PCBOARD.DAT", "");
  const std::string fifo = dir.PathOf("DATWATCH.LOC");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Reader and writer in one descriptor (Linux): the FIFO has its writer
  // before the program opens it, and the test never reads from it.
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);

  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  const auto pause = [&] { run.WaitUntil([] { return false; }, 300ms); };
  pause();
  ASSERT_EQ(write(writer, "NODE1\\\r\nNO", 10), 10);
  pause();
  ASSERT_EQ(write(writer, "DE2\\\r\n", 6), 6);
  pause();
  close(writer);

  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(run.ScreenText().find(" in line No line number"), std::string::npos)
      << run.ScreenText();
  const auto mismatches =
      ComparePicture(run, AllFoundPicture({CheckPath("NODE1\\"), CheckPath("NODE2\\")}));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

// ---------------------------------------------------------------------------
// SIGTERM and SIGHUP while the program waits for a key: the terminal gets
// its modes back and the cursor shows, the log keeps every line, and the
// process ends by that signal.

struct SignalCase {
  const char* name;
  int signal_number;
  bool at_fatal_report;  // the report's key wait instead of a miss's
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalAtKeyWaitTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtKeyWaitTest, RestoresTheTerminalKeepsTheLogAndEndsByTheSignal) {
  const SignalCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "GONE1\\\r\nGONE2\\\r\nNODE3\\\r\n");
  dir.AddFile("NODE3/PCBOARD.DAT", "");
  if (c.at_fatal_report) dir.AddDir("DATWATCH.ERR");  // the first miss is fatal
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  const termios fresh = FreshPtyModes();

  std::string log;
  if (c.at_fatal_report) {
    // "Path/File access error": 85 characters, the prompt on row 5.
    ASSERT_TRUE(run.WaitForText(5, 1, kKeyPrompt)) << run.ScreenText();
  } else {
    ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
    run.Send("x");
    log = LogLine("GONE1\\", 1) + LogLine("GONE2\\", 2);
    ASSERT_TRUE(run.WaitUntil([&] { return dir.ReadFile("DATWATCH.ERR") == log; }))
        << dir.ReadFile("DATWATCH.ERR");
    ASSERT_TRUE(run.WaitForText(9, Centre(CheckPath("GONE2\\")), CheckPath("GONE2\\")));
  }
  const int master = FindPtyMaster();
  ASSERT_GE(master, 0);
  termios waiting{};
  ASSERT_EQ(tcgetattr(master, &waiting), 0);
  ASSERT_EQ(waiting.c_lflag & ECHO, 0u) << "the program has not set its own modes yet";
  ASSERT_FALSE(run.CursorVisible());

  ASSERT_GT(run.pid(), 0);
  ASSERT_EQ(kill(run.pid(), c.signal_number), 0);
  const ExitStatus status = run.WaitExit();
  EXPECT_EQ(status.signal, c.signal_number) << status;
  EXPECT_FALSE(status.exited) << status;
  EXPECT_TRUE(run.CursorVisible());
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  ExpectModesEqual(after, fresh);
  if (c.at_fatal_report) {
    EXPECT_TRUE(std::filesystem::is_empty(dir.PathOf("DATWATCH.ERR")));
  } else {
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), log);
    // Entry 3 was not checked.
    EXPECT_EQ(CellsFrom(run, 15, 10, 7), std::string(7, ' '));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalAtKeyWaitTest,
    ::testing::Values(SignalCase{"TermAtMissWait", SIGTERM, false},
                      SignalCase{"HupAtMissWait", SIGHUP, false},
                      SignalCase{"TermAtReportWait", SIGTERM, true},
                      SignalCase{"HupAtReportWait", SIGHUP, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Eight runs without a terminal append to one log whose last byte is a
// Ctrl-Z. The first to hold the lock writes over the Ctrl-Z; every other one
// must find the append position under its own lock, after the lines written
// meanwhile, or a line is overwritten.
TEST(SystemFaultsTest, RunsRacingOnALogEndingInCtrlZLoseNoLine) {
  constexpr int kRuns = 8;
  constexpr int kEntries = 30;
  FixtureDir dir;
  std::string list;
  std::map<std::string, int> expected;
  size_t lines_size = 0;
  for (int i = 1; i <= kEntries; ++i) {
    const std::string entry = "RACE" + std::to_string(i) + "\\";
    list += entry + "\r\n";
    if (i % 3 == 0) {
      dir.AddFile("RACE" + std::to_string(i) + "/PCBOARD.DAT", "");
    } else {
      expected[LogLine(entry, i)] = 0;
      lines_size += LogLine(entry, i).size();
    }
  }
  dir.AddFile("DATWATCH.LOC", list);
  dir.AddFile("keys.txt", std::string(kEntries, 'k'));
  const std::string earlier = EarlierLog(200);
  dir.AddFile("DATWATCH.ERR", earlier + "\x1a");

  ASSERT_NO_FATAL_FAILURE(RunAtOnceWithoutTerminal(dir, kRuns, "keys.txt"));

  const std::string log = dir.ReadFile("DATWATCH.ERR");
  ASSERT_EQ(log.substr(0, earlier.size()), earlier);
  EXPECT_EQ(log.find('\x1a'), std::string::npos) << "the Ctrl-Z was not overwritten";
  EXPECT_EQ(log.size(), earlier.size() + lines_size * kRuns);
  ASSERT_NO_FATAL_FAILURE(CountLogLines(log, earlier.size(), expected));
  for (const auto& [line, count] : expected) EXPECT_EQ(count, kRuns) << line;
}

}  // namespace
}  // namespace dwtest
