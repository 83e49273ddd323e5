// The slow file system itself: what it counts for the calls a check makes,
// and that its parked requests hold the caller, let it go when released,
// aborted or stopped, ignore signals as a dead server does, and fail as a
// dead connection when the file system is killed. The DatWatch tests on it
// rely on each of these.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "tests/fuse/slowfs_client.h"

namespace dwtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What a child's call gave: 0, or the errno it failed with.
int OpenReadOnly(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int Stat(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// A child process that makes one call and exits with its result.
class Caller {
 public:
  explicit Caller(const std::function<int()>& call) {
    pid_ = fork();
    if (pid_ == 0) _exit(call());
  }
  ~Caller() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  pid_t pid() const { return pid_; }
  // The raw wait status once it has ended within the timeout.
  std::optional<int> WaitEnd(milliseconds timeout = seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return status_;
  }
  bool Running() {
    int status = 0;
    if (status_) return false;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::optional<int> ExitCode(const std::optional<int>& status) {
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

// The state letter of /proc/PID/stat.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// ---------------------------------------------------------------------------
// Counts of the calls a check makes, in a directory of the tree.

struct CountCase {
  const char* name;
  std::function<void(const std::string& node)> calls;  // node: the directory
  RequestCounts expected;                             // about the directory
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class SlowFsCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(SlowFsCountTest, CountsEveryRequestOfTheCalls) {
  SlowFs fs;
  fs.AddFile("NODE1/PCBOARD.DAT", "data");
  fs.AddFile("NODE1/OTHER.DAT", "");
  fs.AddDir("NODE2");
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.ResetCounts();
  GetParam().calls(fs.mount());
  RequestCounts counts = fs.Counts("/");
  counts.erase("expired");
  counts.erase("FORGET");
  EXPECT_EQ(Describe(counts), Describe(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SlowFsCountTest,
    ::testing::Values(
        // What a found entry costs the bare open/fstat/close loop.
        CountCase{"OpenFstatClose",
                  [](const std::string& m) {
                    const int fd = open((m + "/NODE1/PCBOARD.DAT").c_str(), O_RDONLY);
                    ASSERT_GE(fd, 0);
                    struct stat st {};
                    EXPECT_EQ(fstat(fd, &st), 0);
                    EXPECT_EQ(st.st_size, 4);
                    close(fd);
                  },
                  {{"LOOKUP", 2}, {"OPEN", 1}, {"GETATTR", 1}, {"FLUSH", 1}, {"RELEASE", 1}}},
        // ... and a miss.
        CountCase{"OpenOfAMissingFile",
                  [](const std::string& m) {
                    EXPECT_EQ(OpenReadOnly(m + "/NODE2/PCBOARD.DAT"), ENOENT);
                  },
                  {{"LOOKUP", 2}}},
        CountCase{"StatOfADirectory",
                  [](const std::string& m) { EXPECT_EQ(Stat(m + "/NODE1"), 0); },
                  {{"LOOKUP", 1}, {"GETATTR", 1}}},
        // Every read asks for the size again, as nothing is cached.
        CountCase{"Read",
                  [](const std::string& m) {
                    const int fd = open((m + "/NODE1/PCBOARD.DAT").c_str(), O_RDONLY);
                    ASSERT_GE(fd, 0);
                    char buffer[16];
                    EXPECT_EQ(read(fd, buffer, sizeof buffer), 4);
                    EXPECT_EQ(std::string(buffer, 4), "data");
                    EXPECT_EQ(read(fd, buffer, sizeof buffer), 0);
                    close(fd);
                  },
                  {{"LOOKUP", 2},
                   {"OPEN", 1},
                   {"GETATTR", 2},
                   {"READ", 1},
                   {"FLUSH", 1},
                   {"RELEASE", 1}}},
        // A reading of a directory (opendir also fstats it): its entries,
        // sorted, "." and ".." first.
        CountCase{"DirectoryReading",
                  [](const std::string& m) {
                    DIR* dir = opendir((m + "/NODE1").c_str());
                    ASSERT_NE(dir, nullptr);
                    std::string names;
                    while (const dirent* e = readdir(dir)) names += std::string(e->d_name) + " ";
                    closedir(dir);
                    EXPECT_EQ(names, ". .. OTHER.DAT PCBOARD.DAT ");
                  },
                  {{"LOOKUP", 1},
                   {"OPENDIR", 1},
                   {"GETATTR", 1},
                   {"READDIR", 2},
                   {"RELEASEDIR", 1}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SlowFsTest, CountsAboutAPathTakeInWhatLiesBelowIt) {
  SlowFs fs;
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  fs.AddFile("NODE10/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.ResetCounts();
  EXPECT_EQ(OpenReadOnly(fs.mount() + "/NODE1/PCBOARD.DAT"), 0);
  EXPECT_EQ(OpenReadOnly(fs.mount() + "/NODE10/PCBOARD.DAT"), 0);
  const RequestCounts node1 = fs.Counts("NODE1");  // not NODE10
  EXPECT_EQ(node1.at("LOOKUP"), 2u);
  EXPECT_EQ(node1.at("OPEN"), 1u);
  EXPECT_EQ(fs.Counts("NODE1/PCBOARD.DAT").at("LOOKUP"), 1u);
  EXPECT_EQ(fs.Counts().at("OPEN"), 2u);
  fs.ResetCounts();
  EXPECT_EQ(RoundTrips(fs.Counts()), 0u);
}

TEST(SlowFsTest, ErrorInjectionFailsEveryOpenOfThePathWithEio) {
  SlowFs fs;
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  fs.AddFile("NODE2/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("eio open:NODE1/PCBOARD.DAT");
  fs.ResetCounts();
  EXPECT_EQ(OpenReadOnly(fs.mount() + "/NODE1/PCBOARD.DAT"), EIO);
  EXPECT_EQ(OpenReadOnly(fs.mount() + "/NODE1/PCBOARD.DAT"), EIO);
  EXPECT_EQ(OpenReadOnly(fs.mount() + "/NODE2/PCBOARD.DAT"), 0);
  EXPECT_EQ(Stat(fs.mount() + "/NODE1/PCBOARD.DAT"), 0) << "only the open fails";
  EXPECT_EQ(fs.Counts("NODE1/PCBOARD.DAT").at("OPEN"), 2u);
  fs.Command("clear");
  EXPECT_EQ(OpenReadOnly(fs.mount() + "/NODE1/PCBOARD.DAT"), 0);
}

// A parked request holds its caller until it is answered, whatever the
// caller is sent; then the caller gets the answer it was given.
struct ParkCase {
  const char* name;
  const char* rule;                   // the hang, as a control command
  std::function<int(const std::string& mount)> call;
  int signal_while_parked;            // 0: none
  const char* settle;                 // "release" or "abort"
  int expected_result;                // the call's result (exit code)
};

void PrintTo(const ParkCase& c, std::ostream* out) { *out << c.name; }

class SlowFsParkTest : public ::testing::TestWithParam<ParkCase> {};

TEST_P(SlowFsParkTest, HoldsTheCallerUntilAnswered) {
  const ParkCase& c = GetParam();
  SlowFs fs;
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command(c.rule);
  const std::string mount = fs.mount();
  Caller caller([&] { return c.call(mount); });
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(fs.WaitParked(1));
  EXPECT_TRUE(caller.Running());
  if (c.signal_while_parked != 0) {
    ASSERT_EQ(kill(caller.pid(), c.signal_while_parked), 0);
    // The kernel passes the signal on as an interrupt, which goes unanswered,
    // and the caller waits on, now uninterruptibly.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while ((fs.Counts()["INTERRUPT"] == 0 || ProcessState(caller.pid()) != 'D') &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(fs.Counts()["INTERRUPT"], 1u);
    EXPECT_EQ(ProcessState(caller.pid()), 'D');
    EXPECT_TRUE(caller.Running()) << "a parked request holds even SIGKILL";
  }
  EXPECT_EQ(fs.Parked().size(), 1u);
  fs.Command(c.settle);
  const std::optional<int> status = caller.WaitEnd();
  ASSERT_TRUE(status.has_value()) << "the caller is still waiting";
  if (c.signal_while_parked != 0) {
    ASSERT_TRUE(WIFSIGNALED(*status)) << "raw status " << *status;
    EXPECT_EQ(WTERMSIG(*status), c.signal_while_parked);
  } else {
    EXPECT_EQ(ExitCode(status), c.expected_result);
  }
  EXPECT_TRUE(fs.Parked().empty());
  EXPECT_EQ(fs.Counts()["expired"], 0u);
}

const auto kOpenNode1 = [](const std::string& m) { return OpenReadOnly(m + "/NODE1/PCBOARD.DAT"); };

INSTANTIATE_TEST_SUITE_P(
    Parks, SlowFsParkTest,
    ::testing::Values(
        ParkCase{"OpenReleased", "hang open:NODE1/PCBOARD.DAT", kOpenNode1, 0, "release", 0},
        ParkCase{"OpenAborted", "hang open:NODE1/PCBOARD.DAT", kOpenNode1, 0, "abort", EIO},
        ParkCase{"LookupReleased", "hang lookup:NODE1", kOpenNode1, 0, "release", 0},
        ParkCase{"LookupAborted", "hang lookup:NODE1",
                 [](const std::string& m) { return Stat(m + "/NODE1"); }, 0, "abort", EIO},
        ParkCase{"GetattrReleased", "hang getattr:NODE1",
                 [](const std::string& m) { return Stat(m + "/NODE1"); }, 0, "release", 0},
        ParkCase{"SigtermWaitsForTheAnswer", "hang open:NODE1/PCBOARD.DAT", kOpenNode1,
                 SIGTERM, "release", 0},
        ParkCase{"SigkillWaitsForTheAnswer", "hang open:NODE1/PCBOARD.DAT", kOpenNode1,
                 SIGKILL, "release", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SlowFsTest, StalledOpenIsAnsweredByItself) {
  SlowFs fs;
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("stall open:NODE1/PCBOARD.DAT:1");
  const std::string mount = fs.mount();
  Caller caller([&] { return OpenReadOnly(mount + "/NODE1/PCBOARD.DAT"); });
  const SlowFs::ReleaseOnExit release(fs);
  ASSERT_TRUE(fs.WaitParked(1));
  EXPECT_EQ(ExitCode(caller.WaitEnd()), 0);
  EXPECT_EQ(fs.Counts()["expired"], 0u);
}

TEST(SlowFsTest, ParkLimitAnswersAForgottenRequest) {
  SlowFsOptions options;
  options.park_limit_seconds = 1;
  SlowFs fs(options);
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.Command("hang open:NODE1/PCBOARD.DAT");
  const std::string mount = fs.mount();
  Caller caller([&] { return OpenReadOnly(mount + "/NODE1/PCBOARD.DAT"); });
  EXPECT_EQ(ExitCode(caller.WaitEnd()), 0);
  EXPECT_EQ(fs.Counts()["expired"], 1u);
}

// The end of the file system lets a parked caller go. Stopped, it aborts
// what it holds and unmounts. Killed, as a server that dies, the kernel
// fails the waiting call and every later one, and the mount stays until it
// is unmounted.
struct EndCase {
  const char* name;
  bool kill;
  int waiting_result;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SlowFsEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(SlowFsEndTest, LetsAParkedCallerGo) {
  std::optional<SlowFs> fs(std::in_place);
  fs->AddFile("NODE1/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(*fs);
  const std::string mount = fs->mount();
  fs->Command("hang open:NODE1/PCBOARD.DAT");
  Caller caller([&] { return OpenReadOnly(mount + "/NODE1/PCBOARD.DAT"); });
  ASSERT_TRUE(fs->WaitParked(1));
  if (GetParam().kill) {
    fs->KillDaemon();
    EXPECT_EQ(ExitCode(caller.WaitEnd()), GetParam().waiting_result);
    EXPECT_EQ(Stat(mount + "/NODE1"), ENOTCONN);
    EXPECT_TRUE(IsMountPoint(mount));
    fs.reset();
  } else {
    fs.reset();
    EXPECT_EQ(ExitCode(caller.WaitEnd()), GetParam().waiting_result);
  }
  EXPECT_FALSE(IsMountPoint(mount));
  EXPECT_NE(access(mount.c_str(), F_OK), 0) << "the mount point is removed";
}

INSTANTIATE_TEST_SUITE_P(Ends, SlowFsEndTest,
                         ::testing::Values(EndCase{"Stopped", false, EIO},
                                           EndCase{"Killed", true, ECONNABORTED}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The command-line client the benchmark uses.
TEST(SlowFsTest, ControlClientPrintsTheAnswerAndFailsOnAnError) {
  SlowFs fs;
  fs.AddFile("NODE1/PCBOARD.DAT", "");
  SLOWFS_MOUNT_OR_SKIP(fs);
  fs.ResetCounts();
  EXPECT_EQ(OpenReadOnly(fs.mount() + "/NODE1/PCBOARD.DAT"), 0);
  const std::string out = fs.data() + "/../ctl.out";
  const std::string ctl = std::string(DATWATCH_SLOWFS) + " ctl " + fs.control();
  ASSERT_EQ(std::system((ctl + " counts NODE1 >" + out).c_str()), 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "FLUSH 1\nLOOKUP 2\nOPEN 1\nRELEASE 1\nexpired 0\n");
  EXPECT_NE(std::system((ctl + " frobnicate 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((ctl + " stall open:X 2>/dev/null").c_str()), 0);
  std::remove(out.c_str());
}

}  // namespace
}  // namespace dwtest
