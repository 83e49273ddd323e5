#include "platform/posix/share/guard.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace datwatch {
namespace {

std::string Joined(const std::vector<std::string>& components, size_t from, size_t to) {
  std::string path;
  for (size_t i = from; i < to; ++i) {
    if (!path.empty()) path += '/';
    path += components[i];
  }
  return path.empty() ? "." : path;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() < 10 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

std::string LinkText(const PosixSystemCalls& sys, int directory, const char* path) {
  char target[4096];
  const ssize_t n = sys.readlinkat(directory, path, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The name of this process's descriptor fd under /proc.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What the kernel calls the file of descriptor fd: a path, or "pipe:[...]"
// and the like; "" when it cannot be told.
std::string DescriptorTarget(const PosixSystemCalls& sys, int fd) {
  return LinkText(sys, AT_FDCWD, DescriptorPath(fd).c_str());
}

// The descriptor named by the start of a path, and how many components
// name it: /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N,
// /proc/PID/fd/N (this process's id), /dev/stdin, /dev/stdout, /dev/stderr.
std::optional<std::pair<int, size_t>> DescriptorNamed(const std::vector<std::string>& c) {
  auto number = [](const std::string& text) { return std::atoi(text.c_str()); };
  if (c.size() >= 2 && c[0] == "dev") {
    if (c[1] == "stdin") return std::make_pair(0, size_t{2});
    if (c[1] == "stdout") return std::make_pair(1, size_t{2});
    if (c[1] == "stderr") return std::make_pair(2, size_t{2});
    if (c.size() >= 3 && c[1] == "fd" && AllDigits(c[2])) return std::make_pair(number(c[2]), size_t{3});
  }
  if (c.size() >= 4 && c[0] == "proc" && c[2] == "fd" && AllDigits(c[3]) &&
      (c[1] == "self" || c[1] == "thread-self" ||
       (AllDigits(c[1]) && number(c[1]) == static_cast<int>(::getpid())))) {
    return std::make_pair(number(c[3]), size_t{4});
  }
  return std::nullopt;
}

// The mount id of the working directory ("") or the root ("/"). No sync:
// the file system is not asked (an open of "." may ask it to revalidate),
// the mount id is the kernel's.
std::optional<int> MountIdOfPlace(const char* path) {
  struct statx status {};
  const int flags = AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT | (path[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(AT_FDCWD, path, flags, STATX_MNT_ID, &status) != 0 ||
      (status.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return static_cast<int>(status.stx_mnt_id);
}

}  // namespace

std::optional<int> MountIdOf(const PosixSystemCalls& sys, int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  const int info = sys.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (info < 0) return std::nullopt;
  std::string text;
  ReadRest(sys, info, text);
  sys.close(info);
  const size_t at = text.find("mnt_id:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long id = std::strtol(text.c_str() + at + 7, &end, 10);
  if (end == text.c_str() + at + 7) return std::nullopt;
  return static_cast<int>(id);
}

std::string NameForTheHelper(const PosixSystemCalls& sys, const std::string& name) {
  if (name.empty() || (name.front() != '/' && name.front() != '\\')) return name;
  const std::vector<std::string> components = PathComponents(name);
  const auto named = DescriptorNamed(components);
  if (!named) return name;
  const std::string target = DescriptorTarget(sys, named->first);
  // Not a directory of a file system (a pipe, a file gone): as named.
  if (target.empty() || target.front() != '/' ||
      target.find(" (deleted)") != std::string::npos) {
    return name;
  }
  std::string path = target;
  for (size_t i = named->second; i < components.size(); ++i) path += "/" + components[i];
  return path;
}

// LocalGuard.

LocalGuard::LocalGuard() : LocalGuard(Options()) {}

LocalGuard::LocalGuard(const Options& options)
    : options_(options), sys_(*options.system_calls) {}

void LocalGuard::Start() {
  started_ = true;
  const int probe =
      sys_.openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, RESOLVE_NO_XDEV);
  openat2_works_ = probe >= 0 || errno == EMFILE || errno == ENFILE;
  if (probe >= 0) sys_.close(probe);
  mountinfo_ = sys_.open(options_.mountinfo.c_str(), O_RDONLY | O_CLOEXEC, 0);
  Reread();
  if (!table_) return;
  // The kernel's own record of the working directory: asks no file system.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr && cwd[0] == '/') working_directory_ = cwd;
  // The working directory and the root hold their mounts for the whole
  // run: their ids stay theirs.
  if (const std::optional<int> id = MountIdOfPlace("")) {
    const MountTable::Mount* mount = table_->Find(*id);
    working_local_ = mount != nullptr && table_->IsLocal(*mount);
  }
  root_mount_ = MountIdOfPlace("/");
}

void LocalGuard::Release() {
  DropRoots();
  if (mountinfo_ >= 0) sys_.close(mountinfo_);
  mountinfo_ = -1;
  starved_ = true;
}

LocalGuard::~LocalGuard() { Release(); }

void LocalGuard::DropRoots() {
  for (const auto& [id, fd] : roots_) sys_.close(fd);
  roots_.clear();
}

void LocalGuard::Reread() {
  DropRoots();
  table_.reset();
  if (mountinfo_ < 0) return;
  if (sys_.lseek(mountinfo_, 0, SEEK_SET) != 0) return;
  // (What was judged of the working directory and the root stays true:
  // they hold their mounts.)
  table_ = MountTable::Read(sys_, mountinfo_);
}

void LocalGuard::Refresh() {
  if (mountinfo_ < 0) return;
  // The kernel marks mountinfo when a mount comes or goes.
  pollfd changed{mountinfo_, POLLPRI, 0};
  if (sys_.poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0) Reread();
}

int LocalGuard::Refuse() {
  errno = EXDEV;
  return -1;
}

int LocalGuard::OpenBelow(int start, const char* path, int flags, mode_t mode) {
  const int fd = sys_.openat2(start, path, flags, mode, RESOLVE_NO_XDEV);
  if (fd < 0 && (errno == EXDEV || errno == ENOSYS)) return Refuse();
  return fd;
}

int LocalGuard::RootOf(const MountTable::Mount& mount, int depth) {
  if (const auto kept = roots_.find(mount.id); kept != roots_.end()) return kept->second;
  if (depth > 64 || !table_->IsLocal(mount)) return -1;
  int fd = -1;
  if (mount.components.empty()) {
    fd = sys_.openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, RESOLVE_NO_XDEV);
  } else {
    // Its mount point, reached in the local mount that holds it, then the
    // one step onto it.
    std::vector<std::string> above(mount.components.begin(), mount.components.end() - 1);
    const MountTable::Mount* holder = table_->Holding(above);
    if (holder == nullptr || holder == &mount) return -1;
    const int holder_root = RootOf(*holder, depth + 1);
    if (holder_root < 0) return -1;
    const std::string between = Joined(above, holder->components.size(), above.size());
    const int parent = sys_.openat2(holder_root, between.c_str(),
                                    O_PATH | O_DIRECTORY | O_CLOEXEC, 0, RESOLVE_NO_XDEV);
    if (parent < 0) return -1;
    fd = sys_.openat(parent, mount.components.back().c_str(),
                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    sys_.close(parent);
  }
  if (fd < 0) return -1;
  if (starved_ || MountIdOf(sys_, fd) != mount.id) {
    sys_.close(fd);
    return -1;
  }
  // Short of descriptors, none is kept.
  if (!starved_) roots_.emplace(mount.id, fd);
  return fd;
}

bool LocalGuard::LocalDescriptor(int fd) {
  const std::optional<int> id = MountIdOf(sys_, fd);
  if (!id) return false;
  if (const MountTable::Mount* mount = table_->Find(*id)) return table_->IsLocal(*mount);
  const std::string target = DescriptorTarget(sys_, fd);
  return target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0 ||
         target.rfind("anon_inode:", 0) == 0;
}

int LocalGuard::Open(int directory, const char* path, int flags, mode_t mode) {
  if (!started_) Start();
  const int fd = OpenGuarded(directory, path, flags, mode);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || starved_) return fd;
  // No descriptor free: the guard's own go, and the open is made again.
  Release();
  return OpenGuarded(directory, path, flags, mode);
}

int LocalGuard::OpenGuarded(int directory, const char* path, int flags, mode_t mode) {
  if (!usable()) return Refuse();
  // From the descriptor of a mount's root, which is not kept when short
  // of descriptors.
  auto from_root = [&](int start, const char* rest) {
    const int fd = OpenBelow(start, rest, flags, mode);
    const int error = errno;
    if (starved_ && start >= 0) sys_.close(start);
    errno = error;
    return fd;
  };
  // From a descriptor the guard gave: the table plays no part.
  if (directory != AT_FDCWD) return OpenBelow(directory, path, flags, mode);
  if (path[0] != '/' && working_local_) {
    // From the working directory, which the resolution cannot leave: the
    // mount table plays no part, so it is not looked at unless the kernel
    // refuses (a crossing, a mount that came since).
    const int fd = OpenBelow(AT_FDCWD, path, flags, mode);
    if (fd >= 0 || errno != EXDEV) return fd;
  }
  Refresh();
  if (!usable()) return Refuse();
  if (path[0] != '/' && working_directory_.empty()) return Refuse();
  std::vector<std::string> components =
      path[0] == '/' ? SlashedComponents(path) : SlashedComponents(working_directory_ + "/" + path);
  if (const auto named = DescriptorNamed(components)) {
    const auto [fd, used] = *named;
    if (!LocalDescriptor(fd)) return Refuse();
    if (used == components.size()) {
      // The descriptor's own file, opened anew: its file system is local.
      return sys_.open(DescriptorPath(fd).c_str(), flags, mode);
    }
    return OpenBelow(fd, Joined(components, used, components.size()).c_str(), flags, mode);
  }
  // The mount whose point the text reaches (up to a "." or ".."); the
  // kernel refuses the open if the name leaves it after all.
  size_t plain = 0;
  while (plain < components.size() && components[plain] != "." && components[plain] != "..") {
    ++plain;
  }
  const MountTable::Mount* mount =
      table_->Holding(std::vector<std::string>(components.begin(), components.begin() + plain));
  if (mount == nullptr || !table_->IsLocal(*mount)) return Refuse();
  const std::string rest = Joined(components, mount->components.size(), components.size());
  if (root_mount_ == mount->id) {
    // The root's mount: from the root, which needs no descriptor.
    const std::string whole = "/" + (rest == "." ? std::string() : rest);
    return from_root(AT_FDCWD, whole.c_str());
  }
  const int root = RootOf(*mount);
  if (root < 0) return errno == EMFILE || errno == ENFILE ? -1 : Refuse();
  return from_root(root, rest.c_str());
}

// StepGuard.

StepGuard::StepGuard(const PosixSystemCalls& sys, Listener listener)
    : sys_(sys), listener_(std::move(listener)) {}

void StepGuard::NewCall(std::set<std::string> dead_servers) { dead_ = std::move(dead_servers); }

MountTable& StepGuard::Table() {
  if (!table_) {
    std::optional<MountTable> own = MountTable::ReadOwn(sys_);
    table_ = own ? std::move(*own) : MountTable();
  }
  return *table_;
}

bool StepGuard::EnterMount(int id) {
  if (id == told_ && id >= 0) return true;
  const MountTable::Mount* mount = Table().Find(id);
  if (mount == nullptr) {
    // Mounted since the table was read.
    table_.reset();
    mount = Table().Find(id);
  }
  const std::string server = mount != nullptr ? Table().ServerOf(*mount) : "";
  if (!server.empty() && dead_.count(server) != 0) return false;
  listener_(id, server);
  told_ = id;
  return true;
}

std::optional<int> StepGuard::MountOfFd(int fd) {
  if (fd == AT_FDCWD) {
    if (!working_mount_) working_mount_ = MountIdOfPlace("");
    return working_mount_;
  }
  // Every directory a step starts from is a descriptor this guard gave.
  if (const auto known = mounts_of_.find(fd); known != mounts_of_.end()) return known->second;
  const std::optional<int> id = MountIdOf(sys_, fd);
  if (id) mounts_of_[fd] = *id;
  return id;
}

int StepGuard::Gave(int fd, std::optional<int> mount) {
  if (fd < 0) return fd;
  if (mount) {
    mounts_of_[fd] = *mount;
  } else {
    mounts_of_.erase(fd);
  }
  return fd;
}

std::optional<int> StepGuard::RootMount() {
  if (!root_mount_) root_mount_ = MountIdOfPlace("/");
  return root_mount_;
}

bool StepGuard::Enter(int fd) { return EnterMount(MountOfFd(fd).value_or(-1)); }

const MountTable::Mount* StepGuard::MountAt(int directory, const char* name) {
  std::string where;
  if (directory == AT_FDCWD) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) where = cwd;
  } else {
    where = DescriptorTarget(sys_, directory);
  }
  if (where.empty() || where.front() != '/') return nullptr;
  const std::vector<std::string> components = SlashedComponents(where + "/" + name);
  const MountTable::Mount* mount = Table().Holding(components);
  if (mount == nullptr || mount->components != components) {
    // No mount at this point in the table as read: one came since.
    table_.reset();
    mount = Table().Holding(components);
  }
  return mount;
}

int StepGuard::OpenStep(int directory, const char* name, int flags, mode_t mode, int links) {
  if (!Enter(directory)) {
    errno = EHOSTDOWN;
    return -1;
  }
  const int fd = sys_.openat2(directory, name, flags, mode, RESOLVE_NO_XDEV);
  if (fd >= 0 || errno != EXDEV) {
    if (fd < 0 && errno == ENOSYS) {
      return Gave(sys_.openat(directory, name, flags, mode), std::nullopt);
    }
    // On the mount of the directory it started from.
    return Gave(fd, MountOfFd(directory));
  }
  // The step leaves the mount: a link that leads off it, or a mount point.
  const int link = sys_.openat2(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0,
                                RESOLVE_NO_XDEV);
  if (link >= 0) {
    const std::string target = LinkText(sys_, link, "");
    sys_.close(link);
    if (target.empty()) {
      errno = ENOENT;
      return -1;
    }
    if (links >= 40) {
      errno = ELOOP;
      return -1;
    }
    // Followed here, one step at a time.
    return Walk(directory, target, flags, mode, links + 1);
  }
  if (errno != EXDEV) return -1;
  // A mount point: the mount it leads onto is told before the step.
  const MountTable::Mount* mount = MountAt(directory, name);
  if (!EnterMount(mount != nullptr ? mount->id : -1)) {
    errno = EHOSTDOWN;
    return -1;
  }
  const int entered = sys_.openat(directory, name, flags, mode);
  if (entered >= 0) {
    const std::optional<int> id = MountIdOf(sys_, entered);
    if (id && *id != told_ && !EnterMount(*id)) {
      sys_.close(entered);
      errno = EHOSTDOWN;
      return -1;
    }
    return Gave(entered, id);
  }
  return entered;
}

int StepGuard::Open(int directory, const char* path, int flags, mode_t mode) {
  return Walk(directory, path, flags, mode, 0);
}

int StepGuard::Walk(int directory, const std::string& path, int flags, mode_t mode, int links) {
  const std::vector<std::string> components = SlashedComponents(path);
  const bool absolute = !path.empty() && path.front() == '/';
  if (!absolute && components.size() == 1) {
    return OpenStep(directory, components.front().c_str(), flags, mode, links);
  }
  int start = directory;
  int held = -1;
  if (absolute) {
    held = Gave(sys_.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0), RootMount());
    if (held < 0) return -1;
    start = held;
  }
  int result = components.empty() ? OpenStep(start, ".", flags, mode, links) : -1;
  int at = start;
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const int next = OpenStep(at, components[i].c_str(),
                              last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC, last ? mode : 0,
                              links);
    const int error = errno;
    if (at != start) sys_.close(at);
    errno = error;
    if (next < 0) break;
    if (last) {
      result = next;
    } else {
      at = next;
    }
  }
  const int error = errno;
  if (held >= 0) sys_.close(held);
  errno = error;
  return result;
}

}  // namespace datwatch
