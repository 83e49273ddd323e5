#include "platform/posix/files/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/testing/manual_timer.h"
#include "platform/testing/memory_files.h"  // operator<< for DosError

namespace datwatch {
namespace {

using E = DosError;
using namespace std::chrono_literals;

constexpr uint8_t kReadShared = open_mode::kRead | open_mode::kDenyNone;
constexpr uint8_t kLogMode = open_mode::kReadWrite;  // compatibility mode

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

size_t OpenDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

std::string Text(E error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

// Reads through a handle up to its end.
std::string ReadAll(PosixFiles& files, uint16_t handle) {
  std::string bytes;
  uint8_t buffer[5];
  uint16_t got = 0;
  do {
    if (files.Read(handle, buffer, sizeof buffer, got) != E::kNone) break;
    bytes.append(reinterpret_cast<const char*>(buffer), got);
  } while (got > 0);
  return bytes;
}

uint16_t WriteText(PosixFiles& files, uint16_t handle, const std::string& text,
                   E* result = nullptr) {
  uint16_t written = 0;
  const E error =
      files.Write(handle, reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint16_t>(text.size()), written);
  if (result != nullptr) *result = error;
  return written;
}

void WriteAllTo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

std::string ReadAllFrom(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

struct ChildResult {
  std::string output;
  int status = 0;
  bool ExitedCleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs body in a forked child (under a watchdog alarm, so that a hang
// shows as a killed child) and collects what it returns.
ChildResult RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);
    WriteAllTo(fds[1], body());
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult result;
  result.output = ReadAllFrom(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dw-files-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(PosixFilesTest, OpenReadSeekClose) {
  WriteFile("DATA.TXT", "hello world");
  PosixFiles files;
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("DATA.TXT", kReadShared, handle), E::kNone);
  EXPECT_EQ(handle, kFirstFileHandle);
  EXPECT_EQ(files.OpenFileCount(), 1u);
  EXPECT_EQ(files.DeviceInformation(handle), 0);

  uint8_t buffer[5];
  uint16_t got = 0;
  ASSERT_EQ(files.Read(handle, buffer, 5, got), E::kNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "hello");

  uint32_t position = 0;
  ASSERT_EQ(files.Seek(handle, SeekOrigin::kCurrent, 1, position), E::kNone);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(ReadAll(files, handle), "world");
  ASSERT_EQ(files.Seek(handle, SeekOrigin::kEnd, -3, position), E::kNone);
  EXPECT_EQ(position, 8u);
  ASSERT_EQ(files.Seek(handle, SeekOrigin::kStart, 20, position), E::kNone);
  EXPECT_EQ(position, 20u);
  ASSERT_EQ(files.Read(handle, buffer, 5, got), E::kNone);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(files.Seek(handle, SeekOrigin::kCurrent, -30, position),
            E::kInvalidFunction);

  EXPECT_EQ(files.Write(handle, buffer, 1, got), E::kAccessDenied);
  EXPECT_EQ(files.ExtendedError(), E::kAccessDenied);
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(files.OpenFileCount(), 0u);
  EXPECT_EQ(files.Close(handle), E::kInvalidHandle);
  EXPECT_EQ(files.ExtendedError(), E::kInvalidHandle);
  EXPECT_EQ(files.Read(3, buffer, 1, got), E::kInvalidHandle);
}

TEST_F(PosixFilesTest, WriteAtPositionOverwritesWithoutTruncating) {
  WriteFile("DATA.TXT", "hello world");
  PosixFiles files;
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("DATA.TXT", kLogMode, handle), E::kNone);
  uint32_t position = 0;
  ASSERT_EQ(files.Seek(handle, SeekOrigin::kStart, 6, position), E::kNone);
  EXPECT_EQ(WriteText(files, handle, "W"), 1);
  ASSERT_EQ(files.Seek(handle, SeekOrigin::kEnd, 0, position), E::kNone);
  EXPECT_EQ(WriteText(files, handle, "!"), 1);
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(ReadFile("DATA.TXT"), "hello World!");

  ASSERT_EQ(files.Open("DATA.TXT", open_mode::kWrite, handle), E::kNone);
  uint8_t byte = 0;
  uint16_t got = 0;
  EXPECT_EQ(files.Read(handle, &byte, 1, got), E::kAccessDenied);
  EXPECT_EQ(files.Close(handle), E::kNone);
}

// Sparse files larger than 2 and 4 GiB: relative seeks go where they are
// asked to, reads and writes happen there, and a position that 32 bits
// cannot hold is given as FFFFFFFFh.
TEST_F(PosixFilesTest, SeeksBeyond32BitsReachTheRealOffset) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  for (const uint64_t size : {2 * kGiB + 10, 4 * kGiB + 1000}) {
    SCOPED_TRACE(size);
    const auto reported = [](uint64_t offset) {
      return static_cast<uint32_t>(std::min<uint64_t>(offset, 0xFFFFFFFF));
    };
    WriteFile("BIG", "");
    ASSERT_EQ(::truncate("BIG", static_cast<off_t>(size)), 0) << std::strerror(errno);
    const int fd = ::open("BIG", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "M", 1, static_cast<off_t>(size - 5)), 1);

    PosixFiles files;
    uint16_t handle = 0;
    ASSERT_EQ(files.Open("BIG", kLogMode, handle), E::kNone);
    uint32_t position = 0;
    ASSERT_EQ(files.Seek(handle, SeekOrigin::kEnd, 0, position), E::kNone);
    EXPECT_EQ(position, reported(size));
    ASSERT_EQ(files.Seek(handle, SeekOrigin::kEnd, -5, position), E::kNone);
    EXPECT_EQ(position, reported(size - 5));
    uint8_t byte = 0;
    uint16_t got = 0;
    ASSERT_EQ(files.Read(handle, &byte, 1, got), E::kNone);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(byte, 'M');
    ASSERT_EQ(files.Seek(handle, SeekOrigin::kCurrent, -1, position), E::kNone);
    EXPECT_EQ(WriteText(files, handle, "W"), 1);
    ASSERT_EQ(files.Seek(handle, SeekOrigin::kEnd, 0, position), E::kNone);
    EXPECT_EQ(WriteText(files, handle, "E"), 1);
    EXPECT_EQ(files.Close(handle), E::kNone);

    char tail[6] = {};
    ASSERT_EQ(::pread(fd, tail, sizeof tail, static_cast<off_t>(size - 5)), 6);
    EXPECT_EQ(std::string(tail, sizeof tail), std::string("W\0\0\0\0E", 6));
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size + 1);
    ::close(fd);
    ASSERT_EQ(::unlink("BIG"), 0);
  }
}

TEST_F(PosixFilesTest, InvalidOpenModesAreRefused) {
  WriteFile("DATA.TXT", "x");
  PosixFiles files;
  uint16_t handle = 0;
  EXPECT_EQ(files.Open("DATA.TXT", 0x03, handle), E::kInvalidAccess);
  EXPECT_EQ(files.Open("DATA.TXT", 0x50, handle), E::kInvalidAccess);
  EXPECT_EQ(files.ExtendedError(), E::kInvalidAccess);
  EXPECT_EQ(files.OpenFileCount(), 0u);
}

TEST_F(PosixFilesTest, DirectoryIsRefusedAsFile) {
  ASSERT_EQ(::mkdir("NODE1", 0755), 0);
  PosixFiles files;
  uint16_t handle = 0;
  for (uint8_t mode : {kReadShared, kLogMode, uint8_t{open_mode::kWrite}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(files.Open("NODE1", mode, handle), E::kAccessDenied);
    EXPECT_EQ(files.ExtendedError(), E::kAccessDenied);
    EXPECT_EQ(files.Open("node1\\", mode, handle), E::kAccessDenied);
  }
  EXPECT_EQ(files.CreateNew("NODE1", 0, handle), E::kFileExists);
  EXPECT_EQ(files.OpenFileCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory("NODE1"));
}

struct NameCase {
  const char* label;
  std::string name;
  E expected;
};

class PosixFilesNameTest : public PosixFilesTest,
                           public ::testing::WithParamInterface<NameCase> {};

TEST_P(PosixFilesNameTest, OpenFailsWithCode) {
  ASSERT_EQ(::mkdir("NODE1", 0755), 0);
  WriteFile("NODE1/PCBOARD.DAT", "x");
  WriteFile("A", "a file named A");
  PosixFiles files;
  uint16_t handle = 0;
  EXPECT_EQ(files.Open(GetParam().name, kReadShared, handle),
            GetParam().expected);
  EXPECT_EQ(files.ExtendedError(), GetParam().expected);
  EXPECT_EQ(files.OpenFileCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PosixFilesNameTest,
    ::testing::Values(
        NameCase{"MissingFile", "NODE1\\NOPE.DAT", E::kFileNotFound},
        NameCase{"MissingFileHere", "PCBOARD.DAT", E::kFileNotFound},
        NameCase{"MissingDirectory", "NODE2\\PCBOARD.DAT", E::kPathNotFound},
        NameCase{"MissingDirectoryDeep", "NODE2\\X\\PCBOARD.DAT",
                 E::kPathNotFound},
        NameCase{"FileUsedAsDirectory", "A\\PCBOARD.DAT", E::kPathNotFound},
        NameCase{"DriveLetterIsNoDirectory", "C:\\NODE1\\PCBOARD.DAT",
                 E::kPathNotFound},
        NameCase{"Empty", "", E::kFileNotFound},
        NameCase{"NulInLastComponent", std::string("A\0B", 3),
                 E::kFileNotFound},
        NameCase{"NulInDirectory", std::string("NODE1\0X\\PCBOARD.DAT", 19),
                 E::kPathNotFound},
        NameCase{"ComponentTooLong", std::string(300, 'N') + "\\PCBOARD.DAT",
                 E::kPathNotFound}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

TEST_F(PosixFilesTest, CreateInMissingDirectoryIsPathNotFound) {
  PosixFiles files;
  uint16_t handle = 0;
  EXPECT_EQ(files.CreateNew("NODE9\\DATWATCH.ERR", 0, handle),
            E::kPathNotFound);
  EXPECT_EQ(files.CreateNew("", 0, handle), E::kFileNotFound);
  EXPECT_TRUE(DirectoryEntries(".").empty());
}

TEST_F(PosixFilesTest, NamesResolveWithoutCaseAndWithBackslashes) {
  ASSERT_EQ(::mkdir("Node1", 0755), 0);
  WriteFile("Node1/PcBoard.Dat", "found");
  PosixFiles files;
  std::string absolute = dir_ + "/NODE1/PCBOARD.DAT";
  std::replace(absolute.begin(), absolute.end(), '/', '\\');
  for (const std::string name :
       {"NODE1\\PCBOARD.DAT", "node1/pcboard.dat", "Node1\\\\PcBoard.Dat",
        absolute.c_str()}) {
    SCOPED_TRACE(name);
    uint16_t handle = 0;
    ASSERT_EQ(files.Open(name, kReadShared, handle), E::kNone);
    EXPECT_EQ(ReadAll(files, handle), "found");
    EXPECT_EQ(files.Close(handle), E::kNone);
  }
}

TEST_F(PosixFilesTest, ExactSpellingIsPreferred) {
  WriteFile("a.txt", "lower");
  WriteFile("A.TXT", "upper");
  // "sub" is a file, "SUB" a directory: only the directory can lead on.
  WriteFile("sub", "not a directory");
  ASSERT_EQ(::mkdir("SUB", 0755), 0);
  WriteFile("SUB/X", "in SUB");
  PosixFiles files;
  const struct {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"a.txt", "lower"},
      {"A.TXT", "upper"},
      {"a.TXT", "upper"},  // no exact match: the first in byte order
      {"sub", "not a directory"},
      {"sub\\x", "in SUB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t handle = 0;
    ASSERT_EQ(files.Open(c.name, kReadShared, handle), E::kNone);
    EXPECT_EQ(ReadAll(files, handle), c.bytes);
    EXPECT_EQ(files.Close(handle), E::kNone);
  }
}

TEST_F(PosixFilesTest, CreateNewFindsAFileOfAnotherCase) {
  WriteFile("DATWATCH.ERR", "old line\r\n");
  PosixFiles files;
  uint16_t handle = 0;
  EXPECT_EQ(files.CreateNew("Datwatch.Err", 0, handle), E::kFileExists);
  EXPECT_EQ(files.ExtendedError(), E::kFileExists);
  EXPECT_EQ(files.CreateNew("DATWATCH.ERR", 0, handle), E::kFileExists);
  EXPECT_EQ(ReadFile("DATWATCH.ERR"), "old line\r\n");

  ASSERT_EQ(files.CreateNew("New.Log", 0, handle), E::kNone);
  EXPECT_EQ(WriteText(files, handle, "new"), 3);
  uint32_t position = 0;
  ASSERT_EQ(files.Seek(handle, SeekOrigin::kStart, 0, position), E::kNone);
  EXPECT_EQ(ReadAll(files, handle), "new");  // opened for reading too
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(DirectoryEntries("."),
            (std::vector<std::string>{"DATWATCH.ERR", "New.Log"}));
}

TEST_F(PosixFilesTest, FifoOpensNeverWait) {
  ASSERT_EQ(::mkfifo("PIPE", 0644), 0);
  // In a child under a watchdog: an open that waited for a writer or a
  // reader would get the child killed.
  const ChildResult result = RunInChild([] {
    PosixFiles files;
    std::ostringstream out;
    uint16_t handle = 0;
    const E read_open = files.Open("PIPE", kReadShared, handle);
    out << "read open " << read_open;
    if (read_open == E::kNone) {
      uint8_t byte = 0;
      uint16_t got = 99;
      out << ", read " << files.Read(handle, &byte, 1, got) << " " << got;
      files.Close(handle);
    }
    out << ", write open "
        << files.Open("PIPE", open_mode::kWrite | open_mode::kDenyNone, handle)
        << " " << files.ExtendedError();
    const E log_open = files.Open("pipe", kLogMode, handle);
    out << ", log open " << log_open;
    if (log_open == E::kNone) files.Close(handle);
    return out.str();
  });
  EXPECT_TRUE(result.ExitedCleanly()) << "child status " << result.status;
  EXPECT_EQ(result.output,
            "read open kNone, read kNone 0, write open kUnknownUnit "
            "kUnknownUnit, log open kNone");
}

TEST_F(PosixFilesTest, NullDeviceIsACharacterDevice) {
  PosixFiles files;
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("/dev/null", kReadShared, handle), E::kNone);
  EXPECT_EQ(files.DeviceInformation(handle), device_info::kCharacterDevice);
  uint8_t buffer[4];
  uint16_t got = 99;
  EXPECT_EQ(files.Read(handle, buffer, 4, got), E::kNone);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(files.Close(handle), E::kNone);

  ASSERT_EQ(files.Open("\\DEV\\NULL",
                       open_mode::kWrite | open_mode::kDenyNone, handle),
            E::kNone);
  EXPECT_EQ(WriteText(files, handle, "abc"), 3);
  EXPECT_EQ(files.Close(handle), E::kNone);
}

// Device information of handles 0 and 1 in a child whose standard streams
// are set up by `arrange`.
std::string StandardDeviceWords(const std::function<bool()>& arrange) {
  const ChildResult result = RunInChild([&] {
    if (!arrange()) return std::string("arrange failed: ") + std::strerror(errno);
    PosixFiles files;
    return std::to_string(files.DeviceInformation(kStdIn)) + " " +
           std::to_string(files.DeviceInformation(kStdOut));
  });
  return result.ExitedCleanly() ? result.output : "child failed";
}

TEST_F(PosixFilesTest, StandardHandlesTellFilesDevicesAndTheConsole) {
  WriteFile("INPUT", "x");
  const std::string cr = std::to_string(device_info::kCharacterDevice);

  EXPECT_EQ(StandardDeviceWords([] {
              const int in = ::open("INPUT", O_RDONLY);
              int pipe_fds[2];
              return in >= 0 && ::pipe(pipe_fds) == 0 && ::dup2(in, 0) == 0 &&
                     ::dup2(pipe_fds[1], 1) == 1;
            }),
            "0 0");

  EXPECT_EQ(StandardDeviceWords([] {
              const int null = ::open("/dev/null", O_RDWR);
              return null >= 0 && ::dup2(null, 0) == 0 && ::dup2(null, 1) == 1;
            }),
            cr + " " + cr);

  // A terminal that is not the controlling terminal is no console.
  auto open_terminal = [](bool make_controlling) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      return false;
    }
    if (::setsid() < 0) return false;  // a new session without a terminal
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return false;
    if (make_controlling && ::ioctl(slave, TIOCSCTTY, 0) != 0) return false;
    return ::dup2(slave, 0) == 0 && ::dup2(slave, 1) == 1;
  };
  EXPECT_EQ(StandardDeviceWords([&] { return open_terminal(false); }),
            cr + " " + cr);
  EXPECT_EQ(StandardDeviceWords([&] { return open_terminal(true); }),
            std::to_string(device_info::kCharacterDevice |
                           device_info::kConsoleInput) +
                " " +
                std::to_string(device_info::kCharacterDevice |
                               device_info::kConsoleOutput));
}

TEST_F(PosixFilesTest, ClosingStandardOutputKeepsTheDescriptor) {
  PosixFiles files;
  EXPECT_EQ(files.Close(kStdOut), E::kNone);
  uint16_t written = 0;
  const uint8_t byte = 'x';
  EXPECT_EQ(files.Write(kStdOut, &byte, 1, written), E::kInvalidHandle);
  EXPECT_EQ(files.DeviceInformation(kStdOut), 0);
  EXPECT_EQ(files.ExtendedError(), E::kInvalidHandle);
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}

// The write opens of a read-only file, as seen by a process that the file
// modes bind; "" when the case could not be set up.
std::string ReadOnlyOpens(const std::string& name, bool drop_root) {
  const ChildResult result = RunInChild([&] {
    if (drop_root) {
      const gid_t nobody_group = 65534;
      const uid_t nobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_group) != 0 ||
          ::setuid(nobody) != 0) {
        return std::string();
      }
    }
    PosixFiles files;
    uint16_t handle = 0;
    std::ostringstream out;
    out << "rw " << files.Open(name, kLogMode, handle);
    out << ", w " << files.Open(name, open_mode::kWrite, handle) << " "
        << files.ExtendedError();
    out << ", r " << files.Open(name, kReadShared, handle);
    return out.str();
  });
  return result.ExitedCleanly() ? result.output : "child failed";
}

