// The helper process that opens files on shares: what it keeps of the
// program (nothing), what happens when it does not answer in time or ends,
// the run's files through it and through the local guard, and the dead
// servers.
#include "platform/posix/share/helper.h"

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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/files/posix_files.h"
#include "platform/posix/share/share_files.h"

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

// An open for reading in the helper.
ShareHelper::Answer Check(ShareHelper& helper, const std::string& name) {
  ShareHelper::RemoteHandle handle;
  return helper.Open(name, open_mode::kRead, std::chrono::milliseconds(0), {}, &handle);
}

// The host's system calls, with the helpers started counted: each start is
// one fork of this process (what the helper's side forks is its own).
int g_helpers_started = 0;
PosixSystemCalls CountingStarts() {
  PosixSystemCalls sys = PosixSystemCalls::Host();
  sys.fork = [] {
    const pid_t pid = PosixSystemCalls::Host().fork();
    if (pid > 0) ++g_helpers_started;
    return pid;
  };
  return sys;
}
const PosixSystemCalls kCountingStarts = CountingStarts();

class ShareHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/datwatch-helper-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    g_helpers_started = 0;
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

TEST_F(ShareHelperTest, HelperKeepsNothingOfTheProgramAndIsNoChildOfIt) {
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

  ShareHelper helper(10s, MakeTestService);
  const ShareHelper::Answer answer = Check(helper, "facts:" + dir_ + "/facts");

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGHUP, old_hup);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  close(held);

  ASSERT_EQ(answer.state, CallState::kAnswered);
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

