#include "platform/posix/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>

namespace datwatch {
namespace {

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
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
  take();
}

// mountinfo writes a space, a tab, a line feed and a backslash in a path as
// an octal escape (\040, \011, \012, \134).
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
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
    while (fields >> word) {
      if (word == "-") {
        separator = true;
        break;
      }
    }
    std::string type;
    if (!separator || !(fields >> type)) continue;
    Mount mount;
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
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(text);
}

bool MountTable::IsRemote(std::string_view path, std::string_view working_directory) const {
  const bool absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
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

}  // namespace datwatch
