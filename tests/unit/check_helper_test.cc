// The helper process that opens files on shares: what it keeps of the
// program (nothing), what happens when it does not answer in time or ends,
// opens through it by PosixFiles, and the time-out setting.
#include "platform/posix/check_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/posix_files.h"
#include "platform/posix/share_files.h"

namespace datwatch {
namespace {

using namespace std::chrono_literals;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A service for the tests, steered by the names it is asked to open:
//   "facts:FILE"  writes what its process holds to FILE, answers kNone
//   "hang:FILE"   writes its process id to FILE, then never answers
//   "exit"        ends the helper
//   "pid:FILE"    writes its process id to FILE, answers kNone
//   "exit-once:FILE"  ends the helper unless FILE exists, which it makes
//   anything else answers kFileNotFound
class TestService : public HelperService {
 public:
  DosError Open(const ByteString& name, uint8_t, uint16_t& handle) override {
    handle = 7;
    if (name.rfind("facts:", 0) == 0) {
      WriteWhole(name.substr(6), Facts());
      return DosError::kNone;
    }
    if (name.rfind("hang:", 0) == 0) {
      WriteWhole(name.substr(5), std::to_string(getpid()));
      for (;;) pause();
    }
    if (name == "exit") _exit(3);
    if (name.rfind("pid:", 0) == 0) {
      WriteWhole(name.substr(4), std::to_string(getpid()));
      return DosError::kNone;
    }
    if (name.rfind("exit-once:", 0) == 0) {
      const std::string mark = name.substr(10);
      if (access(mark.c_str(), F_OK) != 0) {
        WriteWhole(mark, "gone");
        _exit(3);
      }
      return DosError::kNone;
    }
    last_ = DosError::kFileNotFound;
    return last_;
  }
  DosError Close(uint16_t) override { return DosError::kNone; }
  DosError ExtendedError() override { return last_; }
  DosError CreateNew(const ByteString&, uint16_t, uint16_t&) override { return Unused(); }
  DosError Read(uint16_t, uint8_t*, uint16_t, uint16_t&) override { return Unused(); }
  DosError Write(uint16_t, const uint8_t*, uint16_t, uint16_t&) override { return Unused(); }
  DosError Seek(uint16_t, SeekOrigin, int32_t, uint32_t&) override { return Unused(); }
  uint16_t DeviceInformation(uint16_t) override { return 0; }
  void SetNameEncoding(NameEncoding) override {}

 private:
  // "fd N TARGET" per open descriptor, "ppid N", and the signal masks of
  // /proc/self/status.
  static std::string Facts() {
    std::ostringstream out;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || std::stoi(name) == dirfd(dir)) continue;
      char target[512] = {};
      const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
      out << "fd " << name << " " << std::string(target, n > 0 ? static_cast<size_t>(n) : 0)
          << "\n";
    }
    closedir(dir);
    out << "ppid " << getppid() << "\n";
    std::istringstream status(ReadWhole("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0 ||
          line.rfind("SigCgt:", 0) == 0) {
        out << line << "\n";
      }
    }
    return out.str();
  }
  DosError Unused() {
    last_ = DosError::kInvalidFunction;
    return last_;
  }
  DosError last_ = DosError::kNone;
};

std::unique_ptr<HelperService> MakeTestService() { return std::make_unique<TestService>(); }

class CheckHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/datwatch-helper-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

void OnUsr1(int) {}

