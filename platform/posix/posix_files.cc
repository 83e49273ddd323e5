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
#include <thread>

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

// Whether the entry of `directory` is a directory, by the type that the
// directory reading gave, or else (a link, or a file system that gives no
// type) by a stat that follows links.
bool IsDirectoryEntry(int directory, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(directory, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `directory` that equals `component` but for ASCII case; of
// several, the first in byte order. With `directories_only`, entries that
// are not directories are passed over. One reading of the directory.
std::optional<std::string> FindIgnoringCase(int directory,
                                            const std::string& component,
                                            bool directories_only) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (!EqualIgnoringCase(entry_name, component)) continue;
    if (best.has_value() && entry_name >= *best) continue;
    if (directories_only && !IsDirectoryEntry(directory, *entry)) continue;
    best = entry_name;
  }
  ::closedir(dir);
  return best;
}

// Whether an open that failed with this errno failed because a name on the
// way is not there as spelt.
bool NotThereAsSpelt(int error) { return error == ENOENT || error == ENOTDIR; }

// The service the helper process runs: the opens of a PosixFiles that runs
// every open itself.
class HelperFiles : public CheckService {
 public:
  HelperFiles() : files_(Options()) {}
  DosError Open(const ByteString& name, uint8_t mode, uint16_t& handle) override {
    return files_.Open(name, mode, handle);
  }
  DosError Close(uint16_t handle) override { return files_.Close(handle); }
  DosError ExtendedError() override { return files_.ExtendedError(); }
  int Descriptor(uint16_t handle, bool* regular) override {
    return files_.Descriptor(handle, regular);
  }

 private:
  static PosixFilesOptions Options() {
    PosixFilesOptions options;
    options.helper = PosixFilesOptions::Helper::kNever;
    return options;
  }
  PosixFiles files_;
};

std::unique_ptr<CheckService> MakeHelperFiles() { return std::make_unique<HelperFiles>(); }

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

void IgnoreFileSizeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

PosixFiles::PosixFiles() : PosixFiles(Options()) {}

PosixFiles::PosixFiles(const Options& options) : options_(options) {
  IgnoreFileSizeSignal();
  slots_.resize(std::max<size_t>(options_.max_handles, kFirstFileHandle));
  slots_[kStdIn] = Slot{true, STDIN_FILENO, Access::kReadWrite, false};
  slots_[kStdOut] = Slot{true, STDOUT_FILENO, Access::kReadWrite, false};
  for (uint16_t handle : {kStdIn, kStdOut}) {
    console_[handle] = WhichTerminal(slots_[handle].fd) == Terminal::kControlling;
  }
  if (options_.helper == Options::Helper::kForRemoteNames) {
    mounts_ = MountTable::ReadOwn();
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) working_directory_ = cwd;
  }
  if (options_.helper != Options::Helper::kNever) {
    helper_ = std::make_unique<CheckHelper>(options_.check_timeout, MakeHelperFiles);
  }
}

PosixFiles::~PosixFiles() {
  for (size_t i = kFirstFileHandle; i < slots_.size(); ++i) {
    if (slots_[i].open && slots_[i].fd >= 0) ::close(slots_[i].fd);
  }
}

int PosixFiles::Directory::AtWorkingDirectory() { return AT_FDCWD; }

PosixFiles::Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

PosixFiles::Directory& PosixFiles::Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = AtWorkingDirectory();
  }
  return *this;
}

