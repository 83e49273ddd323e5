#include "platform/posix/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <optional>

namespace datwatch {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

std::vector<std::string> SplitComponents(const ByteString& name) {
  std::vector<std::string> components;
  std::string current;
  for (char c : name) {
    if (IsSeparator(c)) {
      if (!current.empty()) components.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) components.push_back(current);
  return components;
}

bool IsDirectory(const PosixSystemCalls& sys, const std::string& path) {
  struct stat st {};
  return sys.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of directory `directory` (a prefix ending in '/', or empty for
// the current directory) that equals `component` but for ASCII case; of
// several, the first in byte order. With `directories_only`, entries that
// are not directories are passed over.
std::optional<std::string> FindIgnoringCase(const PosixSystemCalls& sys,
                                            const std::string& directory,
                                            const std::string& component,
                                            bool directories_only) {
  DIR* dir = sys.opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* entry = sys.readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (!EqualIgnoringCase(entry_name, component)) continue;
    if (best.has_value() && entry_name >= *best) continue;
    if (directories_only && !IsDirectory(sys, directory + entry_name)) {
      continue;
    }
    best = entry_name;
  }
  sys.closedir(dir);
  return best;
}

// Whether terminal descriptor fd is the controlling terminal of this
// process. Comparing with /dev/tty by device number does not work: stat or
// fstat of /dev/tty describes /dev/tty's own inode (5, 0), not the terminal
// behind it. TIOCGSID (tcgetsid) answers only for the caller's controlling
// terminal and fails with ENOTTY for any other terminal. A terminal that
// has hung up keeps its descriptors, but every request on them fails with
// EIO: then nothing can be told.
enum class Terminal : uint8_t { kControlling, kOther, kHungUp };

Terminal WhichTerminal(int fd) {
  if (::isatty(fd) == 0) return errno == EIO ? Terminal::kHungUp : Terminal::kOther;
  const pid_t session = ::tcgetsid(fd);
  if (session == -1 && errno == EIO) return Terminal::kHungUp;
  return session != -1 && session == ::getsid(0) ? Terminal::kControlling
                                                 : Terminal::kOther;
}

}  // namespace

const PosixSystemCalls& PosixSystemCalls::Host() {
  static const PosixSystemCalls calls = {
      .open = [](const char* path, int flags, mode_t mode) {
        return ::open(path, flags, mode);
      },
      .fstat = ::fstat,
      .stat = ::stat,
      .read = ::read,
      .write = ::write,
      .lseek = ::lseek,
      .ftruncate = ::ftruncate,
      .fcntl = [](int fd, int command, int argument) {
        return ::fcntl(fd, command, argument);
      },
      .close = ::close,
      .flock = ::flock,
      .opendir = ::opendir,
      .readdir = ::readdir,
      .closedir = ::closedir,
  };
  return calls;
}

void IgnoreFileSizeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

PosixFiles::PosixFiles() : PosixFiles(Options()) {}

PosixFiles::PosixFiles(const Options& options)
    : options_(options), sys_(*options.system_calls) {
  IgnoreFileSizeSignal();
  slots_.resize(std::max<size_t>(options_.max_handles, kFirstFileHandle));
  slots_[kStdIn] = Slot{true, STDIN_FILENO, Access::kReadWrite, false};
  slots_[kStdOut] = Slot{true, STDOUT_FILENO, Access::kReadWrite, false};
  for (uint16_t handle : {kStdIn, kStdOut}) {
    console_[handle] = WhichTerminal(slots_[handle].fd) == Terminal::kControlling;
  }
}

PosixFiles::~PosixFiles() {
  for (size_t i = kFirstFileHandle; i < slots_.size(); ++i) {
    if (slots_[i].open) sys_.close(slots_[i].fd);
  }
}

size_t PosixFiles::OpenFileCount() const {
  return static_cast<size_t>(
      std::count_if(slots_.begin() + kFirstFileHandle, slots_.end(),
                    [](const Slot& slot) { return slot.open; }));
}

DosError PosixFiles::Fail(DosFailure failure) {
  last_error_ = failure.extended;
  return failure.code;
}

DosError PosixFiles::FailErrno(FileOp operation, int error) {
  return Fail(MapErrno(operation, error));
}

PosixFiles::Slot* PosixFiles::FindSlot(uint16_t handle) {
  if (handle >= slots_.size() || !slots_[handle].open) return nullptr;
  return &slots_[handle];
}

PosixFiles::Resolved PosixFiles::Resolve(const ByteString& name) const {
  Resolved result;
  if (name.empty()) {
    result.error = DosError::kFileNotFound;
    return result;
  }
  // The system would see the name end at the NUL; DOS would too, but a
  // name cut short could reach another file. It names nothing: a NUL in a
  // directory component is a path not found, in the last one a file not
  // found.
  if (const size_t nul = name.find('\0'); nul != ByteString::npos) {
    const bool in_directory =
        std::find_if(name.begin() + static_cast<std::ptrdiff_t>(nul),
                     name.end(), IsSeparator) != name.end();
    result.error =
        in_directory ? DosError::kPathNotFound : DosError::kFileNotFound;
    return result;
  }

  const bool absolute = IsSeparator(name.front());
  const std::vector<std::string> components = SplitComponents(name);
  std::string prefix = absolute ? "/" : "";
  if (components.empty()) {  // separators only: the root directory
    result.path.assign(1, '/');
    result.exists = true;
    return result;
  }

  // The name as it is spelt, when it exists.
  std::string exact = prefix;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) exact += '/';
    exact += components[i];
  }
  struct stat st {};
  if (sys_.stat(exact.c_str(), &st) == 0) {
    result.path = exact;
    result.exists = true;
    return result;
  }

