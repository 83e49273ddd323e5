// Which paths lie on a file server or a FUSE file system, from the mount
// table the kernel keeps for the process (/proc/self/mountinfo). Reading it
// asks no file system anything, so it cannot hang on a dead server; it is
// read once, at start-up, and paths are then judged by their text alone.
//
// A path is judged by the deepest mount point that is a prefix of it,
// component by component, ASCII case ignored (a name may reach a mount
// point in another case); when mount points of that depth differ in case
// only, a remote one wins. Separators are '/' and '\', "." components are
// skipped and ".." takes back the component before it; a relative path is
// taken below the working directory given. A path that reaches a share
// through a symbolic link is judged by its own text.
//
// ShareOf follows the path as the kernel's lookup would, without asking any
// share anything: it reads symbolic links (and the /proc/self links) only
// on local file systems, takes ".." after the links, as the kernel does,
// looks for a component in another ASCII case in a local directory only,
// and stops at the first component that lies on a share: the lookup of
// everything below it (a local mount inside the share included) goes
// through that share, and a path that steps onto a share counts as on it
// even when ".." leads it off again.
#ifndef DATWATCH_PLATFORM_POSIX_MOUNT_TABLE_H_
#define DATWATCH_PLATFORM_POSIX_MOUNT_TABLE_H_

#include <string>
#include <string_view>
#include <vector>

namespace datwatch {

class MountTable {
 public:
  MountTable() = default;
  // From the text of a mountinfo file; lines that cannot be read are left
  // out.
  static MountTable Parse(std::string_view mountinfo);
  // From /proc/self/mountinfo; empty (every path local) when unreadable.
  static MountTable ReadOwn();

  // Whether a file system of this type (mountinfo's type field) is served
  // by another machine or by a user process: NFS, SMB, 9p, AFS and the like,
  // automount points, and every FUSE file system (fuse, fuseblk, fuse.*).
  static bool IsRemoteType(std::string_view type);

  // Whether `path` lies on such a file system; a relative path is taken
  // below `working_directory` (absolute; empty when unknown, and then a
  // relative path counts as remote when any mount is).
  bool IsRemote(std::string_view path, std::string_view working_directory) const;
  // The share that a lookup of `path` (relative: below `working_directory`)
  // reaches: its mount point as the table lists it, or "" when the lookup
  // stays on local file systems (or ends there, at a name that is not
  // there). Asks local file systems only. A relative path below an unknown
  // working directory (empty) gives kUnknownShare.
  static constexpr const char* kUnknownShare = "?";
  std::string ShareOf(std::string_view path, std::string_view working_directory) const;
  // Whether any mount is remote.
  bool AnyRemote() const { return any_remote_; }

 private:
  struct Mount {
    std::vector<std::string> components;  // of the mount point
    bool remote;
  };
  // The mount that holds this path (exact components), the last listed of
  // the deepest; nullptr for none.
  const Mount* Holding(const std::vector<std::string>& components) const;
  std::vector<Mount> mounts_;
  bool any_remote_ = false;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_MOUNT_TABLE_H_