// Alive, and not a zombie waiting for its parent.
bool ProcessLives(pid_t pid) {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST_F(CheckHelperTest, HelperKeepsNothingOfTheProgramAndIsNoChildOfIt) {
  // What the program holds when the helper starts: a file, a handler, an
  // ignored and a blocked signal.
  const int held = open((dir_ + "/held").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(held, 0);
  struct sigaction handler {};
  handler.sa_handler = OnUsr1;
  struct sigaction old_usr1 {};
  sigaction(SIGUSR1, &handler, &old_usr1);
  void (*old_hup)(int) = signal(SIGHUP, SIG_IGN);
  sigset_t usr2;
  sigset_t old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigprocmask(SIG_BLOCK, &usr2, &old_mask);

  CheckHelper helper(10s, MakeTestService);
  const CheckHelper::Answer answer = helper.Check("facts:" + dir_ + "/facts", open_mode::kRead);

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGHUP, old_hup);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  close(held);

  ASSERT_EQ(answer.outcome, CheckHelper::Outcome::kAnswered);
  EXPECT_EQ(answer.code, DosError::kNone);
  const std::string facts = ReadWhole(dir_ + "/facts");
  std::map<std::string, std::string> fds;
  std::istringstream lines(facts);
  std::string ppid;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind, first, rest;
    fields >> kind >> first;
    std::getline(fields, rest);
    if (kind == "fd") fds[first] = rest.empty() ? "" : rest.substr(1);
    if (kind == "ppid") ppid = first;
  }
  EXPECT_EQ(fds.size(), 4u) << facts;
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fds[fd], "/dev/null") << facts;
  EXPECT_EQ(fds["3"].rfind("socket:", 0), 0u) << facts;
  EXPECT_NE(ppid, std::to_string(getpid())) << facts;
  EXPECT_NE(facts.find("SigBlk:\t0000000000000000"), std::string::npos) << facts;
  // Ignored: only the terminal's stops, SIGTSTP, SIGTTIN and SIGTTOU (bits
  // 19 to 21), whatever the program ignored.
  EXPECT_NE(facts.find("SigIgn:\t0000000000380000"), std::string::npos) << facts;
  EXPECT_NE(facts.find("SigCgt:\t0000000000000000"), std::string::npos) << facts;
}

