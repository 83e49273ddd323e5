/*
 * Turns the text of mountinfo into a list of mounts and answers questions about them from that
 * list alone. Parse runs in two passes: it first collects the mounts, then judges each one,
 * because an overlay's verdict depends on the mounts its layers lie on, found through Holding.
 * Whatever cannot be told for certain comes out as a share, never as local. The pointers that Find
 * and Holding return point into the table and are good only while it lives unchanged.
 */
#include "platform/posix/share/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace datwatch {
namespace {

// mountinfo writes a space, a tab, a line feed and a backslash in a path as
// an octal escape (\040, \011, \012, \134).
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie inside the field; a backslash without them is copied as it stands.
    // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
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

// Types are matched whole, so each variant needs its own entry: "nfs" does not cover "nfs4". A
// type that is neither here, nor FUSE, nor stacking counts as local.
constexpr std::array<std::string_view, 21> kRemoteTypes = {
    "nfs",     "nfs4",    "cifs",   "smb3",     "smbfs",  "ncpfs", "9p",
    "afs",     "coda",    "ceph",   "lustre",   "glusterfs", "gfs2", "ocfs2",
    "virtiofs", "vboxsf", "davfs",  "autofs",   "beegfs", "orangefs", "gpfs",
};

// File systems that serve the files of other directories; an overlay is
// judged by its layers, the others count as shares.
constexpr std::array<std::string_view, 4> kStackingTypes = {"aufs", "unionfs", "ecryptfs",
                                                           "shiftfs"};

// The directories an overlay is made of, from its super block options
// (lowerdir=A:B,upperdir=C,workdir=D; ':' and ',' in a name escaped by '\').
// nullopt when they cannot be told.
std::optional<std::vector<std::string>> OverlayLayers(std::string_view options) {
  std::vector<std::string> layers;
  std::string current;
  std::string key;
  bool in_value = false;
  bool any_lower = false;
  // Ends one path of a value. Values of other keys are dropped here, so only directories reach the
  // list; an empty path, as between the colons of "A::B", is passed over.
  auto end_layer = [&] {
    if (in_value && (key == "lowerdir" || key == "upperdir" || key == "workdir" ||
                     key == "lowerdir+" || key == "datadir+")) {
      if (!current.empty()) layers.push_back(current);
      any_lower = any_lower || key.rfind("lowerdir", 0) == 0;
    }
    current.clear();
  };
  // Runs one step past the end, with a comma made up there, so that the last option is closed like
  // the others. "rw,lowerdir=/a:/b,upperdir=/c" gives /a, /b and /c.
  for (size_t i = 0; i <= options.size(); ++i) {
    const char c = i < options.size() ? options[i] : ',';
    // The escaped character is taken as part of the name, so this test must come before those for
    // ',' and ':'.
    if (c == '\\' && i + 1 < options.size()) {
      current += options[++i];
    } else if (c == ',') {
      end_layer();
      key.clear();
      in_value = false;
    } else if (c == '=' && !in_value) {
      key = current;
      current.clear();
      in_value = true;
    } else if (c == ':' && in_value) {
      end_layer();
    } else {
      current += c;
    }
  }
  if (!any_lower) return std::nullopt;
  // A relative layer was resolved against a directory that the table does not tell, so it cannot
  // be matched with a mount point.
  for (const std::string& layer : layers) {
    if (layer.empty() || layer.front() != '/') return std::nullopt;
  }
  return layers;
}

}  // namespace