bool SetImmutable(const std::string& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(PosixFilesTest, ReadOnlyFileRefusesWriteOpens) {
  WriteFile("DATWATCH.ERR", "kept\r\n");
  ASSERT_EQ(::chmod("DATWATCH.ERR", 0444), 0);
  const std::string expected =
      "rw kAccessDenied, w kAccessDenied kAccessDenied, r kNone";
  const std::string path = dir_ + "/DATWATCH.ERR";
  if (::geteuid() != 0) {
    EXPECT_EQ(ReadOnlyOpens(path, false), expected);
  } else {
    // The modes do not bind root: check as 'nobody', who needs to reach
    // the file; failing that, with an immutable file, which binds root too.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    std::string seen = ReadOnlyOpens(path, true);
    if (seen.empty()) {
      ASSERT_TRUE(SetImmutable(path, true))
          << "neither setuid to nobody nor an immutable file is possible "
             "here, so a read-only file cannot refuse root";
      seen = ReadOnlyOpens(path, false);
      EXPECT_TRUE(SetImmutable(path, false));
    }
    EXPECT_EQ(seen, expected);
  }
  EXPECT_EQ(ReadFile("DATWATCH.ERR"), "kept\r\n");
}

// A child that holds DATWATCH.ERR open in compatibility mode. It has the
// file open (and has written `content` into it) when the constructor
// returns; Release() makes it write `last_words`, close and end.
class LogHolder {
 public:
  explicit LogHolder(const std::string& content) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::alarm(20);
      PosixFiles files;
      uint16_t handle = 0;
      if (files.Open("DATWATCH.ERR", kLogMode, handle) != E::kNone) {
        ::_exit(1);
      }
      WriteText(files, handle, content);
      WriteAllTo(from_child[1], "R");
      char command[64] = {};
      const ssize_t n = ::read(to_child[0], command, sizeof command - 1);
      if (n > 1) {
        std::this_thread::sleep_for(200ms);
        WriteText(files, handle, std::string(command + 1));
      }
      files.Close(handle);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    char ready = 0;
    ready_ = ::read(from_child[0], &ready, 1) == 1 && ready == 'R';
    ::close(from_child[0]);
  }

  ~LogHolder() { Release(""); }

  bool ready() const { return ready_; }

  // Lets the child go on: after a short pause it appends last_words, closes
  // the file and ends. Returns at once.
  void Release(const std::string& last_words) {
    if (to_child_ < 0) return;
    WriteAllTo(to_child_, "G" + last_words);
    ::close(to_child_);
    to_child_ = -1;
  }

  bool Finished() {
    if (pid_ <= 0) return false;
    int status = 0;
    const bool ok = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool ready_ = false;
};

TEST_F(PosixFilesTest, LogHeldByAnotherProcessIsASharingViolation) {
  WriteFile("DATWATCH.ERR", "");
  LogHolder holder("held\r\n");
  ASSERT_TRUE(holder.ready());

  PosixFilesOptions options;
  options.lock_wait = 100ms;
  PosixFiles files(options);
  uint16_t handle = 0;
  EXPECT_EQ(files.Open("DATWATCH.ERR", kLogMode, handle), E::kAccessDenied);
  EXPECT_EQ(files.ExtendedError(), E::kSharingViolation);
  EXPECT_EQ(files.Open("DATWATCH.ERR", open_mode::kWrite, handle),
            E::kAccessDenied);
  EXPECT_EQ(files.ExtendedError(), E::kSharingViolation);
  EXPECT_EQ(ReadFile("DATWATCH.ERR"), "held\r\n");
  EXPECT_EQ(files.OpenFileCount(), 0u);

  // Deny-none opens are not excluded.
  ASSERT_EQ(files.Open("DATWATCH.ERR", kReadShared, handle), E::kNone);
  EXPECT_EQ(ReadAll(files, handle), "held\r\n");
  EXPECT_EQ(files.Close(handle), E::kNone);

  holder.Release("");
  EXPECT_TRUE(holder.Finished());
  ASSERT_EQ(files.Open("DATWATCH.ERR", kLogMode, handle), E::kNone);
  EXPECT_EQ(files.Close(handle), E::kNone);
}

TEST_F(PosixFilesTest, WaitingOpenSucceedsWhenTheHolderCloses) {
  WriteFile("DATWATCH.ERR", "");
  LogHolder holder("first\r\n");
  ASSERT_TRUE(holder.ready());

  PosixFilesOptions options;
  options.lock_wait = 15s;
  PosixFiles files(options);
  holder.Release("last\r\n");
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("DATWATCH.ERR", kLogMode, handle), E::kNone);
  // The open got the file only after the holder had written its last words.
  EXPECT_EQ(ReadAll(files, handle), "first\r\nlast\r\n");
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_TRUE(holder.Finished());
}