TEST_F(CheckHelperTest, HelperThatDoesNotAnswerIsLeftAndAFreshOneServes) {
  CheckHelper helper(300ms, MakeTestService);
  const CheckHelper::Answer hung = helper.Check("hang:" + dir_ + "/pid", open_mode::kRead);
  EXPECT_EQ(hung.outcome, CheckHelper::Outcome::kTimedOut);
  EXPECT_EQ(helper.abandoned(), 1u);
  const std::string pid = ReadWhole(dir_ + "/pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(kill(std::stoi(pid), 0), 0) << "the abandoned helper still waits";

  const CheckHelper::Answer next = helper.Check("NODE1", open_mode::kRead);
  ASSERT_EQ(next.outcome, CheckHelper::Outcome::kAnswered);
  EXPECT_EQ(next.code, DosError::kFileNotFound);
  EXPECT_EQ(next.extended, DosError::kFileNotFound);
  EXPECT_EQ(helper.abandoned(), 1u);
  kill(std::stoi(pid), SIGKILL);
}

// A helper that ends without answering is replaced and the call tried once
// more there; only a second end in a row gives up.
TEST_F(CheckHelperTest, HelperThatEndsIsReplacedAndTheCallTriedOnceMore) {
  CheckHelper helper(10s, MakeTestService);
  const CheckHelper::Answer once = helper.Check("exit-once:" + dir_ + "/mark", open_mode::kRead);
  EXPECT_EQ(once.outcome, CheckHelper::Outcome::kAnswered);
  EXPECT_EQ(once.code, DosError::kNone);
  EXPECT_EQ(helper.abandoned(), 1u);
  EXPECT_EQ(helper.Check("exit", open_mode::kRead).outcome, CheckHelper::Outcome::kHelperGone);
  EXPECT_EQ(helper.abandoned(), 3u);
  EXPECT_EQ(helper.Check("NODE1", open_mode::kRead).outcome, CheckHelper::Outcome::kAnswered);
}

// Killed while idle between two calls: the next call is served by a fresh
// helper, as if nothing had happened; a file the killed one held is lost.
TEST_F(CheckHelperTest, IdleHelperKilledBetweenCallsIsReplaced) {
  CheckHelper helper(10s, MakeTestService);
  CheckHelper::RemoteHandle held;
  ASSERT_EQ(helper.Open("pid:" + dir_ + "/pid", open_mode::kRead, 0ms, &held).code,
            DosError::kNone);
  const pid_t pid = std::stoi(ReadWhole(dir_ + "/pid"));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (int i = 0; i < 500 && ProcessLives(pid); ++i) usleep(10000);
  ASSERT_FALSE(ProcessLives(pid));

  const CheckHelper::Answer next = helper.Check("pid:" + dir_ + "/pid", open_mode::kRead);
  EXPECT_EQ(next.outcome, CheckHelper::Outcome::kAnswered);
  EXPECT_EQ(next.code, DosError::kNone);
  EXPECT_NE(std::stoi(ReadWhole(dir_ + "/pid")), pid);
  EXPECT_EQ(helper.abandoned(), 1u);
  EXPECT_EQ(helper.Read(held, 4).outcome, CheckHelper::Outcome::kHelperGone);
}

// ---------------------------------------------------------------------------
// PosixFiles with every open for reading in the helper.

size_t DescriptorCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(CheckHelperTest, CallsInTheHelperBehaveAsCallsHere) {
  std::filesystem::create_directories(dir_ + "/Node1");
  WriteWhole(dir_ + "/Node1/PcBoard.Dat", "found");
  PosixFiles local;
  ShareFilesOptions options;
  options.route = ShareFilesOptions::Route::kAlways;
  ShareFiles files(local, options);
  ASSERT_TRUE(files.routed());
  const std::string node = dir_ + "/NODE1/";
  const uint8_t mode = open_mode::kRead | open_mode::kDenyNone;
  uint16_t handle = 0;

  EXPECT_EQ(files.Open(node + "MISSING.DAT", mode, handle), DosError::kFileNotFound);
  EXPECT_EQ(files.ExtendedError(), DosError::kFileNotFound);
  EXPECT_EQ(files.Open(dir_ + "/GONE/PCBOARD.DAT", mode, handle), DosError::kPathNotFound);
  EXPECT_EQ(files.Open(dir_ + "/Node1", mode, handle), DosError::kAccessDenied);

  // Found, in another case, and closed again in the helper: nothing is
  // open in this process.
  const size_t before = DescriptorCount();
  ASSERT_EQ(files.Open(node + "PCBOARD.DAT", mode, handle), DosError::kNone);
  EXPECT_EQ(handle, kFirstFileHandle);
  EXPECT_EQ(DescriptorCount(), before);
  EXPECT_EQ(files.Close(handle), DosError::kNone);

  // Read and sought: held in the helper, never here.
  ASSERT_EQ(files.Open(node + "PCBOARD.DAT", mode, handle), DosError::kNone);
  uint8_t buffer[16] = {};
  uint16_t read = 0;
  ASSERT_EQ(files.Read(handle, buffer, sizeof buffer, read), DosError::kNone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), read), "found");
  EXPECT_EQ(local.OpenFileCount(), 0u);
  EXPECT_EQ(DescriptorCount(), before);
  uint32_t position = 0;
  EXPECT_EQ(files.Seek(handle, SeekOrigin::kStart, 2, position), DosError::kNone);
  EXPECT_EQ(position, 2u);
  ASSERT_EQ(files.Read(handle, buffer, sizeof buffer, read), DosError::kNone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), read), "und");
  EXPECT_EQ(files.DeviceInformation(handle), 0);  // a disk file
  uint16_t written = 0;
  EXPECT_EQ(files.Write(handle, buffer, 1, written), DosError::kAccessDenied);
  EXPECT_EQ(files.Close(handle), DosError::kNone);

  // Created, locked, written, sought and read back in the helper; a second
  // locking open of it is refused there as here.
  const std::string log = dir_ + "/DATWATCH.ERR";
  ASSERT_EQ(files.CreateNew(log, 0, handle), DosError::kNone);
  EXPECT_EQ(files.CreateNew(log, 0, handle), DosError::kFileExists);
  EXPECT_EQ(files.Close(kFirstFileHandle), DosError::kNone);
  ASSERT_EQ(files.Open(log, open_mode::kReadWrite, handle), DosError::kNone);
  const std::string line = "Could Not Open X\r\n";
  ASSERT_EQ(files.Write(handle, reinterpret_cast<const uint8_t*>(line.data()),
                        static_cast<uint16_t>(line.size()), written),
            DosError::kNone);
  EXPECT_EQ(written, line.size());
  EXPECT_EQ(DescriptorCount(), before);
  EXPECT_EQ(files.Seek(handle, SeekOrigin::kEnd, -3, position), DosError::kNone);
  EXPECT_EQ(position, line.size() - 3);
  ASSERT_EQ(files.Read(handle, buffer, sizeof buffer, read), DosError::kNone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), read), "X\r\n");
  EXPECT_EQ(ReadWhole(log), line);
  EXPECT_EQ(files.Close(handle), DosError::kNone);
  EXPECT_EQ(files.Close(handle), DosError::kInvalidHandle);
  EXPECT_EQ(files.ExtendedError(), DosError::kInvalidHandle);
}

