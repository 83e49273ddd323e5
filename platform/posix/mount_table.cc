/*
 * Turns mountinfo text into a list of mount points, split into components and marked local or
 * remote, and judges paths against that list. Parse fills the list and any_remote_; the two path
 * queries only read them, so a mount made later goes unseen. IsRemote compares text alone,
 * ignoring case, while ShareOf walks the path through the live local directories and links. That
 * is why there are two splitters: AddComponents folds ".." at once, and SplitInto keeps it for the
 * walk, where it has to be taken after the links.
 */
#include "platform/posix/mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <sstream>

namespace datwatch {
namespace {

// Bytes outside a-z, those of multi-byte characters included, pass unchanged, whatever the locale.
char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// Appends the components of path to `components`, "." skipped and ".."
// taking back the one before it.
void AddComponents(std::string_view path, std::vector<std::string>& components) {
  std::string current;
  auto take = [&] {
    if (current == "..") {
      // A ".." with nothing before it is dropped, so "/../a" gives just "a", as at the root.
      if (!components.empty()) components.pop_back();
    } else if (!current.empty() && current != ".") {
      components.push_back(current);
    }
    current.clear();
  };
  for (const char c : path) {
    if (c == '/' || c == '\\') {
      take();
    } else {
      current += c;
    }
  }
  // The last component has no separator after it, so it is taken here.
  take();
}

// The components of a path, in order, nothing taken out.
void SplitInto(std::string_view path, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(current);
  // At the front, the parts go before what is still pending and keep their own order; a link's
  // target is thus walked before the rest of the path.
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

std::string Joined(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& c : components) path += "/" + c;
  return path.empty() ? "/" : path;
}

// The entry of a (local) directory that equals `name` but for ASCII case;
// of several, the first in byte order.
std::optional<std::string> LocalEntryIgnoringCase(const std::string& directory,
                                                  const std::string& name) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (!SameIgnoringCase(entry_name, name)) continue;
    // Directory order is arbitrary; keeping the smallest name makes the choice the same on every
    // run.
    if (!best || entry_name < *best) best = entry_name;
  }
  ::closedir(dir);
  return best;
}

// mountinfo writes a space, a tab, a line feed and a backslash in a path as
// an octal escape (\040, \011, \012, \134).
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // For "\040" this gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits
    // after it is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

constexpr std::array<std::string_view, 21> kRemoteTypes = {
    "nfs",     "nfs4",    "cifs",   "smb3",     "smbfs",  "ncpfs", "9p",
    "afs",     "coda",    "ceph",   "lustre",   "glusterfs", "gfs2", "ocfs2",
    "virtiofs", "vboxsf", "davfs",  "autofs",   "beegfs", "orangefs", "gpfs",
};

}  // namespace

bool MountTable::IsRemoteType(std::string_view type) {
  // The dot matters: "fuse.sshfs" matches, but "fusectl" does not.
  if (type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.") return true;
  return std::find(kRemoteTypes.begin(), kRemoteTypes.end(), type) != kRemoteTypes.end();
}

MountTable MountTable::Parse(std::string_view mountinfo) {
  MountTable table;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    std::string word;
    bool separator = false;
    // The number of optional fields varies, so the type can be found only by looking for the "-"
    // before it.
    while (fields >> word) {
      if (word == "-") {
        separator = true;
        break;
      }
    }
    std::string type;
    if (!separator || !(fields >> type)) continue;
    Mount mount;
    // Unescaped only after the line was split into fields; done earlier, a space in the mount
    // point would break the field in two.
    AddComponents(Unescape(point), mount.components);
    mount.remote = IsRemoteType(type);
    table.any_remote_ = table.any_remote_ || mount.remote;
    table.mounts_.push_back(std::move(mount));
  }
  return table;
}

MountTable MountTable::ReadOwn() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MountTable();
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and what was read until then is still
    // parsed.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(text);
}

