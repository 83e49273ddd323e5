#include "platform/posix/files/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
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

std::vector<std::string> Split(std::string_view path, bool backslash) {
  std::vector<std::string> components;
  std::string current;
  for (const char c : path) {
    if (c == '/' || (backslash && c == '\\')) {
      if (!current.empty()) components.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) components.push_back(current);
  return components;
}

// Whether an open that failed with this errno failed because a name on the
// way is not there as spelt.
bool NotThereAsSpelt(int error) { return error == ENOENT || error == ENOTDIR; }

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

// Makes a read or a write call, again while it is interrupted, and moves
// the file pointer kept by the bytes it moved (n).
template <typename Call>
std::optional<DosFailure> MoveBytes(FileOp operation, uint64_t& pointer, uint32_t& n,
                                    Call call) {
  ssize_t moved;
  do {
    moved = call();
  } while (moved < 0 && errno == EINTR);
  if (moved < 0) return MapErrno(operation, errno);
  n = static_cast<uint32_t>(moved);
  pointer += n;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> PathComponents(std::string_view path) { return Split(path, true); }
std::vector<std::string> SlashedComponents(std::string_view path) { return Split(path, false); }

const PosixSystemCalls& PosixSystemCalls::Host() {
  static const PosixSystemCalls calls = {
      .open = [](const char* path, int flags, mode_t mode) {
        return ::open(path, flags, mode);
      },
      .openat = [](int directory, const char* path, int flags, mode_t mode) {
        return ::openat(directory, path, flags, mode);
      },
      .fstat = ::fstat,
      .fstatat = ::fstatat,
      .read = ::read,
      .write = ::write,
      .lseek = ::lseek,
      .fcntl = [](int fd, int command, int argument) {
        return ::fcntl(fd, command, argument);
      },
      .close = ::close,
      .flock = ::flock,
      .getdents = [](int fd, void* buffer, size_t size) -> ssize_t {
        return ::getdents64(fd, buffer, size);
      },
      .openat2 = [](int directory, const char* path, int flags, mode_t mode,
                    uint64_t resolve) -> int {
        open_how how{};
        how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = resolve;
        return static_cast<int>(::syscall(SYS_openat2, directory, path, &how, sizeof how));
      },
      .pread = ::pread,
      .pwrite = ::pwrite,
      .readlinkat = ::readlinkat,
      .poll = ::poll,
      .socketpair = ::socketpair,
      .sendmsg = ::sendmsg,
      .recvmsg = ::recvmsg,
      .fork = ::fork,
      .waitpid = ::waitpid,
  };
  return calls;
}

void IgnoreFileSizeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

PosixFiles::PosixFiles(const Options& options)
    : HostFiles(options.max_handles), options_(options), sys_(*options.system_calls) {
  IgnoreFileSizeSignal();
  slots_.Fill(kStdIn, Slot{STDIN_FILENO, FileAccess::kReadWrite, false});
  slots_.Fill(kStdOut, Slot{STDOUT_FILENO, FileAccess::kReadWrite, false});
  for (uint16_t handle : {kStdIn, kStdOut}) {
    console_[handle] = WhichTerminal(slots_.Find(handle)->fd) == Terminal::kControlling;
  }
}

PosixFiles::~PosixFiles() {
  slots_.ForEachFile([this](uint16_t, const Slot& slot) {
    if (slot.fd >= 0) sys_.close(slot.fd);
  });
}

PosixFiles::Directory::~Directory() {
  if (fd_ >= 0) sys_->close(fd_);
}

PosixFiles::Directory& PosixFiles::Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) sys_->close(fd_);
    sys_ = other.sys_;
    fd_ = other.fd_;
    other.fd_ = AT_FDCWD;
  }
  return *this;
}

int PosixFiles::OpenName(int directory, const char* path, int flags, mode_t mode,
                         bool whole) const {
  int fd;
  do {
    if (options_.guard != nullptr) {
      fd = options_.guard->Open(directory, path, flags, mode);
    } else {
      fd = whole && directory == AT_FDCWD ? sys_.open(path, flags, mode)
                                          : sys_.openat(directory, path, flags, mode);
    }
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && options_.guard != nullptr && (errno == EXDEV || errno == EHOSTDOWN)) {
    refusal_ = errno;
  }
  return fd;
}

int PosixFiles::StatName(int directory, const char* path, struct stat* status,
                         int flags) const {
  if (options_.guard == nullptr) return sys_.fstatat(directory, path, status, flags);
  const int nofollow = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0;
  const int fd = OpenName(directory, path, O_PATH | O_CLOEXEC | nofollow, 0);
  if (fd < 0) return -1;
  const int rc = sys_.fstat(fd, status);
  const int error = errno;
  sys_.close(fd);
  errno = error;
  return rc;
}