bool MountTable::IsRemoteType(std::string_view type) {
  if (type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.") return true;
  return std::find(kRemoteTypes.begin(), kRemoteTypes.end(), type) != kRemoteTypes.end();
}

std::string MountTable::ServerOf(std::string_view source, std::string_view device) {
  std::string_view host;
  if (source.substr(0, 2) == "//" || source.substr(0, 2) == "\\\\") {
    host = source.substr(2);
    host = host.substr(0, host.find_first_of("/\\"));
  } else if (!source.empty() && source.front() != '/') {
    const size_t colon = source.find(':');
    const size_t slash = source.find('/');
    // The colon must come before the first slash: "nas:/export" names a host, "a/b:c" does not.
    if (colon != std::string_view::npos && colon > 0 &&
        (slash == std::string_view::npos || colon < slash)) {
      host = source.substr(0, colon);
      if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
        host = host.substr(at + 1);
      }
      // [2001:db8::1]:/export
      if (!host.empty() && host.front() == '[') {
        const size_t close = source.find(']');
        host = close == std::string_view::npos ? std::string_view()
                                               : source.substr(source.find('[') + 1,
                                                               close - source.find('[') - 1);
      }
    }
  }
  if (!host.empty()) {
    std::string lower(host);
    // Host names do not depend on case, so "NAS" and "nas" must come out as one server. Only ASCII
    // letters change, whatever the locale.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return "host " + lower;
  }
  return "device " + std::string(device);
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
    // The number of optional fields varies from line to line, so the type can be found only by
    // looking for the "-" before it.
    while (fields >> word) {
      if (word == "-") {
        separator = true;
        break;
      }
    }
    Mount mount;
    if (!separator || !(fields >> mount.type)) continue;
    fields >> mount.source >> mount.options;
    char* end = nullptr;
    mount.id = static_cast<int>(std::strtol(id.c_str(), &end, 10));
    // Mounts are looked up by id, so a line whose id is not wholly a number is left out.
    if (end == nullptr || *end != '\0' || id.empty()) continue;
    mount.parent = static_cast<int>(std::strtol(parent.c_str(), nullptr, 10));
    mount.device = device;
    mount.point = Unescape(point);
    mount.components = SlashedComponents(mount.point);
    mount.source = Unescape(mount.source);
    mount.options = Unescape(mount.options);
    table.mounts_.push_back(std::move(mount));
  }
  // An overlay is judged by the mounts of its layers: once all are listed.
  for (Mount& mount : table.mounts_) mount.local = table.Judge(mount, 0);
  return table;
}

bool ReadRest(const PosixSystemCalls& sys, int fd, std::string& text) {
  char buffer[8192];
  for (;;) {
    // A file of /proc does not tell its length beforehand, so only a read of 0 bytes marks the
    // end.
    const ssize_t n = sys.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<MountTable> MountTable::Read(const PosixSystemCalls& sys, int fd) {
  std::string text;
  if (!ReadRest(sys, fd, text)) return std::nullopt;
  MountTable table = Parse(text);
  // With no mounts listed nothing could be matched, so an empty table is reported as a failure.
  if (table.empty()) return std::nullopt;
  return table;
}

std::optional<MountTable> MountTable::ReadOwn(const PosixSystemCalls& sys) {
  const int fd = sys.open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<MountTable> table = Read(sys, fd);
  sys.close(fd);
  return table;
}

const MountTable::Mount* MountTable::Find(int id) const {
  for (const Mount& mount : mounts_) {
    if (mount.id == id) return &mount;
  }
  return nullptr;
}

const MountTable::Mount* MountTable::Holding(const std::vector<std::string>& components) const {
  const Mount* holding = nullptr;
  for (const Mount& mount : mounts_) {
    const size_t depth = mount.components.size();
    if (depth > components.size()) continue;
    if (!std::equal(mount.components.begin(), mount.components.end(), components.begin())) {
      continue;
    }
    // Of the mounts at one point the last listed is on top.
    if (holding == nullptr || depth >= holding->components.size()) holding = &mount;
  }
  return holding;
}

bool MountTable::Judge(const Mount& mount, int depth) const {
  if (IsRemoteType(mount.type)) return false;
  if (std::find(kStackingTypes.begin(), kStackingTypes.end(), mount.type) !=
      kStackingTypes.end()) {
    return false;
  }
  if (mount.type != "overlay") return true;
  // Bounds the recursion, which overlays naming each other's directories could otherwise keep
  // going.
  if (depth > 8) return false;
  const std::optional<std::vector<std::string>> layers = OverlayLayers(mount.options);
  if (!layers) return false;
  for (const std::string& layer : *layers) {
    const Mount* under = Holding(SlashedComponents(layer));
    // A layer can seem to lie on the overlay itself: with lowerdir=/usr mounted over /usr, the
    // text leads back to the overlay. What is underneath cannot be told then, so it is a share.
    if (under == nullptr || under == &mount || !Judge(*under, depth + 1)) return false;
  }
  return true;
}

}  // namespace datwatch