int PosixFiles::Descriptor(uint16_t handle, bool* regular) const {
  if (handle >= slots_.size() || !slots_[handle].open || slots_[handle].checked) return -1;
  if (regular != nullptr) *regular = slots_[handle].regular;
  return slots_[handle].fd;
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

DosError PosixFiles::FailErrno(FileOperation operation, int error) {
  return Fail(MapErrno(operation, error));
}

PosixFiles::Slot* PosixFiles::FindSlot(uint16_t handle) {
  if (handle >= slots_.size() || !slots_[handle].open) return nullptr;
  return &slots_[handle];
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
  const std::vector<std::string> components = SplitComponents(name);
  if (components.empty()) {  // separators only: the root directory
    result.name.assign(1, '/');
    result.exists = true;
    return result;
  }
  if (absolute) {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      result.error = MapErrno(FileOperation::kOpen, errno).code;
      return result;
    }
    result.directory = Directory(root);
  }

  // The directories, each opened in the one before: as spelt, or else in
  // another case.
  bool as_spelt = true;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& component = components[i];
    int fd = ::openat(result.directory.fd(), component.c_str(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (!NotThereAsSpelt(errno)) {
        result.error = MapErrno(FileOperation::kOpen, errno).code;
        return result;
      }
      const std::optional<std::string> match =
          FindIgnoringCase(result.directory.fd(), component, true);
      if (match) {
        fd = ::openat(result.directory.fd(), match->c_str(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      if (fd < 0) {
        result.error = DosError::kPathNotFound;
        return result;
      }
      as_spelt = false;
    }
    result.directory = Directory(fd);
  }

  // The last component.
  const std::string& component = components.back();
  result.name = component;
  if (last == LastComponent::kLeave) {
    result.left = true;
    result.directories_as_spelt = as_spelt;
    return result;
  }
  struct stat st {};
  if (::fstatat(result.directory.fd(), component.c_str(), &st, 0) == 0) {
    result.exists = true;
    return result;
  }
  if (errno != ENOENT) {
    result.error = MapErrno(FileOperation::kOpen, errno).code;
    return result;
  }
  if (std::optional<std::string> match =
          FindIgnoringCase(result.directory.fd(), component, false)) {
    result.name = *match;
    result.exists = true;
  }
  // Otherwise the directory exists and the file does not: a create makes it
  // under the caller's spelling.
  return result;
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
  const auto deadline = std::chrono::steady_clock::now() + options_.lock_wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DosError::kNone;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      const DosFailure failure = MapErrno(FileOperation::kLock, error);
      // A file system without whole-file locks: no sharing, no lock.
      if (failure.code == DosError::kNone) return DosError::kNone;
      return Fail(failure);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return FailErrno(FileOperation::kLock, error);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(options_.lock_retry,
                                                      deadline - now));
  }
}

DosError PosixFiles::OpenAt(int directory, const std::string& name, int flags,
                            int create_mode, Access access, bool lock,
                            bool truncate, FileOperation operation,
                            uint16_t& handle, int* open_errno) {
  if (open_errno != nullptr) *open_errno = 0;
  size_t free_slot = kFirstFileHandle;
  while (free_slot < slots_.size() && slots_[free_slot].open) ++free_slot;
  if (free_slot == slots_.size()) return Fail(DosError::kTooManyOpenFiles);

  int fd;
  do {
    fd = ::openat(directory, name.c_str(),
                  flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (open_errno != nullptr) {
      *open_errno = errno;
      return DosError::kFileNotFound;
    }
    return FailErrno(operation, errno);
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return FailErrno(FileOperation::kFstat, error);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(DosError::kAccessDenied);
  }
  const bool regular = S_ISREG(st.st_mode);
  if (lock) {
    if (const DosError error = Lock(fd); error != DosError::kNone) {
      ::close(fd);
      return error;
    }
  }
  // Truncation waits for the lock: a file that another program holds is
  // not emptied under it.
  if (truncate && regular) {
    int rc;
    do {
      rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int error = errno;
      ::close(fd);
      return FailErrno(operation, error);
    }
  }
  // O_NONBLOCK does nothing to a regular file; it is cleared only where
  // the file is written, and a read-only open costs no further calls.
  if (regular && (flags & O_ACCMODE) != O_RDONLY) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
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

  if (access == Access::kRead && UsesHelper(name)) {
    return OpenInHelper(name, mode, handle);
  }
  return OpenHere(name, flags, access, lock, handle);
}

DosError PosixFiles::OpenHere(const ByteString& name, int flags, Access access,
                              bool lock, uint16_t& handle) {
  const bool slot_free =
      std::any_of(slots_.begin() + kFirstFileHandle, slots_.end(),
                  [](const Slot& slot) { return !slot.open; });
  if (!slot_free) {
    // Whether the file is there decides first, as on DOS.
    const Resolved resolved = Resolve(name, LastComponent::kLookUp);
    if (resolved.error != DosError::kNone) return Fail(resolved.error);
    if (!resolved.exists) return Fail(DosError::kFileNotFound);
    return Fail(DosError::kTooManyOpenFiles);
  }

  // The name as it is spelt, straight away.
  if (const std::optional<std::string> exact = ExactPath(name)) {
    int open_errno = 0;
    const DosError result = OpenAt(AT_FDCWD, *exact, flags, 0, access, lock,
                                   false, FileOperation::kOpen, handle,
                                   &open_errno);
    if (open_errno == 0) return result;
    if (!NotThereAsSpelt(open_errno)) {
      return FailErrno(FileOperation::kOpen, open_errno);
    }
  }

  // A name on the way is not there as spelt: the walk.
  Resolved resolved = Resolve(name, LastComponent::kLeave);
  if (resolved.error != DosError::kNone) return Fail(resolved.error);
  if (!resolved.left) {  // the root directory
    return OpenAt(resolved.directory.fd(), resolved.name, flags, 0, access,
                  lock, false, FileOperation::kOpen, handle);
  }
  // After a directory in another case the file may be there as spelt; when
  // every directory is there as spelt, it is not (the open above said so).
  if (!resolved.directories_as_spelt) {
    int open_errno = 0;
    const DosError result =
        OpenAt(resolved.directory.fd(), resolved.name, flags, 0, access, lock,
               false, FileOperation::kOpen, handle, &open_errno);
    if (open_errno == 0) return result;
    if (open_errno != ENOENT) return FailErrno(FileOperation::kOpen, open_errno);
  }
  const std::optional<std::string> match =
      FindIgnoringCase(resolved.directory.fd(), resolved.name, false);
  if (!match) return Fail(DosError::kFileNotFound);
  return OpenAt(resolved.directory.fd(), *match, flags, 0, access, lock, false,
                FileOperation::kOpen, handle);
}

bool PosixFiles::UsesHelper(const ByteString& name) const {
  switch (options_.helper) {
    case Options::Helper::kAlways: return true;
    case Options::Helper::kNever: return false;
    case Options::Helper::kForRemoteNames:
      return mounts_.IsRemote(name, working_directory_);
  }
  return false;
}

DosError PosixFiles::OpenInHelper(const ByteString& name, uint8_t mode,
                                  uint16_t& handle) {
  size_t free_slot = kFirstFileHandle;
  while (free_slot < slots_.size() && slots_[free_slot].open) ++free_slot;
  if (free_slot == slots_.size()) return Fail(DosError::kTooManyOpenFiles);
  const CheckHelper::Answer answer = helper_->Check(name, mode);
  switch (answer.outcome) {
    case CheckHelper::Outcome::kUnavailable: {
      // No helper: the open runs here, without a time-out.
      const bool lock = (mode & 0x70) != open_mode::kDenyNone;
      return OpenHere(name, O_RDONLY, Access::kRead, lock, handle);
    }
    case CheckHelper::Outcome::kTimedOut:
      return FailErrno(FileOperation::kOpen, ETIMEDOUT);
    case CheckHelper::Outcome::kHelperGone:
      return FailErrno(FileOperation::kOpen, EIO);
    case CheckHelper::Outcome::kAnswered:
      break;
  }
  if (answer.code != DosError::kNone) {
    return Fail(DosFailure{answer.code, answer.extended});
  }
  Slot& slot = slots_[free_slot];
  slot = Slot{true, -1, Access::kRead, false};
  slot.checked = true;
  slot.name = name;
  slot.mode = mode;
  handle = static_cast<uint16_t>(free_slot);
  return DosError::kNone;
}

DosError PosixFiles::TakeFromHelper(Slot& slot, FileOperation operation) {
  if (!slot.checked) return DosError::kNone;
  const CheckHelper::Answer answer = helper_->OpenAndHand(slot.name, slot.mode);
  switch (answer.outcome) {
    case CheckHelper::Outcome::kUnavailable:
    case CheckHelper::Outcome::kHelperGone:
      return FailErrno(operation, EIO);
    case CheckHelper::Outcome::kTimedOut:
      return FailErrno(operation, ETIMEDOUT);
    case CheckHelper::Outcome::kAnswered:
      break;
  }
  // Gone since it was checked.
  if (answer.code != DosError::kNone) return Fail(DosFailure{answer.code, answer.extended});
  slot.fd = answer.fd;
  slot.regular = answer.regular;
  slot.checked = false;
  slot.name.clear();
  return DosError::kNone;
}

DosError PosixFiles::Create(const ByteString& name, uint16_t attributes,
                            uint16_t& handle) {
  // Volume labels and directories are not made by a file create.
  if ((attributes & 0x18) != 0) return Fail(DosError::kAccessDenied);
  const Resolved resolved = Resolve(name, LastComponent::kLookUp);
  if (resolved.error != DosError::kNone) return Fail(resolved.error);
  const int create_mode = (attributes & 0x01) != 0 ? 0444 : 0666;
  return OpenAt(resolved.directory.fd(), resolved.name, O_CREAT | O_RDWR,
                create_mode, Access::kReadWrite, true, true,
                FileOperation::kCreate, handle);
}

DosError PosixFiles::CreateNew(const ByteString& name, uint16_t attributes,
                               uint16_t& handle) {
  if ((attributes & 0x18) != 0) return Fail(DosError::kAccessDenied);
  const Resolved resolved = Resolve(name, LastComponent::kLookUp);
  if (resolved.error != DosError::kNone) return Fail(resolved.error);
  // Taken in another case counts as taken.
  if (resolved.exists) return Fail(DosError::kFileExists);
  const int create_mode = (attributes & 0x01) != 0 ? 0444 : 0666;
  return OpenAt(resolved.directory.fd(), resolved.name,
                O_CREAT | O_EXCL | O_RDWR, create_mode, Access::kReadWrite,
                true, false, FileOperation::kCreate, handle);
}

DosError PosixFiles::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                          uint16_t& read) {
  read = 0;
  Slot* slot = FindSlot(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (slot->access == Access::kWrite) return Fail(DosError::kAccessDenied);
  if (const DosError error = TakeFromHelper(*slot, FileOperation::kRead);
      error != DosError::kNone) {
    return error;
  }
  size_t total = 0;
  while (total < count) {
    const ssize_t n = ::read(slot->fd, buffer + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (total > 0) break;  // what was read counts
      return FailErrno(FileOperation::kRead, errno);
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
    const ssize_t n = ::write(slot->fd, buffer + total, count - total);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      const DosFailure failure = MapErrno(FileOperation::kWrite, error);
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
  if (const DosError error = TakeFromHelper(*slot, FileOperation::kSeek);
      error != DosError::kNone) {
    return error;
  }
  int whence = SEEK_SET;
  switch (origin) {
    case SeekOrigin::kStart: whence = SEEK_SET; break;
    case SeekOrigin::kCurrent: whence = SEEK_CUR; break;
    case SeekOrigin::kEnd: whence = SEEK_END; break;
    default: return Fail(DosError::kInvalidFunction);
  }
  const off_t after = ::lseek(slot->fd, offset, whence);
  if (after < 0) {
    const DosFailure failure = MapErrno(FileOperation::kSeek, errno);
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
  const Slot closed = *slot;
  *slot = Slot{};
  // Checked in the helper and never used here: nothing is open.
  if (closed.checked) return DosError::kNone;
  const int fd = closed.fd;
  // Standard input and output stay open for the process.
  if (handle < kFirstFileHandle) return DosError::kNone;
  // EINTR: Linux has released the descriptor all the same; not retried.
  if (::close(fd) != 0 && errno != EINTR) {
    return FailErrno(FileOperation::kClose, errno);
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
  if (TakeFromHelper(*slot, FileOperation::kFstat) != DosError::kNone) return 0;
  struct stat st {};
  if (::fstat(slot->fd, &st) != 0) {
    FailErrno(FileOperation::kFstat, errno);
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
