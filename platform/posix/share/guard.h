// The guards of the opens by name (OpenGuard, posix_files.h).
//
// LocalGuard, the run's: the kernel guards every crossing. An open starts
// from a descriptor of a local mount (the root's, the working directory's,
// or a local mount's root, each opened once) and is made with openat2 and
// RESOLVE_NO_XDEV, so its resolution cannot leave that mount: not by a
// symbolic link, "..", a /proc link, nor a mount made after the start. The
// process never walks a path of its own and never looks at a path before
// opening it, so nothing can change in between. Whatever the kernel
// refuses (EXDEV), and everything where openat2 is missing or filtered, is
// refused here with EXDEV: the caller sends it to the helper.
//
// Which mount a descriptor lies on is told without asking its file system:
// by its mount id (/proc/self/fdinfo; for the working directory and the
// root, statx without a sync) against the mount table. Where that cannot
// be told (no /proc, no table), nothing is local. The table is read again
// whenever the kernel says it changed (a poll of mountinfo). The guard
// starts at its first open, so that it takes no descriptor before the run
// has its terminal; the working directory and the root cost none (openat2
// from AT_FDCWD), and when an open finds no descriptor free, the guard
// lets go of those it holds (the mount roots, mountinfo) and goes on
// without them.
//
// A name of a descriptor of this process (/dev/fd/N/..., /proc/self/fd/N/...)
// starts from that descriptor when it lies on a local mount (or is no file
// of any mount: a pipe, a socket), so it means here what it means to the
// process that named it.
//
// StepGuard, the helper's: it opens one step at a time (PosixFiles walks
// with walk_first) and, before a step looks anything up on a mount other
// than the one it last named, tells its listener which mount that is (its
// id and server, from a mount table read when it is needed). A mount of a
// server counted dead is never entered: the step fails with EHOSTDOWN.
#ifndef DATWATCH_PLATFORM_POSIX_SHARE_GUARD_H_
#define DATWATCH_PLATFORM_POSIX_SHARE_GUARD_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/files/posix_files.h"
#include "platform/posix/share/mount_table.h"

namespace datwatch {

// The mount id of a descriptor, by /proc/self/fdinfo; nullopt when it
// cannot be read.
std::optional<int> MountIdOf(const PosixSystemCalls& sys, int fd);

// The name under which the helper reaches what `name` names here: a name
// of one of this process's descriptors (/dev/fd/N/..., which the helper
// has not) as the path the kernel gives that descriptor (asking no file
// system); any other name as it is.
std::string NameForTheHelper(const PosixSystemCalls& sys, const std::string& name);

class LocalGuard : public OpenGuard {
 public:
  struct Options {
    const PosixSystemCalls* system_calls = &PosixSystemCalls::Host();
    // The mountinfo to read (tests give their own file).
    std::string mountinfo = "/proc/self/mountinfo";
  };
  LocalGuard();
  explicit LocalGuard(const Options& options);
  ~LocalGuard() override;
  LocalGuard(const LocalGuard&) = delete;
  LocalGuard& operator=(const LocalGuard&) = delete;

  int Open(int directory, const char* path, int flags, mode_t mode) override;

  // Whether anything can be opened here at all: openat2 works and the
  // mount table was read (after the first open).
  bool usable() const { return openat2_works_ && table_.has_value(); }

 private:
  void Start();
  void Release();
  int OpenGuarded(int directory, const char* path, int flags, mode_t mode);
  void Refresh();
  void Reread();
  void DropRoots();
  // The descriptor of a local mount's root, opened once; -1 when it is no
  // local mount or cannot be opened so that it is sure to be that mount.
  int RootOf(const MountTable::Mount& mount, int depth = 0);
  // Whether descriptor fd of this process lies on a local mount, or on no
  // mount of the table (pipe:, socket:, anon_inode:).
  bool LocalDescriptor(int fd);
  int Refuse();
  // openat2 from `start` that cannot leave its mount; what the kernel
  // refuses (EXDEV, or ENOSYS: no openat2) is refused.
  int OpenBelow(int start, const char* path, int flags, mode_t mode);

  Options options_;
  const PosixSystemCalls& sys_;
  bool openat2_works_ = false;
  int mountinfo_ = -1;
  std::optional<MountTable> table_;
  std::map<int, int> roots_;  // mount id -> its root's descriptor
  bool started_ = false;
  bool starved_ = false;  // once short of descriptors: none held
  std::string working_directory_;  // as the kernel names it; "" unknown
  bool working_local_ = false;     // its mount is local
  std::optional<int> root_mount_;  // the id of the root's mount
};

class StepGuard : public OpenGuard {
 public:
  // Told before a step looks anything up on another mount than the last
  // one told: its id and its server ("" when it cannot be told).
  using Listener = std::function<void(int mount_id, const std::string& server)>;
  StepGuard(const PosixSystemCalls& sys, Listener listener);

  int Open(int directory, const char* path, int flags, mode_t mode) override;
  // A new call: the next step tells its mount again; these servers are
  // never entered.
  void NewCall(std::set<std::string> dead_servers);
  // A call on an open file: its mount is told (fd -1: nothing).
  void EnterHandle(int fd) {
    if (fd >= 0) Enter(fd);
  }

 private:
  // Tells the mount of `fd` (AT_FDCWD: the working directory) unless told.
  // False when that mount's server is dead.
  bool Enter(int fd);
  bool EnterMount(int id);
  // The mount of a descriptor that a step starts from (AT_FDCWD: the
  // working directory's), as noted when this guard gave it.
  std::optional<int> MountOfFd(int fd);
  // Notes the mount of a descriptor this guard gives; gives it.
  int Gave(int fd, std::optional<int> mount);
  int OpenStep(int directory, const char* name, int flags, mode_t mode, int links);
  // A path a step at a time from `directory` (or the root); `links`: how
  // many symbolic links were followed on the way here.
  int Walk(int directory, const std::string& path, int flags, mode_t mode, int links);
  const MountTable::Mount* MountAt(int directory, const char* name);
  MountTable& Table();

  const PosixSystemCalls& sys_;
  Listener listener_;
  std::set<std::string> dead_;
  std::optional<MountTable> table_;
  int told_ = -1;
  std::map<int, int> mounts_of_;  // descriptor given -> its mount id
  std::optional<int> working_mount_;
  std::optional<int> root_mount_;
  std::optional<int> RootMount();
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_SHARE_GUARD_H_