TEST_F(PosixFilesTest, FullDiskGivesShortWritesNotErrors) {
  const ChildResult result = RunInChild([] {
    PosixFiles files;  // ignores SIGXFSZ: otherwise the limit kills us
    const rlimit limit{10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("rlimit");
    uint16_t handle = 0;
    const E created = files.CreateNew("BIG.ERR", 0, handle);
    if (created != E::kNone) return "create " + Text(created);
    std::ostringstream out;
    E error = E::kNone;
    const uint16_t first = WriteText(files, handle, std::string(25, 'x'), &error);
    out << error << " " << first;
    const uint16_t second = WriteText(files, handle, "yy", &error);
    out << ", " << error << " " << second;
    out << ", close " << files.Close(handle);
    return out.str();
  });
  EXPECT_TRUE(result.ExitedCleanly()) << "child status " << result.status;
  EXPECT_EQ(result.output, "kNone 10, kNone 0, close kNone");
  EXPECT_EQ(ReadFile("BIG.ERR"), std::string(10, 'x'));
}

TEST_F(PosixFilesTest, NoDescriptorIsLeft) {
  ASSERT_EQ(::mkdir("DIR", 0755), 0);
  WriteFile("LOG", "x");
  const size_t before = OpenDescriptorCount();
  {
    PosixFilesOptions options;
    options.lock_wait = 0ms;
    options.max_handles = 8;  // handles 5, 6, 7
    PosixFiles files(options);
    uint16_t handle = 0;
    EXPECT_EQ(files.Open("DIR", kReadShared, handle), E::kAccessDenied);
    EXPECT_EQ(files.Open("MISSING", kReadShared, handle), E::kFileNotFound);
    ASSERT_EQ(files.Open("LOG", kLogMode, handle), E::kNone);
    // A second lock on the same file fails even in this process; its
    // descriptor goes again.
    EXPECT_EQ(files.Open("LOG", kLogMode, handle), E::kAccessDenied);
    EXPECT_EQ(files.ExtendedError(), E::kSharingViolation);
    ASSERT_EQ(files.Open("LOG", kReadShared, handle), E::kNone);
    ASSERT_EQ(files.Open("/dev/null", kReadShared, handle), E::kNone);
    EXPECT_EQ(handle, 7);
    EXPECT_EQ(files.Open("LOG", kReadShared, handle), E::kTooManyOpenFiles);
    EXPECT_EQ(files.OpenFileCount(), 3u);
    EXPECT_EQ(OpenDescriptorCount(), before + 3);
    EXPECT_EQ(files.Close(6), E::kNone);
    EXPECT_EQ(OpenDescriptorCount(), before + 2);
    // The rest is closed by the destructor.
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// --- Error paths that only a failing system call reaches --------------------
//
// Each test replaces entries of the system-call table so that chosen calls
// fail (or are interrupted) inside the back end, and runs the lock's bounded
// wait on a timer that does not wait.

// The calls a test can make fail.
enum Call { kOpen, kFstat, kRead, kWrite, kClose, kFlock,
            kOpendir, kOpenat, kFstatat, kLseek, kCallCount };

// What the replaced calls do: for each call, the errno values it fails
// with, one per call, before it goes to the system; and how often each was
// made.
struct Script {
  std::array<std::deque<int>, kCallCount> failures;
  std::array<int, kCallCount> made{};
  // flock fails with this errno every time, once the failures above are
  // used up (0: it goes to the system).
  int flock_always = 0;
  // Run once, just before the next flock goes to the system.
  void (*before_flock)() = nullptr;
};

Script* g_script = nullptr;

// Counts the call and tells whether it is to fail; errno is set when so.
bool Fails(Call call) {
  ++g_script->made[call];
  std::deque<int>& pending = g_script->failures[call];
  if (pending.empty()) return false;
  errno = pending.front();
  pending.pop_front();
  return true;
}

PosixSystemCalls ScriptedCalls() {
  PosixSystemCalls calls = PosixSystemCalls::Host();
  calls.open = [](const char* path, int flags, mode_t mode) {
    return Fails(kOpen) ? -1 : ::open(path, flags, mode);
  };
  calls.openat = [](int directory, const char* path, int flags, mode_t mode) {
    return Fails(kOpenat) ? -1 : ::openat(directory, path, flags, mode);
  };
  calls.fstat = [](int fd, struct stat* status) {
    return Fails(kFstat) ? -1 : ::fstat(fd, status);
  };
  calls.fstatat = [](int directory, const char* path, struct stat* status, int flags) {
    return Fails(kFstatat) ? -1 : ::fstatat(directory, path, status, flags);
  };
  calls.read = [](int fd, void* buffer, size_t count) -> ssize_t {
    return Fails(kRead) ? -1 : ::read(fd, buffer, count);
  };
  calls.write = [](int fd, const void* buffer, size_t count) -> ssize_t {
    return Fails(kWrite) ? -1 : ::write(fd, buffer, count);
  };
  // A locked file is read and written at the pointer kept for it.
  calls.pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    return Fails(kRead) ? -1 : ::pread(fd, buffer, count, offset);
  };
  calls.pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    return Fails(kWrite) ? -1 : ::pwrite(fd, buffer, count, offset);
  };
  // A failing close has released the descriptor all the same (Linux).
  calls.close = [](int fd) {
    if (!Fails(kClose)) return ::close(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  };
  calls.flock = [](int fd, int operation) {
    if (Fails(kFlock)) return -1;
    if (g_script->flock_always != 0) {
      errno = g_script->flock_always;
      return -1;
    }
    if (void (*before)() = std::exchange(g_script->before_flock, nullptr)) before();
    return ::flock(fd, operation);
  };
  calls.lseek = [](int fd, off_t offset, int whence) -> off_t {
    return Fails(kLseek) ? -1 : ::lseek(fd, offset, whence);
  };
  // kOpendir: the first reading of a directory's entries.
  calls.getdents = [](int fd, void* buffer, size_t size) -> ssize_t {
    if (::lseek(fd, 0, SEEK_CUR) == 0 && Fails(kOpendir)) return -1;
    return ::getdents64(fd, buffer, size);
  };
  return calls;
}

class PosixSystemCallsTest : public PosixFilesTest {
 protected:
  void SetUp() override {
    PosixFilesTest::SetUp();
    WriteFile("DATA.TXT", "0123456789");
    g_script = &script_;
    options_.system_calls = &calls_;
    options_.timer = &timer_;
    descriptors_ = OpenDescriptorCount();
  }

  void TearDown() override {
    g_script = nullptr;
    PosixFilesTest::TearDown();
  }

  // Fails the next calls of one kind, one errno each.
  void Fail(Call call, std::initializer_list<int> errors) {
    script_.failures[call].insert(script_.failures[call].end(), errors);
  }

  // No descriptor is left behind by what the test did.
  void ExpectNoDescriptorLeft() {
    EXPECT_EQ(OpenDescriptorCount(), descriptors_);
  }

  Script script_;
  const PosixSystemCalls calls_ = ScriptedCalls();
  ManualTimer timer_;
  PosixFilesOptions options_;
  size_t descriptors_ = 0;
};

// A step after the open fails: the call answers the step's error, and the
// descriptor that the open made is closed again.
struct AfterOpenCase {
  const char* name;
  Call call;
  int error;
  bool create;  // CreateNew of a new name instead of Open
  E expected;
};

void PrintTo(const AfterOpenCase& c, std::ostream* out) { *out << c.name; }

class AfterOpenTest : public PosixSystemCallsTest,
                      public ::testing::WithParamInterface<AfterOpenCase> {};

TEST_P(AfterOpenTest, FailsTheCallAndClosesTheDescriptor) {
  const AfterOpenCase& c = GetParam();
  Fail(c.call, {c.error});
  {
    PosixFiles files(options_);
    uint16_t handle = 0;
    const E result = c.create ? files.CreateNew("NEW.TXT", 0, handle)
                              : files.Open("DATA.TXT", kLogMode, handle);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(files.ExtendedError(), c.expected);
    EXPECT_EQ(files.OpenFileCount(), 0u);
    EXPECT_EQ(script_.made[c.call], 1);
    // The file's descriptor; a create also closes the directory it read to
    // find the name in another case.
    EXPECT_EQ(script_.made[kClose], c.create ? 2 : 1);
    ExpectNoDescriptorLeft();
  }
  EXPECT_EQ(ReadFile("DATA.TXT"), "0123456789");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AfterOpenTest,
    ::testing::Values(
        AfterOpenCase{"FstatOfOpen", kFstat, EIO, false, E::kGeneralFailure},
        AfterOpenCase{"FstatOfOpenOutOfMemory", kFstat, ENOMEM, false,
                      E::kInsufficientMemory},
        AfterOpenCase{"FstatOfCreate", kFstat, EIO, true, E::kGeneralFailure},
        AfterOpenCase{"LockOfOpen", kFlock, EIO, false, E::kGeneralFailure}),
    [](const auto& param) { return std::string(param.param.name); });

// An interrupted call is made again; the service succeeds as if nothing had
// happened.
TEST_F(PosixSystemCallsTest, InterruptedCallsAreMadeAgain) {
  Fail(kOpen, {EINTR, EINTR});
  Fail(kFlock, {EINTR});
  Fail(kRead, {EINTR});
  Fail(kWrite, {EINTR});
  PosixFiles files(options_);
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("DATA.TXT", kLogMode, handle), E::kNone);
  EXPECT_EQ(script_.made[kOpen], 3);
  EXPECT_EQ(script_.made[kFlock], 2);

  uint8_t buffer[4] = {};
  uint16_t got = 0;
  ASSERT_EQ(files.Read(handle, buffer, 4, got), E::kNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "0123");
  const uint8_t text[] = {'a', 'b'};
  uint16_t written = 0;
  ASSERT_EQ(files.Write(handle, text, 2, written), E::kNone);
  EXPECT_EQ(written, 2);
  ASSERT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(ReadFile("DATA.TXT"), "0123ab6789");
  // No waits: an interrupted lock is taken at once again.
  EXPECT_TRUE(timer_.waits().empty());

  ExpectNoDescriptorLeft();
}

// A read or a write that fails answers its error and moves nothing; a full
// disk is no error.
TEST_F(PosixSystemCallsTest, ReadAndWriteFailures) {
  PosixFiles files(options_);
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("DATA.TXT", kLogMode, handle), E::kNone);
  uint8_t buffer[4] = {};
  uint16_t got = 7;
  Fail(kRead, {EIO});
  EXPECT_EQ(files.Read(handle, buffer, 4, got), E::kReadFault);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(files.ExtendedError(), E::kReadFault);

  const uint8_t text[] = {'a', 'b'};
  uint16_t written = 7;
  Fail(kWrite, {EIO});
  EXPECT_EQ(files.Write(handle, text, 2, written), E::kWriteFault);
  EXPECT_EQ(written, 0);
  Fail(kWrite, {ENOSPC});
  EXPECT_EQ(files.Write(handle, text, 2, written), E::kNone);
  EXPECT_EQ(written, 0);
  ASSERT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(ReadFile("DATA.TXT"), "0123456789");
  ExpectNoDescriptorLeft();
}