TEST_F(ShareHelperTest, HelperThatDoesNotAnswerIsLeftAndAFreshOneServes) {
  ShareHelper helper(300ms, MakeTestService, kCountingStarts);
  const ShareHelper::Answer hung = Check(helper, "hang:" + dir_ + "/pid");
  EXPECT_EQ(hung.state, CallState::kTimedOut);
  EXPECT_EQ(g_helpers_started, 1);
  const std::string pid = ReadWhole(dir_ + "/pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(kill(std::stoi(pid), 0), 0) << "the abandoned helper still waits";

  const ShareHelper::Answer next = Check(helper, "NODE1");
  ASSERT_EQ(next.state, CallState::kAnswered);
  EXPECT_EQ(next.code, DosError::kFileNotFound);
  EXPECT_EQ(next.extended, DosError::kFileNotFound);
  EXPECT_EQ(g_helpers_started, 2);
  kill(std::stoi(pid), SIGKILL);
}

// However many servers are dead, and however long their names, a request
// still reaches the helper: what does not fit is left out.
TEST_F(ShareHelperTest, ManyDeadServersWithLongNamesStillLetTheCallThrough) {
  ShareHelper helper(10s, MakeTestService, kCountingStarts);
  std::set<std::string> dead;
  for (int i = 0; i < 40; ++i) dead.insert(std::to_string(i) + std::string(4000, 'x'));
  ShareHelper::RemoteHandle handle;
  const ShareHelper::Answer answer =
      helper.Open("NODE1", open_mode::kRead, std::chrono::milliseconds(0), dead, &handle);
  EXPECT_EQ(answer.state, CallState::kAnswered);
  EXPECT_EQ(answer.code, DosError::kFileNotFound);
  EXPECT_EQ(g_helpers_started, 1);
}

// A helper that ends without answering is replaced and the call tried once
// more there; only a second end in a row gives up.
TEST_F(ShareHelperTest, HelperThatEndsIsReplacedAndTheCallTriedOnceMore) {
  ShareHelper helper(10s, MakeTestService, kCountingStarts);
  const ShareHelper::Answer once = Check(helper, "exit-once:" + dir_ + "/mark");
  EXPECT_EQ(once.state, CallState::kAnswered);
  EXPECT_EQ(once.code, DosError::kNone);
  EXPECT_EQ(g_helpers_started, 2);
  EXPECT_EQ(Check(helper, "exit").state, CallState::kGone);
  EXPECT_EQ(g_helpers_started, 3);
  EXPECT_EQ(Check(helper, "NODE1").state, CallState::kAnswered);
  EXPECT_EQ(g_helpers_started, 4);
}

// Killed while idle between two calls: the next call is served by a fresh
// helper, as if nothing had happened; a file the killed one held is lost.
TEST_F(ShareHelperTest, IdleHelperKilledBetweenCallsIsReplaced) {
  ShareHelper helper(10s, MakeTestService, kCountingStarts);
  ShareHelper::RemoteHandle held;
  ASSERT_EQ(helper.Open("pid:" + dir_ + "/pid", open_mode::kRead, 0ms, {}, &held).code,
            DosError::kNone);
  const pid_t pid = std::stoi(ReadWhole(dir_ + "/pid"));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (int i = 0; i < 500 && ProcessLives(pid); ++i) usleep(10000);
  ASSERT_FALSE(ProcessLives(pid));

  const ShareHelper::Answer next = Check(helper, "pid:" + dir_ + "/pid");
  EXPECT_EQ(next.state, CallState::kAnswered);
  EXPECT_EQ(next.code, DosError::kNone);
  EXPECT_NE(std::stoi(ReadWhole(dir_ + "/pid")), pid);
  EXPECT_EQ(g_helpers_started, 2);
  EXPECT_EQ(helper.Read(held, 4).state, CallState::kGone);
}

// ---------------------------------------------------------------------------
// PosixFiles with every open for reading in the helper.

size_t DescriptorCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(ShareHelperTest, CallsInTheHelperBehaveAsCallsHere) {
  std::filesystem::create_directories(dir_ + "/Node1");
  WriteWhole(dir_ + "/Node1/PcBoard.Dat", "found");
  ShareFilesOptions options;
  options.route = ShareFilesOptions::Route::kAlways;
  ShareFiles files(options);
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
// A dead server costs one wait: a service whose names "SERVER/..." lie on a
// mount of that server, named before the service works on it; an open of
// "SERVER/wait" waits until DIR/go exists.

class ServerService : public TestService {
 public:
  explicit ServerService(std::string go) : go_(std::move(go)) {}
  void NewCall(const std::set<std::string>& dead, const NoticeSink& notices) override {
    dead_ = dead;
    notices_ = notices;
  }
  DosError Open(const ByteString& name, uint8_t mode, uint16_t& handle) override {
    const std::string server = "host " + name.substr(0, name.find('/'));
    if (dead_.count(server) != 0) return DosError::kNotReady;
    notices_(static_cast<int>(name.size()), server);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "/wait") == 0) {
      while (access(go_.c_str(), F_OK) != 0) usleep(10000);
      return DosError::kNone;
    }
    return TestService::Open(name.substr(name.rfind('/') + 1), mode, handle);
  }
  DosError CreateNew(const ByteString& name, uint16_t, uint16_t&) override {
    const std::string server = "host " + name.substr(0, name.find('/'));
    return dead_.count(server) != 0 ? DosError::kNotReady : DosError::kCannotMake;
  }

 private:
  std::string go_;
  std::set<std::string> dead_;
  NoticeSink notices_;
};

std::string g_go;
std::unique_ptr<HelperService> MakeServerService() {
  return std::make_unique<ServerService>(g_go);
}

TEST_F(ShareHelperTest, DeadServerIsAnsweredAtOnceUntilItsCallReturns) {
  g_go = dir_ + "/go";
  ShareFilesOptions options;
  options.route = ShareFilesOptions::Route::kAlways;
  options.timeout = 300ms;
  options.service = MakeServerService;
  options.system_calls = &kCountingStarts;
  ShareFiles files(options);
  const uint8_t mode = open_mode::kRead | open_mode::kDenyNone;
  uint16_t handle = 0;

  // The first call waits the time-out: not ready, its helper abandoned,
  // the server it named dead.
  EXPECT_EQ(files.Open("alpha/wait", mode, handle), DosError::kNotReady);
  EXPECT_EQ(files.ExtendedError(), DosError::kNotReady);
  EXPECT_EQ(g_helpers_started, 1);
  EXPECT_EQ(files.DeadServers(), std::set<std::string>{"host alpha"});
  // Every later call onto that server, an open for the log too: not ready,
  // from one fresh helper, and no second helper is abandoned.
  for (const char* name : {"alpha/NODE1", "alpha/other/NODE2"}) {
    EXPECT_EQ(files.Open(name, mode, handle), DosError::kNotReady) << name;
  }
  EXPECT_EQ(files.Open("alpha/LOG", open_mode::kReadWrite, handle), DosError::kNotReady);
  EXPECT_EQ(files.CreateNew("alpha/LOG", 0, handle), DosError::kNotReady);
  EXPECT_EQ(g_helpers_started, 2);
  // Another server is asked as before.
  EXPECT_EQ(files.Open("beta/NODE1", mode, handle), DosError::kFileNotFound);

  // The call returns: the server is used again.
  std::ofstream(g_go).close();
  for (int i = 0; i < 500 && !files.DeadServers().empty(); ++i) usleep(10000);
  EXPECT_TRUE(files.DeadServers().empty());
  EXPECT_EQ(files.Open("alpha/NODE1", mode, handle), DosError::kFileNotFound);
  EXPECT_EQ(g_helpers_started, 2);
}

