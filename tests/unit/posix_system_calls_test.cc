// The error paths of PosixFiles that only a failing system call reaches:
// each test replaces entries of the system-call table so that chosen calls
// fail (or are interrupted) inside the back end, and runs the lock's bounded
// wait on a timer that does not wait.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "platform/posix/posix_files.h"
#include "platform/testing/manual_timer.h"
#include "platform/testing/memory_files.h"  // operator<< for DosError

namespace datwatch {
namespace {

using E = DosError;
using namespace std::chrono_literals;

constexpr uint8_t kReadShared = open_mode::kRead | open_mode::kDenyNone;
constexpr uint8_t kLogMode = open_mode::kReadWrite;  // compatibility mode

// The calls a test can make fail.
enum Call { kOpen, kFstat, kRead, kWrite, kFtruncate, kClose, kFlock,
            kOpendir, kCallCount };

// What the replaced calls do: for each call, the errno values it fails
// with, one per call, before it goes to the system; and how often each was
// made.
struct Script {
  std::array<std::deque<int>, kCallCount> failures;
  std::array<int, kCallCount> made{};
  // flock fails with this errno every time, once the failures above are
  // used up (0: it goes to the system).
  int flock_always = 0;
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
  calls.fstat = [](int fd, struct stat* status) {
    return Fails(kFstat) ? -1 : ::fstat(fd, status);
  };
  calls.read = [](int fd, void* buffer, size_t count) -> ssize_t {
    return Fails(kRead) ? -1 : ::read(fd, buffer, count);
  };
  calls.write = [](int fd, const void* buffer, size_t count) -> ssize_t {
    return Fails(kWrite) ? -1 : ::write(fd, buffer, count);
  };
  calls.ftruncate = [](int fd, off_t length) {
    return Fails(kFtruncate) ? -1 : ::ftruncate(fd, length);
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
    return ::flock(fd, operation);
  };
  calls.opendir = [](const char* path) -> DIR* {
    return Fails(kOpendir) ? nullptr : ::opendir(path);
  };
  return calls;
}

size_t OpenDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PosixSystemCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dw-syscalls-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::ofstream("DATA.TXT", std::ios::binary) << "0123456789";
    g_script = &script_;
    options_.system_calls = &calls_;
    options_.timer = &timer_;
    descriptors_ = OpenDescriptorCount();
  }

  void TearDown() override {
    g_script = nullptr;
    std::filesystem::current_path(old_cwd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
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
  std::string dir_;
  std::filesystem::path old_cwd_;
  size_t descriptors_ = 0;
};

// A step after the open fails: the call answers the step's error, and the
// descriptor that the open made is closed again.
struct AfterOpenCase {
  const char* name;
  Call call;
  int error;
  bool create;  // Create (truncates) instead of Open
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
    const E result = c.create ? files.Create("DATA.TXT", 0, handle)
                              : files.Open("DATA.TXT", kLogMode, handle);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(files.ExtendedError(), c.expected);
    EXPECT_EQ(files.OpenFileCount(), 0u);
    EXPECT_EQ(script_.made[c.call], 1);
    EXPECT_EQ(script_.made[kClose], 1);
    ExpectNoDescriptorLeft();
  }
  // Nothing was emptied by a create that failed.
  EXPECT_EQ(ReadFile("DATA.TXT"), "0123456789");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AfterOpenTest,
    ::testing::Values(
        AfterOpenCase{"FstatOfOpen", kFstat, EIO, false, E::kGeneralFailure},
        AfterOpenCase{"FstatOfOpenOutOfMemory", kFstat, ENOMEM, false,
                      E::kInsufficientMemory},
        AfterOpenCase{"FstatOfCreate", kFstat, EIO, true, E::kGeneralFailure},
        AfterOpenCase{"LockOfOpen", kFlock, EIO, false, E::kGeneralFailure},
        AfterOpenCase{"TruncateOfCreate", kFtruncate, EIO, true,
                      E::kGeneralFailure},
        AfterOpenCase{"TruncateOnReadOnlySystem", kFtruncate, EROFS, true,
                      E::kWriteProtect}),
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

  Fail(kFtruncate, {EINTR});
  ASSERT_EQ(files.Create("DATA.TXT", 0, handle), E::kNone);
  EXPECT_EQ(script_.made[kFtruncate], 2);
  ASSERT_EQ(files.Close(handle), E::kNone);
  EXPECT_EQ(ReadFile("DATA.TXT"), "");
  ExpectNoDescriptorLeft();
}

// A read or write that fails after part of the data moved answers with
// that part; one that fails at once answers the error.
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
  // A full disk is no error: nothing fitted.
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

}  // namespace
}  // namespace datwatch