  // Component by component, each under its exact spelling first, then in
  // another case.
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const std::string& component = components[i];
    std::string candidate = prefix + component;
    bool found = false;
    if (sys_.stat(candidate.c_str(), &st) == 0) {
      found = last || S_ISDIR(st.st_mode);
    } else if (errno != ENOENT) {
      result.error = MapErrno(FileOp::kOpen, errno).code;
      return result;
    }
    if (!found) {
      if (std::optional<std::string> match =
              FindIgnoringCase(sys_, prefix, component, !last)) {
        candidate = prefix + *match;
        found = true;
      }
    }
    if (!found) {
      if (!last) {
        result.error = DosError::kPathNotFound;
        return result;
      }
      // The directory exists, the file does not: a create makes it under
      // the caller's spelling.
      result.path = candidate;
      result.exists = false;
      return result;
    }
    if (last) {
      result.path = candidate;
      result.exists = true;
      return result;
    }
    prefix = candidate + "/";
  }
  return result;  // not reached: the last component returns above
}

std::optional<std::string> PosixFiles::ExactPath(const ByteString& name) {
  if (name.empty() || name.find('\0') != ByteString::npos) return std::nullopt;
  std::string exact;
  exact.reserve(name.size() + 1);
  if (IsSeparator(name.front())) exact += '/';
  bool component = false;
  for (const char c : name) {
    if (IsSeparator(c)) {
      component = false;
      continue;
    }
    if (!component && !exact.empty() && exact.back() != '/') exact += '/';
    component = true;
    exact += c;
  }
  if (exact.empty() || exact == "/") return std::nullopt;
  return exact;
}

DosError PosixFiles::Lock(int fd) {
  using Duration = PcTimer::Duration;
  PcTimer& timer = *options_.timer;
  const Duration deadline = timer.Now() + options_.lock_wait;
  for (;;) {
    if (sys_.flock(fd, LOCK_EX | LOCK_NB) == 0) return DosError::kNone;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      const DosFailure failure = MapErrno(FileOp::kLock, error);
      // A file system without whole-file locks: no sharing, no lock.
      if (failure.code == DosError::kNone) return DosError::kNone;
      return Fail(failure);
    }
    const Duration now = timer.Now();
    if (now >= deadline) return FailErrno(FileOp::kLock, error);
    timer.Wait(std::min<Duration>(
        std::chrono::duration_cast<Duration>(options_.lock_retry),
        deadline - now));
  }
}

DosError PosixFiles::OpenPath(const std::string& path, int flags,
                              int create_mode, Access access, bool lock,
                              bool truncate, FileOp operation,
                              uint16_t& handle) {
  return OpenPath(path, flags, create_mode, access, lock, truncate, operation,
                  handle, nullptr);
}