// close(2) reports write-back that failed late; the handle is gone all the
// same. An interrupted close is not made again (the descriptor is already
// released) and counts as done.
TEST_F(PosixSystemCallsTest, FailingCloseRetiresTheHandle) {
  PosixFiles files(options_);
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("DATA.TXT", kLogMode, handle), E::kNone);
  Fail(kClose, {EIO});
  EXPECT_EQ(files.Close(handle), E::kWriteFault);
  EXPECT_EQ(files.ExtendedError(), E::kWriteFault);
  EXPECT_EQ(files.OpenFileCount(), 0u);
  EXPECT_EQ(files.Close(handle), E::kInvalidHandle);

  ASSERT_EQ(files.Open("DATA.TXT", kLogMode, handle), E::kNone);
  Fail(kClose, {ENOSPC});
  EXPECT_EQ(files.Close(handle), E::kHandleDiskFull);

  ASSERT_EQ(files.Open("DATA.TXT", kLogMode, handle), E::kNone);
  const int closes = script_.made[kClose];
  Fail(kClose, {EINTR});
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(script_.made[kClose], closes + 1);
  EXPECT_EQ(files.OpenFileCount(), 0u);
  ExpectNoDescriptorLeft();
}

// A lock held elsewhere is tried every lock_retry until lock_wait has
// passed, then refused as a sharing violation; the time is the timer's.
TEST_F(PosixSystemCallsTest, LockWaitIsBoundedByTheTimer) {
  options_.lock_wait = 3000ms;
  options_.lock_retry = 20ms;
  script_.flock_always = EWOULDBLOCK;
  PosixFiles files(options_);
  uint16_t handle = 0;
  EXPECT_EQ(files.Open("DATA.TXT", kLogMode, handle), E::kAccessDenied);
  EXPECT_EQ(files.ExtendedError(), E::kSharingViolation);
  EXPECT_EQ(files.OpenFileCount(), 0u);

  PcTimer::Duration waited{};
  for (const PcTimer::Duration wait : timer_.waits()) {
    EXPECT_GT(wait, PcTimer::Duration::zero());
    EXPECT_LE(wait, PcTimer::Duration(20ms));
    waited += wait;
  }
  EXPECT_EQ(waited, PcTimer::Duration(3000ms));
  EXPECT_EQ(timer_.waits().size(), 150u);
  // One try at the start and one after each wait.
  EXPECT_EQ(script_.made[kFlock], 151);
  ExpectNoDescriptorLeft();

  // A deny-none open takes no lock and does not wait.
  ASSERT_EQ(files.Open("DATA.TXT", kReadShared, handle), E::kNone);
  EXPECT_EQ(script_.made[kFlock], 151);
  EXPECT_EQ(files.Close(handle), E::kNone);
}

