/*
 * Runs the slow file system as a child process and talks to it over a Unix socket. The constructor
 * makes a private directory, Mount() forks and executes the binary and waits on a pipe for its
 * ready line, and from then on each command goes over a connection of its own through Exchange().
 * Command() turns an answer into lines or a test failure, and the counting and parking calls build
 * on it. pid_ is above 0 from the fork until Reap() has collected the child; the signalling
 * methods do nothing otherwise.
 */
#include "tests/fuse/slowfs_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef DATWATCH_SLOWFS
#define DATWATCH_SLOWFS ""
#endif

namespace dwtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Sends one line to the control socket and reads the whole answer; empty
// when the socket cannot be reached.
std::string Exchange(const std::string& socket_path, const std::string& line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its final zero as well, which the copy below takes along: with the 108
  // bytes Linux gives sun_path, 107 characters is the longest that passes.
  if (socket_path.size() >= sizeof address.sun_path) return "";
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "";
  }
  const std::string request = line + "\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "";
  }
  std::string answer;
  // One deadline for the whole answer, so one that trickles in cannot stretch it. A stopped
  // process can still have connections queued by the kernel, so a successful connect does not mean
  // that an answer will come.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The test of left comes first because poll takes a negative timeout as "wait forever".
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The answer carries no length: it is complete when the other side closes the connection.
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace

// "expired" is a tally of how parked requests ended, not a kind of request: LOOKUP 2, OPEN 1,
// FORGET 3, expired 1 gives 3.
uint64_t RoundTrips(const RequestCounts& counts) {
  uint64_t sum = 0;
  for (const auto& [kind, n] : counts) {
    if (kind != "FORGET" && kind != "BATCH_FORGET" && kind != "expired") sum += n;
  }
  return sum;
}

// The map keeps kinds sorted and zeros are left out, so two sets of counts that differ only in a
// kind listed as 0 give the same text and can be compared by it.
std::string Describe(const RequestCounts& counts) {
  std::string out;
  for (const auto& [kind, n] : counts) {
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += kind + " " + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

bool IsMountPoint(const std::string& mount_point) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // mountinfo writes a space inside a path as \040, so a mount point with spaces would not match
    // here; the paths SlowFs makes have none.
    fields >> id >> parent >> device >> root >> point;
    if (point == mount_point) return true;
  }
  return false;
}

SlowFs::SlowFs(SlowFsOptions options) : options_(options) {
  std::string pattern = "/tmp/datwatch-fuse-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  root_ = pattern;
  data_ = root_ + "/data";
  mount_ = root_ + "/mnt";
  control_ = root_ + "/control";
  errors_ = root_ + "/slowfs.err";
  std::filesystem::create_directory(data_);
  std::filesystem::create_directory(mount_);
}

SlowFs::~SlowFs() {
  // A stopped process could not read the "quit" below.
  ContinueDaemon();
  if (pid_ > 0) {
    // "quit" aborts what is parked and unmounts.
    Exchange(control_, "quit");
    Reap(std::chrono::seconds(10));
  }
  Unmount();
  std::error_code ignored;
  // data_ lies outside the mount, so it can go even if unmounting failed. The error code keeps the
  // destructor from throwing.
  std::filesystem::remove_all(data_, ignored);
  // What is left goes by name, never recursively, and only once the mount is gone, so no deletion
  // walks into the file system. root_ comes last, as rmdir needs it empty.
  if (!IsMountPoint(mount_)) {
    rmdir(mount_.c_str());
    unlink(control_.c_str());
    unlink(errors_.c_str());
    rmdir(root_.c_str());
  }
}