// Whether the entry of `directory` is a directory, by the type that the
// directory reading gave, or else (a link, or a file system that gives no
// type) by a stat that follows links.
bool PosixFiles::IsDirectoryEntry(int directory, const std::string& name,
                                  unsigned char type) const {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st {};
  return StatName(directory, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

int PosixFiles::DescriptorOf(uint16_t handle) const {
  const Slot* slot = slots_.Find(handle);
  return slot == nullptr ? -1 : slot->fd;
}

int PosixFiles::TakeRefusal() {
  const int refusal = refusal_;
  refusal_ = 0;
  return refusal;
}

void PosixFiles::AwaitWriter(int fd) const {
  // A FIFO that no writer has opened yet reads as ended at once; one whose
  // writer has come shows data or a hang-up. Signals end the wait (the
  // run's handlers decide); a stopped run's time does not count much.
  int left = static_cast<int>(options_.fifo_writer_wait.count());
  while (left > 0) {
    pollfd fifo{fd, POLLIN, 0};
    const int slice = std::min(left, 200);
    const auto before = std::chrono::steady_clock::now();
    const int n = sys_.poll(&fifo, 1, slice);
    if (n != 0 && !(n < 0 && errno == EINTR)) return;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    left -= static_cast<int>(std::clamp<int64_t>(took.count(), n < 0 ? 0 : 1, 2 * slice));
  }
}

DosError PosixFiles::FailErrno(FileOp operation, int error) {
  return Fail(MapErrno(operation, error));
}

PosixFiles::Resolved PosixFiles::Resolve(const ByteString& name,
                                         LastComponent last) const {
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
  const std::vector<std::string> components = PathComponents(name);
  if (components.empty()) {  // separators only: the root directory
    result.name.assign(1, '/');
    result.exists = true;
    return result;
  }
  if (absolute) {
    const int root = OpenName(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, true);
    if (root < 0) {
      result.error = MapErrno(FileOp::kOpen, errno).code;
      return result;
    }
    result.directory = Directory(sys_, root);
  }
  result.key.assign(1, absolute ? '/' : '.');

  // The directories, each opened in the one before: as spelt, or else in
  // another case.
  bool as_spelt = true;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& component = components[i];
    // The directory of the last component, there as spelt, is read next
    // unless a reading of it is kept.
    const bool to_read =
        last == LastComponent::kLeaveToRead && as_spelt && i + 2 == components.size() &&
        !(options_.keep_readings &&
          readings_.find(result.key + "/" + component) != readings_.end());
    int fd = OpenName(result.directory.fd(), component.c_str(),
                      (to_read ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC, 0);
    result.directory_readable = to_read && fd >= 0;
    if (fd < 0) {
      if (!NotThereAsSpelt(errno)) {
        result.error = MapErrno(FileOp::kOpen, errno).code;
        return result;
      }
      const std::optional<std::string> match =
          FindIgnoringCase(result.directory.fd(), result.key, component, true);
      if (match) {
        fd = OpenName(result.directory.fd(), match->c_str(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
      }
      if (fd < 0) {
        result.error = DosError::kPathNotFound;
        return result;
      }
      as_spelt = false;
      result.key.append(1, '/').append(*match);
    } else {
      result.key.append(1, '/').append(component);
    }
    result.directory = Directory(sys_, fd);
  }

  // The last component.
  const std::string& component = components.back();
  result.name = component;
  if (last != LastComponent::kLookUp) {
    result.left = true;
    result.directories_as_spelt = as_spelt;
    return result;
  }
  struct stat st {};
  if (StatName(result.directory.fd(), component.c_str(), &st, 0) == 0) {
    result.exists = true;
    return result;
  }
  if (errno != ENOENT) {
    result.error = MapErrno(FileOp::kOpen, errno).code;
    return result;
  }
  // A symbolic link to a file that is not there (yet): the name is taken,
  // the file is not.
  auto dangling_link = [&](const std::string& entry) {
    struct stat link {};
    return StatName(result.directory.fd(), entry.c_str(), &link,
                        AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(link.st_mode);
  };
  if (dangling_link(component)) {
    result.dangling_link = true;
    return result;
  }
  if (std::optional<std::string> match =
          FindIgnoringCase(result.directory.fd(), result.key, component, false)) {
    result.name = *match;
    if (StatName(result.directory.fd(), match->c_str(), &st, 0) != 0 &&
        errno == ENOENT && dangling_link(*match)) {
      result.dangling_link = true;
    } else {
      result.exists = true;
    }
  }
  // Otherwise the directory exists and the file does not: a create makes it
  // under the caller's spelling.
  return result;
}

// One reading of the directory: its open and the reading of its entries,
// with no stat of it (a directory stream would add one, a round trip on a
// share).
bool PosixFiles::ReadDirectory(int directory, std::vector<Entry>& entries,
                               bool readable) const {
  const int fd =
      readable ? directory : OpenName(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  alignas(struct dirent64) char buffer[16384];
  bool whole = true;
  for (;;) {
    const ssize_t n = sys_.getdents(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) whole = false;  // what was read counts, and is not kept
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      const std::string name = entry->d_name;
      if (name != "." && name != "..") entries.push_back(Entry{name, entry->d_type});
      at += entry->d_reclen;
    }
  }
  if (!readable) sys_.close(fd);
  return whole;
}

std::optional<std::string> PosixFiles::FindIgnoringCase(int directory, const std::string& key,
                                                        const std::string& component,
                                                        bool directories_only,
                                                        bool readable) const {
  const std::vector<Entry>* entries = nullptr;
  std::vector<Entry> read;
  if (options_.keep_readings) {
    if (const auto kept = readings_.find(key); kept != readings_.end()) entries = &kept->second;
  }
  if (entries == nullptr) {
    const bool whole = ReadDirectory(directory, read, readable);
    if (whole && options_.keep_readings) {
      entries = &readings_.emplace(key, std::move(read)).first->second;
    } else {
      entries = &read;
    }
  }
  std::optional<std::string> best;
  for (const Entry& entry : *entries) {
    if (!EqualIgnoringCase(entry.name, component)) continue;
    if (best.has_value() && entry.name >= *best) continue;
    if (directories_only && !IsDirectoryEntry(directory, entry.name, entry.type)) continue;
    best = entry.name;
  }
  return best;
}

void PosixFiles::ForgetReadings() { readings_.clear(); }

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
  DosError result = DosError::kNone;
  const bool busy = RetryWhileBusy(
      *options_.timer, options_.lock_wait, options_.lock_retry, [&] {
        int rc;
        do {
          rc = sys_.flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return false;
        const int error = errno;
        if (error == EWOULDBLOCK) return true;
        const DosFailure failure = MapErrno(FileOp::kLock, error);
        // A file system without whole-file locks: no sharing, no lock.
        if (failure.code != DosError::kNone) result = Fail(failure);
        return false;
      });
  return busy ? FailErrno(FileOp::kLock, EWOULDBLOCK) : result;
}

DosError PosixFiles::OpenAt(int directory, const std::string& name, int flags,
                            int create_mode, FileAccess access, bool lock,
                            FileOp operation, uint16_t& handle,
                            int* open_errno) {
  if (open_errno != nullptr) *open_errno = 0;
  const std::optional<uint16_t> free_handle = slots_.FreeHandle();
  if (!free_handle) return Fail(DosError::kTooManyOpenFiles);

  // A name as it is spelt goes to open(2) as it stands, a name found on the
  // walk to openat(2) in its directory.
  const int open_flags = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const auto mode = static_cast<mode_t>(create_mode);
  const int fd = OpenName(directory, name.c_str(), open_flags, mode, true);
  if (fd < 0) {
    if (open_errno != nullptr) {
      *open_errno = errno;
      return DosError::kFileNotFound;
    }
    return FailErrno(operation, errno);
  }

  // Opened for writing it is no directory (open(2) refuses one): the lock
  // comes first, so that the size its stat gives is the size that holds
  // while the lock does, and the end is known without a seek.
  const bool read_only = (flags & O_ACCMODE) == O_RDONLY;
  const bool locked_first = lock && !read_only;
  if (locked_first) {
    if (const DosError error = Lock(fd); error != DosError::kNone) {
      sys_.close(fd);
      return error;
    }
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
  if (lock && !locked_first) {
    if (const DosError error = Lock(fd); error != DosError::kNone) {
      sys_.close(fd);
      return error;
    }
  }
  // O_NONBLOCK keeps the open from waiting; reads must wait all the same:
  // a FIFO whose writer is slower than the first read is read on until the
  // writer closes it, as a file to its end. It is cleared for a device or a
  // FIFO opened for reading only (one opened for writing as well could fill
  // and never drain); on a regular file it does nothing, so it is left.
  if (!regular && read_only) {
    const int status = sys_.fcntl(fd, F_GETFL, 0);
    if (status != -1) sys_.fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  Slot slot{fd, access, regular};
  slot.own_pointer = regular && lock;
  if (slot.own_pointer && locked_first) {
    slot.size = static_cast<uint64_t>(st.st_size);
    slot.size_known = true;
  }
  slot.await_writer = read_only && S_ISFIFO(st.st_mode);
  slots_.Fill(*free_handle, slot);
  handle = *free_handle;
  return DosError::kNone;
}

DosError PosixFiles::Open(const ByteString& name, uint8_t mode,
                          uint16_t& handle) {
  const uint8_t access_bits = mode & open_mode::kAccessMask;
  const uint8_t share_bits = mode & open_mode::kSharingMask;
  if (access_bits > open_mode::kReadWrite || share_bits > open_mode::kDenyNone) {
    return Fail(DosError::kInvalidAccess);
  }
  FileAccess access = FileAccess::kRead;
  int flags = O_RDONLY;
  if (access_bits == open_mode::kWrite) {
    access = FileAccess::kWrite;
    flags = O_WRONLY;
  } else if (access_bits == open_mode::kReadWrite) {
    access = FileAccess::kReadWrite;
    flags = O_RDWR;
  }
  // Compatibility mode and the deny modes exclude other programs; deny
  // none does not.
  const bool lock = share_bits != open_mode::kDenyNone;

  return OpenHere(name, flags, access, lock, handle);
}

DosError PosixFiles::OpenHere(const ByteString& name, int flags, FileAccess access,
                              bool lock, uint16_t& handle) {
  if (!slots_.FreeHandle()) {
    // Whether the file is there decides first, as on DOS.
    const Resolved resolved = Resolve(name, LastComponent::kLookUp);
    if (resolved.error != DosError::kNone) return Fail(resolved.error);
    if (!resolved.exists) return Fail(DosError::kFileNotFound);
    return Fail(DosError::kTooManyOpenFiles);
  }

  // The name as it is spelt, straight away (unless walked first).
  bool tried_as_spelt = false;
  if (const std::optional<std::string> exact =
          options_.walk_first ? std::nullopt : ExactPath(name)) {
    tried_as_spelt = true;
    int open_errno = 0;
    const DosError result = OpenAt(AT_FDCWD, *exact, flags, 0, access, lock,
                                   FileOp::kOpen, handle,
                                   &open_errno);
    if (open_errno == 0) return result;
    if (!NotThereAsSpelt(open_errno)) {
      return FailErrno(FileOp::kOpen, open_errno);
    }
  }

  // A name on the way is not there as spelt: the walk.
  // Every directory there as spelt, the file is not (the open above said
  // so): its directory is read.
  Resolved resolved =
      Resolve(name, tried_as_spelt ? LastComponent::kLeaveToRead : LastComponent::kLeave);
  if (resolved.error != DosError::kNone) return Fail(resolved.error);
  if (!resolved.left) {  // the root directory
    return OpenAt(resolved.directory.fd(), resolved.name, flags, 0, access,
                  lock, FileOp::kOpen, handle);
  }
  // After a directory in another case the file may be there as spelt; when
  // every directory is there as spelt, it is not (the open above said so),
  // unless nothing was opened above.
  if (!resolved.directories_as_spelt || options_.walk_first) {
    int open_errno = 0;
    const DosError result =
        OpenAt(resolved.directory.fd(), resolved.name, flags, 0, access, lock,
               FileOp::kOpen, handle, &open_errno);
    if (open_errno == 0) return result;
    if (open_errno != ENOENT) return FailErrno(FileOp::kOpen, open_errno);
  }
  const std::optional<std::string> match =
      FindIgnoringCase(resolved.directory.fd(), resolved.key, resolved.name, false,
                       resolved.directory_readable);
  if (!match) return Fail(DosError::kFileNotFound);
  return OpenAt(resolved.directory.fd(), *match, flags, 0, access, lock,
                FileOp::kOpen, handle);
}

DosError PosixFiles::CreateNew(const ByteString& name, uint16_t attributes,
                               uint16_t& handle) {
  // Volume labels and directories are not made by a file create.
  if ((attributes & 0x18) != 0) return Fail(DosError::kAccessDenied);
  const Resolved resolved = Resolve(name, LastComponent::kLookUp);
  if (resolved.error != DosError::kNone) return Fail(resolved.error);
  // Taken in another case counts as taken.
  if (resolved.exists) return Fail(DosError::kFileExists);
  const int create_mode = (attributes & 0x01) != 0 ? 0444 : 0666;
  // A new name: what was read of its directory is out of date.
  ForgetReadings();
  // A link to a file not there yet makes that file, as a shell's >> does;
  // O_EXCL would refuse any link. Made by another program in the meantime,
  // the file is opened as it is (nothing is truncated). A link into a
  // directory that is not there fails as a path not found.
  const int exclusive = resolved.dangling_link ? 0 : O_EXCL;
  return OpenAt(resolved.directory.fd(), resolved.name,
                O_CREAT | exclusive | O_RDWR, create_mode, FileAccess::kReadWrite,
                true, FileOp::kCreateNew, handle);
}

void PosixFiles::StartRead(Slot& slot) {
  if (slot.await_writer) {
    slot.await_writer = false;
    AwaitWriter(slot.fd);
  }
}

PosixFiles::Outcome PosixFiles::ReadOnce(Slot& slot, uint8_t* buffer, uint32_t count,
                                         uint32_t& n) {
  return MoveBytes(FileOp::kRead, slot.pointer, n, [&] {
    return slot.own_pointer
               ? sys_.pread(slot.fd, buffer, count, static_cast<off_t>(slot.pointer))
               : sys_.read(slot.fd, buffer, count);
  });
}

PosixFiles::Outcome PosixFiles::WriteOnce(Slot& slot, const uint8_t* buffer, uint32_t count,
                                          uint32_t& n) {
  return MoveBytes(FileOp::kWrite, slot.pointer, n, [&] {
    return slot.own_pointer
               ? sys_.pwrite(slot.fd, buffer, count, static_cast<off_t>(slot.pointer))
               : sys_.write(slot.fd, buffer, count);
  });
}

void PosixFiles::EndWrite(Slot& slot) { slot.size = std::max(slot.size, slot.pointer); }

PosixFiles::Outcome PosixFiles::SeekOnce(Slot& slot, SeekOrigin origin, int32_t offset,
                                         int64_t& after) {
  int whence = SEEK_SET;
  if (origin == SeekOrigin::kCurrent) whence = SEEK_CUR;
  if (origin == SeekOrigin::kEnd) whence = SEEK_END;
  if (slot.own_pointer && (whence != SEEK_END || slot.size_known)) {
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(slot.pointer)
                                              : static_cast<int64_t>(slot.size);
    if (base + offset < 0) return MapErrno(FileOp::kSeek, EINVAL);
    after = base + offset;
  } else {
    const off_t moved = sys_.lseek(slot.fd, offset, whence);
    if (moved < 0) return MapErrno(FileOp::kSeek, errno);
    after = moved;
    if (slot.own_pointer) {
      slot.size = static_cast<uint64_t>(after - offset);
      slot.size_known = true;
    }
  }
  slot.pointer = static_cast<uint64_t>(after);
  return std::nullopt;
}

PosixFiles::Outcome PosixFiles::CloseFile(const Slot& slot) {
  // EINTR: Linux has released the descriptor all the same; not retried.
  if (sys_.close(slot.fd) != 0 && errno != EINTR) return MapErrno(FileOp::kClose, errno);
  return std::nullopt;
}

uint16_t PosixFiles::DeviceWord(uint16_t handle, Slot& slot) {
  if (slot.device_info_known) return slot.device_info;
  const std::optional<uint16_t> word = LearnDeviceInformation(handle, slot.fd);
  if (!word) return 0;
  slot.device_info_known = true;
  slot.device_info = *word;
  return *word;
}

std::optional<uint16_t> PosixFiles::LearnDeviceInformation(uint16_t handle, int fd) {
  // A standard input that cannot be read at all (nohup puts /dev/null
  // opened for writing in place of a terminal) redirects nothing: the keys
  // come from the keyboard, as with the terminal itself.
  if (handle == kStdIn) {
    const int status = sys_.fcntl(fd, F_GETFL, 0);
    if (status != -1 && (status & O_ACCMODE) == O_WRONLY) {
      return device_info::kCharacterDevice | device_info::kConsoleInput;
    }
  }
  struct stat st {};
  if (sys_.fstat(fd, &st) != 0) {
    FailErrno(FileOp::kDeviceInformation, errno);
    return std::nullopt;
  }
  if (!S_ISCHR(st.st_mode)) return 0;  // a file, a pipe: a disk file to DOS
  uint16_t word = device_info::kCharacterDevice;
  if (handle == kStdIn || handle == kStdOut) {
    const Terminal terminal = WhichTerminal(fd);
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