// A file system without whole-file locks: the open goes on without one.
TEST_F(PosixSystemCallsTest, NoLocksOnTheFileSystemMeansNoSharing) {
  for (const int error : {ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    script_.flock_always = error;
    PosixFiles files(options_);
    uint16_t handle = 0;
    ASSERT_EQ(files.Open("DATA.TXT", kLogMode, handle), E::kNone);
    EXPECT_EQ(files.Close(handle), E::kNone);
    EXPECT_TRUE(timer_.waits().empty());
  }
  ExpectNoDescriptorLeft();
}

// The name that differs in case is found by reading the directory; when
// the directory cannot be read, the name is not found.
TEST_F(PosixSystemCallsTest, UnreadableDirectoryFindsNoOtherCase) {
  PosixFiles files(options_);
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("data.txt", kReadShared, handle), E::kNone);
  EXPECT_EQ(files.Close(handle), E::kNone);
  const int reads = script_.made[kOpendir];
  EXPECT_GE(reads, 1);

  Fail(kOpendir, {EACCES});
  EXPECT_EQ(files.Open("data.txt", kReadShared, handle), E::kFileNotFound);
  EXPECT_EQ(script_.made[kOpendir], reads + 1);
  ExpectNoDescriptorLeft();
}

// An open that fails otherwise than for a name that is not there is the
// answer at once: one open, no search in another case.
struct AtOnceCase {
  const char* name;
  int error;
  E expected;
};

