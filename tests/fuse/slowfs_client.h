// The tests' handle on dw_slowfs (tests/fuse/slowfs.cc), the FUSE file
// system that stands for a slow or dead file server: mounts it, reads its
// request counts, sets its rules, releases or aborts what it holds parked,
// kills it, and unmounts it.
//
//   dwtest::SlowFs fs;                     // /tmp/datwatch-fuse-XXXXXX
//   fs.AddFile("NODE1/PCBOARD.DAT", "");   // below data/, shown below mount()
//   SLOWFS_MOUNT_OR_SKIP(fs);
//   fs.Command("hang open:NODE1/PCBOARD.DAT");
//   ... run something on fs.mount() + "/NODE1/PCBOARD.DAT" ...
//   ASSERT_TRUE(fs.WaitParked(1));
//   EXPECT_EQ(fs.Counts("NODE1")["OPEN"], 1u);
//   fs.Release();
//
// A process that waits in a parked request cannot end, not even by SIGKILL,
// until the request is answered; nor can whoever waits for that process. So
// a test declares a SlowFs::ReleaseOnExit after whatever waits for such a
// process (a PtyRun, whose destructor reaps its child): it goes first and
// lets the process go. The destructor of SlowFs stops the file system,
// which aborts (EIO) whatever is still parked, and unmounts it; the file
// system also answers any parked request by itself after park_limit
// seconds, so a forgotten one costs time, never a hang.
//
// Mount() fails, with why(), where FUSE cannot be mounted (no /dev/fuse, no
// permission, a build without libfuse3); the tests then skip with that
// reason.
#ifndef DATWATCH_TESTS_FUSE_SLOWFS_CLIENT_H_
#define DATWATCH_TESTS_FUSE_SLOWFS_CLIENT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dwtest {

// Requests by kind ("LOOKUP", "OPEN" ...), as the file system counted them.
using RequestCounts = std::map<std::string, uint64_t>;

// The round trips among them: every kind but FORGET and BATCH_FORGET, which
// the kernel sends when it drops an inode, unanswered and on its own time.
uint64_t RoundTrips(const RequestCounts& counts);
// "LOOKUP 2, OPEN 1" (kinds with a count above 0).
std::string Describe(const RequestCounts& counts);

struct SlowFsOptions {
  // Every LOOKUP, GETATTR and OPEN is answered this late.
  int delay_ms = 0;
  // A parked request is answered normally after this long at the latest.
  int park_limit_seconds = 45;
  // The mount's source in the mount table ("" leaves the file system's
  // own); "host:/export" makes it a mount of that host's server.
  std::string fsname;
};

class SlowFs {
 public:
  explicit SlowFs(SlowFsOptions options = {});
  ~SlowFs();
  SlowFs(const SlowFs&) = delete;
  SlowFs& operator=(const SlowFs&) = delete;

  // The tree the file system shows (written directly, never counted) and
  // the mount point where it shows it.
  const std::string& data() const { return data_; }
  const std::string& mount() const { return mount_; }
  // The control socket, for "dw_slowfs ctl SOCKET COMMAND".
  const std::string& control() const { return control_; }
  // Files and directories below data(); parents are made as needed.
  void AddFile(std::string_view relative, std::string_view content) const;
  void AddDir(std::string_view relative) const;

  // Starts the file system and waits until it is mounted. False, with
  // why(), when it cannot be mounted here.
  bool Mount();
  const std::string& why() const { return why_; }
  bool mounted() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // One control command; the answer's lines without the final "ok". A
  // failed command (or a file system that is gone) is a test failure
  // (ADD_FAILURE) and gives nothing.
  std::vector<std::string> Command(const std::string& line) const;
  // Every request so far, or those about `path` and everything below it
  // (relative to the root, e.g. "NODE1" or "NODE1/PCBOARD.DAT"; "/" is the
  // root directory and all of the tree). Includes "expired": the parked
  // requests answered because of the park limit.
  RequestCounts Counts(const std::string& path = "") const;
  void ResetCounts() const;
  // "KIND PATH" of each parked request.
  std::vector<std::string> Parked() const;
  // Waits until at least `count` requests are parked.
  bool WaitParked(size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Answers every parked request normally, or with EIO.
  void Release() const;
  void Abort() const;
  // Ends the file system by SIGKILL, as a server that dies: the kernel
  // aborts the connection, so waiting requests fail with ECONNABORTED and
  // later ones with ENOTCONN. The destructor still unmounts it.
  void KillDaemon();
  // Stops the file system by SIGSTOP, as a server that stops answering
  // anything (its control socket too), and lets it go on by SIGCONT. The
  // destructor and ReleaseOnExit let a stopped one go on first.
  void StopDaemon() const;
  void ContinueDaemon() const;
  bool stopped() const { return stopped_; }

  // Releases whatever is parked when it goes.
  class ReleaseOnExit {
   public:
    explicit ReleaseOnExit(const SlowFs& fs) : fs_(fs) {}
    ~ReleaseOnExit();
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

   private:
    const SlowFs& fs_;
  };

 private:
  // Reaps the file system, SIGKILL after `timeout`.
  void Reap(std::chrono::milliseconds timeout);
  void Unmount();

  SlowFsOptions options_;
  std::string root_;
  std::string data_;
  std::string mount_;
  std::string control_;
  std::string errors_;  // the file system's standard error
  std::string why_;
  pid_t pid_ = -1;
  mutable bool stopped_ = false;
};

// True when `mount_point` is a mount point, by /proc/self/mountinfo (which
// asks no file system anything).
bool IsMountPoint(const std::string& mount_point);

}  // namespace dwtest

// Mounts fs, or skips the test with the reason it cannot be mounted here.
#define SLOWFS_MOUNT_OR_SKIP(fs)            \
  do {                                      \
    if (!(fs).Mount()) {                    \
      GTEST_SKIP() << (fs).why();           \
    }                                       \
  } while (0)

#endif  // DATWATCH_TESTS_FUSE_SLOWFS_CLIENT_H_