void SlowFs::AddFile(std::string_view relative, std::string_view content) const {
  const std::filesystem::path file(data_ + "/" + std::string(relative));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void SlowFs::AddDir(std::string_view relative) const {
  std::filesystem::create_directories(data_ + "/" + std::string(relative));
}

bool SlowFs::Mount() {
  const std::string binary = DATWATCH_SLOWFS;
  if (binary.empty()) {
    why_ = "built without libfuse3 (install libfuse3-dev and fuse3, then configure again)";
    return false;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = std::string("FUSE cannot be mounted here: /dev/fuse: ") + std::strerror(errno);
    return false;
  }
  const std::string delay = std::to_string(options_.delay_ms);
  const std::string limit = std::to_string(options_.park_limit_seconds);
  std::vector<std::string> arguments = {binary,       "--data",    data_,  "--mount",
                                        mount_,       "--control", control_, "--delay-ms",
                                        delay,        "--park-limit", limit};
  if (!options_.fsname.empty()) {
    arguments.push_back("--fsname");
    arguments.push_back(options_.fsname);
  }
  std::vector<char*> argv;
  // argv points into the strings of arguments, which must not change from here to execv.
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  int ready[2];
  // Both ends close at execv, but the copy that dup2 makes as descriptor 1 does not inherit the
  // flag, so the program keeps just its standard output.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    why_ = std::string("fork: ") + std::strerror(errno);
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid == 0) {
    // Ends (unmounting) when the test process ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no death signal would come; a changed parent
    // pid shows that.
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_RDONLY);
    const int err = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0) _exit(1);
    dup2(null, 0);
    dup2(ready[1], 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  // With this write end left open, a child that dies early would give no end of file, and the loop
  // would run its full ten seconds.
  close(ready[1]);
  pid_ = pid;
  std::string said;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (said.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{ready[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[64];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (said == "ready\n") return true;
  // Reaping first sets pid_ back, so mounted() is false again, and lets the child finish writing
  // its errors before they are read.
  Reap(std::chrono::seconds(2));
  const std::string errors = Trimmed(ReadWhole(errors_));
  why_ = "FUSE cannot be mounted here: " +
         (errors.empty() ? std::string("dw_slowfs did not start") : errors);
  return false;
}

void SlowFs::Reap(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    // Any error but EINTR means there is no such child left to wait for.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The system may give the old pid to another process, which a later kill would hit.
  pid_ = -1;
}

void SlowFs::Unmount() {
  if (!IsMountPoint(mount_)) return;
  // Detached: a process that still holds something below it keeps it until
  // it lets go; nothing new can reach it.
  if (umount2(mount_.c_str(), MNT_DETACH) == 0) return;
  // umount2 needs privileges; fusermount3 lets an ordinary user detach their own FUSE mount, and
  // -z makes that lazy too.
  const std::string command = "fusermount3 -u -z '" + mount_ + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "cannot unmount " << mount_;
  }
}

std::vector<std::string> SlowFs::Command(const std::string& line) const {
  const std::string answer = Exchange(control_, line);
  std::vector<std::string> lines;
  std::istringstream in(answer);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // "LOOKUP 2\nok\n" gives the one line "LOOKUP 2". An answer cut off by the deadline lacks the
  // final "ok" and fails here; the test itself runs on with an empty list.
  if (lines.empty() || lines.back() != "ok") {
    ADD_FAILURE() << "dw_slowfs command \"" << line << "\" failed: "
                  << (answer.empty() ? "no answer" : Trimmed(answer));
    return {};
  }
  lines.pop_back();
  return lines;
}

RequestCounts SlowFs::Counts(const std::string& path) const {
  RequestCounts counts;
  for (const std::string& line : Command(path.empty() ? "counts" : "counts " + path)) {
    std::istringstream fields(line);
    std::string kind;
    uint64_t n = 0;
    // After a failed command the map is empty: [] then reads 0, while at() throws.
    if (fields >> kind >> n) counts[kind] = n;
  }
  return counts;
}

void SlowFs::ResetCounts() const { Command("reset"); }

std::vector<std::string> SlowFs::Parked() const { return Command("parked"); }

bool SlowFs::WaitParked(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Asked before the clock is read, so even a zero timeout gets one look. A file system that
    // does not answer can hold this call for Exchange()'s ten seconds, past the timeout.
    if (Parked().size() >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SlowFs::Release() const { Command("release"); }

void SlowFs::Abort() const { Command("abort"); }

void SlowFs::KillDaemon() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Leaves pid_ at -1, so the destructor sends no "quit" and goes straight to Unmount().
  Reap(std::chrono::seconds(10));
}

void SlowFs::StopDaemon() const {
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  stopped_ = true;
}

// Const, with stopped_ mutable, since ReleaseOnExit calls it through a const reference.
void SlowFs::ContinueDaemon() const {
  if (pid_ <= 0 || !stopped_) return;
  kill(pid_, SIGCONT);
  stopped_ = false;
}

SlowFs::ReleaseOnExit::~ReleaseOnExit() {
  fs_.ContinueDaemon();
  // Exchange() rather than Command(), so a file system that no longer answers adds no test failure
  // during cleanup.
  if (fs_.mounted()) Exchange(fs_.control(), "release");
}

}  // namespace dwtest