void PrintTo(const AtOnceCase& c, std::ostream* out) { *out << c.name; }

class FailureAtOnceTest : public PosixSystemCallsTest,
                          public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(FailureAtOnceTest, NoSecondOpenAndNoSearch) {
  Fail(kOpen, {GetParam().error});
  PosixFiles files(options_);
  uint16_t handle = 0;
  EXPECT_EQ(files.Open("DATA.TXT", kReadShared, handle), GetParam().expected);
  EXPECT_EQ(script_.made[kOpen], 1);
  EXPECT_EQ(script_.made[kOpenat], 0);
  EXPECT_EQ(script_.made[kFstatat], 0);
  EXPECT_EQ(script_.made[kOpendir], 0);
  ExpectNoDescriptorLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FailureAtOnceTest,
    ::testing::Values(AtOnceCase{"InputOutput", EIO, E::kGeneralFailure},
                      AtOnceCase{"Refused", EACCES, E::kAccessDenied},
                      AtOnceCase{"NotConnected", ENOTCONN, E::kNotReady},
                      AtOnceCase{"TimedOut", ETIMEDOUT, E::kNotReady}),
    [](const auto& param) { return std::string(param.param.name); });

// Another program appends to the log while the run waits for its lock: the
// run's line goes after that program's, and the end is known from the
// stat made under the lock, with no seek.
TEST_F(PosixSystemCallsTest, AppendUnderTheLockGoesAfterWhatWasAddedBeforeTheLock) {
  WriteFile("LOG.ERR", "abc");
  script_.before_flock = [] {
    const int other = ::open("LOG.ERR", O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "def", 3), 3);
    ::close(other);
  };
  PosixFiles files(options_);
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("LOG.ERR", kLogMode, handle), E::kNone);
  uint32_t position = 0;
  ASSERT_EQ(files.Seek(handle, SeekOrigin::kEnd, 0, position), E::kNone);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(WriteText(files, handle, "X"), 1);
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(ReadFile("LOG.ERR"), "abcdefX");
  EXPECT_EQ(script_.made[kLseek], 0);
  ExpectNoDescriptorLeft();
}