// ---------------------------------------------------------------------------
// A dead share costs one wait: ShareFiles over a share at DIR/share (by the
// test's own mount table), served by a service whose open of a name ending
// in "/wait" waits until NAME.go exists and then answers.

class ShareService : public TestService {
 public:
  DosError Open(const ByteString& name, uint8_t mode, uint16_t& handle) override {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "/wait") == 0) {
      while (access((name + ".go").c_str(), F_OK) != 0) usleep(10000);
      return DosError::kNone;
    }
    return TestService::Open(name.substr(name.rfind('/') + 1), mode, handle);
  }
};

std::unique_ptr<HelperService> MakeShareService() { return std::make_unique<ShareService>(); }

TEST_F(CheckHelperTest, DeadShareIsAnsweredAtOnceUntilItsCallReturns) {
  std::filesystem::create_directories(dir_ + "/share");
  const std::string share = dir_ + "/share";
  const MountTable mounts = MountTable::Parse("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                              "30 22 0:40 / " + share + " rw - fuse.x x rw\n");
  PosixFiles local;
  ShareFilesOptions options;
  options.timeout = 300ms;
  options.service = MakeShareService;
  options.mounts = &mounts;
  options.working_directory = dir_.c_str();
  ShareFiles files(local, options);
  ASSERT_TRUE(files.routed());
  const uint8_t mode = open_mode::kRead | open_mode::kDenyNone;
  uint16_t handle = 0;

  // The first call waits the time-out: not ready, its helper abandoned.
  EXPECT_EQ(files.Open(share + "/wait", mode, handle), DosError::kNotReady);
  EXPECT_EQ(files.ExtendedError(), DosError::kNotReady);
  EXPECT_EQ(files.helper().abandoned(), 1u);
  EXPECT_EQ(files.DeadShares(), std::vector<std::string>{share});
  // Later calls on the share, relative ones too: not ready at once, no
  // helper started.
  EXPECT_EQ(files.Open(share + "/NODE1", mode, handle), DosError::kNotReady);
  EXPECT_EQ(files.Open("share/NODE2", open_mode::kReadWrite, handle), DosError::kNotReady);
  EXPECT_EQ(files.CreateNew(share + "/LOG", 0, handle), DosError::kNotReady);
  EXPECT_FALSE(files.helper().running());
  EXPECT_EQ(files.helper().abandoned(), 1u);
  // Elsewhere the calls go on, in a fresh helper.
  EXPECT_EQ(files.Open(dir_ + "/NODE1", mode, handle), DosError::kFileNotFound);
  EXPECT_TRUE(files.helper().running());

  // The call returns: the share is used again.
  std::ofstream(share + "/wait.go").close();
  for (int i = 0; i < 500 && !files.DeadShares().empty(); ++i) usleep(10000);
  EXPECT_TRUE(files.DeadShares().empty());
  EXPECT_EQ(files.Open(share + "/NODE1", mode, handle), DosError::kFileNotFound);
  EXPECT_EQ(files.helper().abandoned(), 1u);
}

// Without a share in the mount table nothing goes through a helper.
TEST_F(CheckHelperTest, WithoutAShareEveryCallRunsHere) {
  const MountTable mounts = MountTable::Parse("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  PosixFiles local;
  ShareFilesOptions options;
  options.mounts = &mounts;
  ShareFiles files(local, options);
  EXPECT_FALSE(files.routed());
  WriteWhole(dir_ + "/PCBOARD.DAT", "");
  uint16_t handle = 0;
  ASSERT_EQ(files.Open(dir_ + "/PCBOARD.DAT", open_mode::kRead, handle), DosError::kNone);
  EXPECT_EQ(local.OpenFileCount(), 1u);
  EXPECT_FALSE(files.helper().running());
  EXPECT_EQ(files.Close(handle), DosError::kNone);
}

}  // namespace
}  // namespace datwatch
