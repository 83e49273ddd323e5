// The mount table the kernel keeps for the process (/proc/self/mountinfo),
// and what it tells of each mount: whether its files are served by this
// machine's own kernel (local) or by another machine or a user process (a
// share), and which server serves it. Reading the table asks no file
// system anything, so it cannot hang on a dead server.
//
// Nothing here ever looks at a path on disk: paths are matched with mount
// points by their text alone, and only to choose where an open starts. The
// guard (guard.h) lets the kernel decide whether an open stays on a local
// mount; the table only names mounts.
//
// Local: not a network or FUSE type (IsRemoteType), and not a file system
// stacked on other directories (an overlay) unless every directory under it
// lies on a local mount of the same table. An overlay whose layers cannot
// be told, and the other stacking types, count as shares.
//
// The server of a mount (ServerOf): the host of its source for the forms
// that name one ("host:/path", "user@host:path", "//host/share"); any other
// source is its own server, told by its device number, so the bind mounts
// of one file system are one server.
#ifndef DATWATCH_PLATFORM_POSIX_SHARE_MOUNT_TABLE_H_
#define DATWATCH_PLATFORM_POSIX_SHARE_MOUNT_TABLE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/files/posix_files.h"

namespace datwatch {

// Reads an open file (a file of /proc) from its offset to its end into
// `text`; false when a read fails (`text` then holds what was read).
bool ReadRest(const PosixSystemCalls& sys, int fd, std::string& text);

class MountTable {
 public:
  struct Mount {
    int id = 0;
    int parent = 0;
    std::string device;  // "major:minor"
    std::string point;   // as listed, unescaped
    std::vector<std::string> components;  // of the point
    std::string type;
    std::string source;
    std::string options;  // the super block's
    bool local = false;   // see IsLocal; judged once, when the table is read
  };

  MountTable() = default;
  // From the text of a mountinfo file; lines that cannot be read are left
  // out.
  static MountTable Parse(std::string_view mountinfo);
  // From an open mountinfo file, what is left of it from its offset;
  // nullopt when it cannot be read or lists nothing.
  static std::optional<MountTable> Read(const PosixSystemCalls& sys, int fd);
  // From /proc/self/mountinfo; nullopt when it cannot be read.
  static std::optional<MountTable> ReadOwn(const PosixSystemCalls& sys = PosixSystemCalls::Host());

  // Whether a file system of this type (mountinfo's type field) is served
  // by another machine or by a user process: NFS, SMB, 9p, AFS and the like,
  // automount points, and every FUSE file system (fuse, fuseblk, fuse.*).
  static bool IsRemoteType(std::string_view type);
  // The server of a source of this device (see above).
  static std::string ServerOf(std::string_view source, std::string_view device);

  const Mount* Find(int id) const;
  // The mount on top at the deepest mount point that is a prefix of these
  // components (exact bytes); nullptr for none.
  const Mount* Holding(const std::vector<std::string>& components) const;
  // Whether the files of this mount are this machine's own (see above).
  bool IsLocal(const Mount& mount) const { return mount.local; }
  std::string ServerOf(const Mount& mount) const { return ServerOf(mount.source, mount.device); }
  bool empty() const { return mounts_.empty(); }

 private:
  bool Judge(const Mount& mount, int depth) const;
  std::vector<Mount> mounts_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_SHARE_MOUNT_TABLE_H_