// A miss walks the path once: each directory opened once, in the one
// before, and only the last one read; a directory in another case costs a
// reading of its parent.
TEST_F(PosixSystemCallsTest, MissWalksThePathOnceAndReadsOnlyWhereANameIsMissing) {
  ASSERT_EQ(::mkdir("A", 0755), 0);
  ASSERT_EQ(::mkdir("A/B", 0755), 0);
  ASSERT_EQ(::mkdir("A/B/NODE1", 0755), 0);
  PosixFiles files(options_);
  uint16_t handle = 0;
  EXPECT_EQ(files.Open("A\\B\\NODE1\\PCBOARD.DAT", kReadShared, handle), E::kFileNotFound);
  EXPECT_EQ(script_.made[kOpen], 1);     // as spelt
  EXPECT_EQ(script_.made[kOpenat], 3);   // A, B, and NODE1 opened to be read
  EXPECT_EQ(script_.made[kOpendir], 1);  // NODE1 only
  EXPECT_EQ(script_.made[kFstatat], 0);
  ExpectNoDescriptorLeft();

  WriteFile("A/B/NODE1/PCBOARD.DAT", "x");
  script_.made = {};
  ASSERT_EQ(files.Open("A\\b\\NODE1\\PCBOARD.DAT", kReadShared, handle), E::kNone);
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(script_.made[kOpen], 1);
  // A; b missing: A read, B opened; NODE1; the file in it.
  EXPECT_EQ(script_.made[kOpenat], 6);
  EXPECT_EQ(script_.made[kOpendir], 1);
  ExpectNoDescriptorLeft();
}