DosError PosixFiles::OpenPath(const std::string& path, int flags,
                              int create_mode, Access access, bool lock,
                              bool truncate, FileOp operation,
                              uint16_t& handle, bool* open_failed) {
  if (open_failed != nullptr) *open_failed = false;
  size_t free_slot = kFirstFileHandle;
  while (free_slot < slots_.size() && slots_[free_slot].open) ++free_slot;
  if (free_slot == slots_.size()) return Fail(DosError::kTooManyOpenFiles);

  int fd;
  do {
    fd = sys_.open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                   static_cast<mode_t>(create_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (open_failed != nullptr) {
      *open_failed = true;
      return DosError::kFileNotFound;
    }
    return FailErrno(operation, errno);
  }

  struct stat st {};
  if (sys_.fstat(fd, &st) != 0) {
    const int error = errno;
    sys_.close(fd);
    return FailErrno(operation, error);
  }
  if (S_ISDIR(st.st_mode)) {
    sys_.close(fd);
    return Fail(DosError::kAccessDenied);
  }
  const bool regular = S_ISREG(st.st_mode);
  if (lock) {
    if (const DosError error = Lock(fd); error != DosError::kNone) {
      sys_.close(fd);
      return error;
    }
  }
  // Truncation waits for the lock: a file that another program holds is
  // not emptied under it.
  if (truncate && regular) {
    int rc;
    do {
      rc = sys_.ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int error = errno;
      sys_.close(fd);
      return FailErrno(operation, error);
    }
  }
  // O_NONBLOCK does nothing to a regular file; it is cleared only where
  // the file is written, and a read-only open costs no further calls.
  if (regular && (flags & O_ACCMODE) != O_RDONLY) {
    const int status = sys_.fcntl(fd, F_GETFL, 0);
    if (status != -1) sys_.fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  slots_[free_slot] = Slot{true, fd, access, regular};
  handle = static_cast<uint16_t>(free_slot);
  return DosError::kNone;
}

DosError PosixFiles::Open(const ByteString& name, uint8_t mode,
                          uint16_t& handle) {
  const uint8_t access_bits = mode & 0x07;
  const uint8_t share_bits = mode & 0x70;
  if (access_bits > open_mode::kReadWrite || share_bits > open_mode::kDenyNone) {
    return Fail(DosError::kInvalidAccess);
  }
  Access access = Access::kRead;
  int flags = O_RDONLY;
  if (access_bits == open_mode::kWrite) {
    access = Access::kWrite;
    flags = O_WRONLY;
  } else if (access_bits == open_mode::kReadWrite) {
    access = Access::kReadWrite;
    flags = O_RDWR;
  }
  // Compatibility mode and the deny modes exclude other programs; deny
  // none does not.
  const bool lock = share_bits != open_mode::kDenyNone;

  // A name that exists as it is spelt is what the lookup below would find
  // first: it is opened straight away, without looking it up. Only when
  // that open fails does the lookup run (in another case, or to tell why).
  const bool slot_free =
      std::any_of(slots_.begin() + kFirstFileHandle, slots_.end(),
                  [](const Slot& slot) { return !slot.open; });
  if (slot_free) {
    if (const std::optional<std::string> exact = ExactPath(name)) {
      bool open_failed = false;
      const DosError result =
          OpenPath(*exact, flags, 0, access, lock, false, FileOp::kOpen,
                   handle, &open_failed);
      if (!open_failed) return result;
    }
  }

  const Resolved resolved = Resolve(name);
  if (resolved.error != DosError::kNone) return Fail(resolved.error);
  if (!resolved.exists) return Fail(DosError::kFileNotFound);
  return OpenPath(resolved.path, flags, 0, access, lock, false,
                  FileOp::kOpen, handle);
}

DosError PosixFiles::Create(const ByteString& name, uint16_t attributes,
                            uint16_t& handle) {
  // Volume labels and directories are not made by a file create.
  if ((attributes & 0x18) != 0) return Fail(DosError::kAccessDenied);
  const Resolved resolved = Resolve(name);
  if (resolved.error != DosError::kNone) return Fail(resolved.error);
  const int create_mode = (attributes & 0x01) != 0 ? 0444 : 0666;
  return OpenPath(resolved.path, O_CREAT | O_RDWR, create_mode,
                  Access::kReadWrite, true, true, FileOp::kCreate,
                  handle);
}

DosError PosixFiles::CreateNew(const ByteString& name, uint16_t attributes,
                               uint16_t& handle) {
  if ((attributes & 0x18) != 0) return Fail(DosError::kAccessDenied);
  const Resolved resolved = Resolve(name);
  if (resolved.error != DosError::kNone) return Fail(resolved.error);
  // Taken in another case counts as taken.
  if (resolved.exists) return Fail(DosError::kFileExists);
  const int create_mode = (attributes & 0x01) != 0 ? 0444 : 0666;
  return OpenPath(resolved.path, O_CREAT | O_EXCL | O_RDWR, create_mode,
                  Access::kReadWrite, true, false, FileOp::kCreate,
                  handle);
}

DosError PosixFiles::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                          uint16_t& read) {
  read = 0;
  Slot* slot = FindSlot(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (slot->access == Access::kWrite) return Fail(DosError::kAccessDenied);
  size_t total = 0;
  while (total < count) {
    const ssize_t n = sys_.read(slot->fd, buffer + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (total > 0) break;  // what was read counts
      return FailErrno(FileOp::kRead, errno);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    // A device or a pipe gives what it has; only a file is read to the
    // count.
    if (!slot->regular) break;
  }
  read = static_cast<uint16_t>(total);
  return DosError::kNone;
}

DosError PosixFiles::Write(uint16_t handle, const uint8_t* buffer,
                           uint16_t count, uint16_t& written) {
  written = 0;
  Slot* slot = FindSlot(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (slot->access == Access::kRead) return Fail(DosError::kAccessDenied);
  size_t total = 0;
  while (total < count) {
    const ssize_t n = sys_.write(slot->fd, buffer + total, count - total);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      const DosFailure failure = MapErrno(FileOp::kWrite, error);
      // A full disk, or a failure after part of the data went out: the
      // bytes that went out are the answer.
      if (failure.code == DosError::kNone || total > 0) break;
      return Fail(failure);
    }
    if (n == 0) break;  // no progress: nothing more fits
    total += static_cast<size_t>(n);
  }
  written = static_cast<uint16_t>(total);
  return DosError::kNone;
}

DosError PosixFiles::Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                          uint32_t& position) {
  position = 0;
  Slot* slot = FindSlot(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  int whence = SEEK_SET;
  switch (origin) {
    case SeekOrigin::kStart: whence = SEEK_SET; break;
    case SeekOrigin::kCurrent: whence = SEEK_CUR; break;
    case SeekOrigin::kEnd: whence = SEEK_END; break;
    default: return Fail(DosError::kInvalidFunction);
  }
  const off_t after = sys_.lseek(slot->fd, offset, whence);
  if (after < 0) {
    const DosFailure failure = MapErrno(FileOp::kSeek, errno);
    if (failure.code == DosError::kNone) return DosError::kNone;  // device
    return Fail(failure);
  }
  // A file here may outgrow what 32 bits count: the pointer goes there all
  // the same, and the position given is the largest that 32 bits hold.
  position = static_cast<uint32_t>(std::min<uint64_t>(
      static_cast<uint64_t>(after), std::numeric_limits<uint32_t>::max()));
  return DosError::kNone;
}

DosError PosixFiles::Close(uint16_t handle) {
  Slot* slot = FindSlot(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  const int fd = slot->fd;
  *slot = Slot{};
  // Standard input and output stay open for the process.
  if (handle < kFirstFileHandle) return DosError::kNone;
  // EINTR: Linux has released the descriptor all the same; not retried.
  if (sys_.close(fd) != 0 && errno != EINTR) {
    return FailErrno(FileOp::kClose, errno);
  }
  return DosError::kNone;
}

DosError PosixFiles::ExtendedError() { return last_error_; }

uint16_t PosixFiles::DeviceInformation(uint16_t handle) {
  Slot* slot = FindSlot(handle);
  if (slot == nullptr) {
    Fail(DosError::kInvalidHandle);
    return 0;
  }
  struct stat st {};
  if (sys_.fstat(slot->fd, &st) != 0) {
    FailErrno(FileOp::kDeviceInformation, errno);
    return 0;
  }
  if (!S_ISCHR(st.st_mode)) return 0;  // a file, a pipe: a disk file to DOS
  uint16_t word = device_info::kCharacterDevice;
  if (handle == kStdIn || handle == kStdOut) {
    const Terminal terminal = WhichTerminal(slot->fd);
    if (terminal != Terminal::kHungUp) {
      console_[handle] = terminal == Terminal::kControlling;
    }
    if (console_[handle]) {
      word |= handle == kStdIn ? device_info::kConsoleInput
                               : device_info::kConsoleOutput;
    }
  }
  return word;
}

}  // namespace datwatch
