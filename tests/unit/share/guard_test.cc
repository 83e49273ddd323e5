// The run's guard: what it opens here (local names, by every way of naming
// them), what it refuses (everything, where it cannot tell), and how it
// goes on without descriptors of its own.
#include "platform/posix/share/guard.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace datwatch {
namespace {

std::string ContentOf(int fd) {
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/datwatch-guard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/NODE1");
    std::ofstream(dir_ + "/NODE1/PCBOARD.DAT") << "node1";
    held_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_, 0);
    file_ = ::open((dir_ + "/NODE1/PCBOARD.DAT").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file_, 0);
  }
  void TearDown() override {
    ::close(held_);
    ::close(file_);
    if (!tmpfs_.empty()) ::umount2(tmpfs_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::string tmpfs_;
  int held_ = -1;
  int file_ = -1;
};

TEST_F(GuardTest, LocalNamesOpenHereHoweverTheyAreNamed) {
  LocalGuard guard;
  const std::string held = std::to_string(held_);
  const std::string file = std::to_string(file_);
  struct Case {
    std::string name;
    std::string content;
  };
  for (const Case& c : {Case{dir_ + "/NODE1/PCBOARD.DAT", "node1"},
                        Case{dir_ + "/NODE1/../NODE1/PCBOARD.DAT", "node1"},
                        Case{"/dev/fd/" + held + "/NODE1/PCBOARD.DAT", "node1"},
                        Case{"/proc/self/fd/" + held + "/NODE1/PCBOARD.DAT", "node1"},
                        Case{"/proc/" + std::to_string(getpid()) + "/fd/" + held +
                                 "/NODE1/PCBOARD.DAT",
                             "node1"},
                        Case{"/dev/fd/" + file, "node1"}}) {
    const int fd = guard.Open(AT_FDCWD, c.name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << c.name << ": " << strerror(errno);
    EXPECT_EQ(ContentOf(fd), c.content) << c.name;
  }
  // A name not there is the kernel's answer, not a refusal.
  EXPECT_LT(guard.Open(AT_FDCWD, (dir_ + "/NODE2/PCBOARD.DAT").c_str(), O_RDONLY, 0), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(guard.usable());
}

// A local file system mounted inside the directory: its files are opened
// from its own root, which the guard opens once.
TEST_F(GuardTest, AnotherLocalMountIsOpenedFromItsRoot) {
  std::filesystem::create_directories(dir_ + "/disk");
  if (::mount("dw_guard", (dir_ + "/disk").c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
  }
  tmpfs_ = dir_ + "/disk";
  std::filesystem::create_directories(tmpfs_ + "/NODE2");
  std::ofstream(tmpfs_ + "/NODE2/PCBOARD.DAT") << "node2";
  LocalGuard guard;
  for (int i = 0; i < 2; ++i) {
    const int fd =
        guard.Open(AT_FDCWD, (tmpfs_ + "/NODE2/PCBOARD.DAT").c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(ContentOf(fd), "node2");
  }
  // From the root of the directory's mount, the walk may not step onto it.
  const int up = guard.Open(AT_FDCWD, (dir_ + "/disk/../disk/NODE2/PCBOARD.DAT").c_str(),
                            O_RDONLY | O_CLOEXEC, 0);
  EXPECT_LT(up, 0);
  EXPECT_EQ(errno, EXDEV);
}

// Where the guard cannot tell, it opens nothing: openat2 missing (or
// filtered), no mount table.
TEST_F(GuardTest, NothingIsOpenedWhereItCannotBeTold) {
  PosixSystemCalls without_openat2 = PosixSystemCalls::Host();
  without_openat2.openat2 = [](int, const char*, int, mode_t, uint64_t) {
    errno = ENOSYS;
    return -1;
  };
  PosixSystemCalls filtered = PosixSystemCalls::Host();
  filtered.openat2 = [](int, const char*, int, mode_t, uint64_t) {
    errno = EPERM;
    return -1;
  };
  struct Case {
    const char* label;
    const PosixSystemCalls* sys;
    std::string mountinfo;
  };
  for (const Case& c : {Case{"NoOpenat2", &without_openat2, "/proc/self/mountinfo"},
                        Case{"Filtered", &filtered, "/proc/self/mountinfo"},
                        Case{"NoMountTable", &PosixSystemCalls::Host(), dir_ + "/none"}}) {
    LocalGuard::Options options;
    options.system_calls = c.sys;
    options.mountinfo = c.mountinfo;
    LocalGuard guard(options);
    for (const std::string& name : {dir_ + "/NODE1/PCBOARD.DAT", std::string("NODE1")}) {
      EXPECT_LT(guard.Open(AT_FDCWD, name.c_str(), O_RDONLY | O_CLOEXEC, 0), 0) << c.label;
      EXPECT_EQ(errno, EXDEV) << c.label << " " << name;
    }
    EXPECT_FALSE(guard.usable()) << c.label;
  }
}

// Short of descriptors, the guard lets go of its own and the open is made
// again without them.
TEST_F(GuardTest, NoDescriptorFreeLetsTheGuardsOwnGo) {
  static int refusals;
  refusals = 1;
  PosixSystemCalls sys = PosixSystemCalls::Host();
  sys.openat2 = [](int directory, const char* path, int flags, mode_t mode,
                   uint64_t resolve) {
    // The probe and the first open of a file find no descriptor free.
    if ((flags & O_PATH) == 0 && refusals > 0) {
      --refusals;
      errno = EMFILE;
      return -1;
    }
    return PosixSystemCalls::Host().openat2(directory, path, flags, mode, resolve);
  };
  LocalGuard::Options options;
  options.system_calls = &sys;
  LocalGuard guard(options);
  const int fd =
      guard.Open(AT_FDCWD, (dir_ + "/NODE1/PCBOARD.DAT").c_str(), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(ContentOf(fd), "node1");
  EXPECT_EQ(refusals, 0);
}

}  // namespace
}  // namespace datwatch