// With readings kept (as the run keeps them between two waits for the
// user), a directory is read once for many names in another case in it; a
// miss and a new file in it do not use an old reading after it is
// forgotten or out of date. A reading costs no stat of the directory.
TEST_F(PosixSystemCallsTest, KeptReadingServesManyNamesUntilForgotten) {
  WriteFile("NODE1.DAT", "1");
  WriteFile("NODE2.DAT", "2");
  options_.keep_readings = true;
  PosixFiles files(options_);
  uint16_t handle = 0;
  for (const char* name : {"node1.dat", "Node2.Dat", "NODE1.dat", "gone.dat"}) {
    const DosError expected = std::string(name) == "gone.dat" ? E::kFileNotFound : E::kNone;
    ASSERT_EQ(files.Open(name, kReadShared, handle), expected) << name;
    if (expected == E::kNone) {
      EXPECT_EQ(files.Close(handle), E::kNone);
    }
  }
  EXPECT_EQ(script_.made[kOpendir], 1);
  EXPECT_EQ(script_.made[kFstat], 3);  // one per file opened, none for the reading

  // Made since: found after the reading is forgotten.
  WriteFile("NODE3.DAT", "3");
  EXPECT_EQ(files.Open("node3.dat", kReadShared, handle), E::kFileNotFound);
  files.ForgetReadings();
  ASSERT_EQ(files.Open("node3.dat", kReadShared, handle), E::kNone);
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(script_.made[kOpendir], 2);

  // A file made here makes the reading out of date at once.
  ASSERT_EQ(files.CreateNew("NEW.ERR", 0, handle), E::kNone);
  EXPECT_EQ(files.Close(handle), E::kNone);
  ASSERT_EQ(files.Open("new.err", kReadShared, handle), E::kNone);
  EXPECT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(script_.made[kOpendir], 3);
  ExpectNoDescriptorLeft();
}

}  // namespace
}  // namespace datwatch