bool MountTable::IsRemote(std::string_view path, std::string_view working_directory) const {
  const bool absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
  // Tested before the working directory: with no remote mount, even an unknown one makes no
  // difference.
  if (!any_remote_) return false;
  if (!absolute && working_directory.empty()) return true;
  std::vector<std::string> components;
  if (!absolute) AddComponents(working_directory, components);
  AddComponents(path, components);
  size_t deepest = 0;
  bool remote = false;
  bool matched = false;
  for (const Mount& mount : mounts_) {
    const size_t depth = mount.components.size();
    if (depth > components.size()) continue;
    if (!std::equal(mount.components.begin(), mount.components.end(), components.begin(),
                    SameIgnoringCase)) {
      continue;
    }
    // The mount at "/" has depth 0, the starting value of deepest, so matched is what tells it
    // from no match yet. With "/" local and "/mnt/Share" on nfs, "/MNT/share/x" matches first at
    // depth 0, then at depth 2, and is remote.
    if (!matched || depth > deepest) {
      deepest = depth;
      remote = mount.remote;
      matched = true;
    } else if (depth == deepest) {
      remote = remote || mount.remote;
    }
  }
  return remote;
}

// Case counts here because the walk passes names as the directories spell them. The pointer leads
// into mounts_ and holds only while that vector is unchanged.
const MountTable::Mount* MountTable::Holding(const std::vector<std::string>& components) const {
  const Mount* holding = nullptr;
  for (const Mount& mount : mounts_) {
    const size_t depth = mount.components.size();
    if (depth > components.size()) continue;
    if (!std::equal(mount.components.begin(), mount.components.end(), components.begin())) {
      continue;
    }
    // The >= lets a later line win at equal depth: a file system mounted over another at the same
    // point hides the earlier one.
    if (holding == nullptr || depth >= holding->components.size()) holding = &mount;
  }
  return holding;
}

std::string MountTable::ShareOf(std::string_view path, std::string_view working_directory) const {
  if (!any_remote_) return "";
  const bool is_absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
  // Below a working directory nobody knows: nothing can be proven local.
  if (!is_absolute && working_directory.empty()) return kUnknownShare;
  std::deque<std::string> pending;
  SplitInto(path, pending, false);
  std::vector<std::string> resolved;  // local so far, every link taken
  // Put before the path, so the working directory's own links and mounts go through the same loop.
  if (!is_absolute) SplitInto(working_directory, pending, true);
  // The working directory itself may lie on a share.
  int links = 0;
  // Nothing is resolved yet, so this tests the mount at "/" alone, which the loop would never test
  // by itself.
  const Mount* root = Holding(resolved);
  if (root != nullptr && root->remote) return Joined(root->components);
  while (!pending.empty()) {
    std::string component = pending.front();
    pending.pop_front();
    if (component == ".") continue;
    if (component == "..") {
      // Links before this point are already replaced by their targets, so this is the parent of
      // the real directory.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(component);
    const Mount* mount = Holding(resolved);
    // Must stay ahead of the lstat below: returning here is what keeps the walk from asking a
    // share anything and perhaps hanging on a dead server.
    if (mount != nullptr && mount->remote) return Joined(mount->components);
    const std::string here = Joined(resolved);
    struct stat st {};
    // lstat rather than stat, which would follow a link and could end up on a share.
    if (::lstat(here.c_str(), &st) != 0) {
      if (errno != ENOENT) return "";
      // The missing name comes off first, so that the directory searched is its parent, already
      // found to be local.
      resolved.pop_back();
      const std::optional<std::string> other = LocalEntryIgnoringCase(Joined(resolved), component);
      if (!other || *other == component) return "";  // not there: the lookup ends here
      // Queued rather than resolved directly, so the new spelling passes the mount test before its
      // own lstat.
      pending.push_front(*other);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > 40) return "";  // a loop: the lookup fails here
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    if (n <= 0) return "";
    // readlink adds no terminating NUL; its return value is the only length there is.
    target.resize(static_cast<size_t>(n));
    // A relative target starts from the directory that holds the link, so the link's name is
    // removed. If "/data/in" points to "../srv" and "x" is pending, resolved is "data", pending
    // becomes "..", "srv", "x", and the walk goes on to "/srv/x".
    resolved.pop_back();
    if (target.front() == '/') resolved.clear();
    SplitInto(target, pending, true);
  }
  return "";
}

}  // namespace datwatch