// A name on a local mount runs here, whatever is mounted elsewhere; where
// the mount table cannot be read nothing is local, and every call by name
// runs in the helper, with the same answers.
TEST_F(ShareHelperTest, LocalNamesRunHereAndWithoutAMountTableNoneDo) {
  WriteWhole(dir_ + "/PCBOARD.DAT", "");
  struct Case {
    const char* label;
    std::string mountinfo;
    bool here;
  };
  for (const Case& c : {Case{"MountTable", "/proc/self/mountinfo", true},
                        Case{"NoMountTable", dir_ + "/no-mountinfo", false}}) {
    ShareFilesOptions options;
    options.guard.mountinfo = c.mountinfo;
    options.system_calls = &kCountingStarts;
    g_helpers_started = 0;
    ShareFiles files(options);
    uint16_t handle = 0;
    const size_t before = DescriptorCount();
    ASSERT_EQ(files.Open(dir_ + "/PCBOARD.DAT", open_mode::kRead, handle), DosError::kNone)
        << c.label;
    EXPECT_EQ(g_helpers_started, c.here ? 0 : 1) << c.label;
    // In the helper: the file is not open here, only the helper's socket.
    if (!c.here) {
      EXPECT_EQ(DescriptorCount(), before + 1) << c.label;
    }
    EXPECT_EQ(files.Close(handle), DosError::kNone) << c.label;
    EXPECT_EQ(files.Open(dir_ + "/pcboard.dat", open_mode::kRead, handle), DosError::kNone)
        << c.label;
    EXPECT_EQ(files.Close(handle), DosError::kNone) << c.label;
    EXPECT_EQ(files.Open(dir_ + "/MISSING.DAT", open_mode::kRead, handle),
              DosError::kFileNotFound)
        << c.label;
  }
}

// The helper's own system calls failing: no process can be made, no socket,
// a request that cannot be sent. Each call by name waits at most its
// time-out and is not answered; nothing is opened here for it.
TEST_F(ShareHelperTest, HelperThatCannotBeHadGivesNotReady) {
  struct Case {
    const char* label;
    void (*break_it)(PosixSystemCalls&);
  };
  for (const Case& c : {
           Case{"NoProcess",
                [](PosixSystemCalls& sys) {
                  sys.fork = [] {
                    errno = EAGAIN;
                    return pid_t{-1};
                  };
                }},
           Case{"NoSocket",
                [](PosixSystemCalls& sys) {
                  sys.socketpair = [](int, int, int, int*) {
                    errno = EMFILE;
                    return -1;
                  };
                }},
           Case{"NothingSent",
                [](PosixSystemCalls& sys) {
                  sys.sendmsg = [](int, const msghdr*, int) -> ssize_t {
                    errno = EPIPE;
                    return -1;
                  };
                }},
       }) {
    PosixSystemCalls sys = PosixSystemCalls::Host();
    c.break_it(sys);
    ShareFilesOptions options;
    options.route = ShareFilesOptions::Route::kAlways;
    options.timeout = 200ms;
    options.system_calls = &sys;
    ShareFiles files(options);
    WriteWhole(dir_ + "/PCBOARD.DAT", "");
    uint16_t handle = 0;
    EXPECT_EQ(files.Open(dir_ + "/PCBOARD.DAT", open_mode::kRead | open_mode::kDenyNone, handle),
              DosError::kNotReady)
        << c.label;
    EXPECT_EQ(files.ExtendedError(), DosError::kNotReady) << c.label;
  }
}

}  // namespace
}  // namespace datwatch
