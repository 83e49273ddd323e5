// The DOS file services realised on POSIX files.
//
// Handles. Handle 0 is file descriptor 0 and handle 1 descriptor 1; files
// opened by name get handles from 5 up to a small limit (as the FILES=
// setting of DOS). Closing handle 0 or 1 only retires the handle; the
// process's descriptors stay open. The destructor closes every file that is
// still open.
//
// Names are byte strings. Both '\' and '/' separate directories, a leading
// separator starts at the root, empty components are skipped. When a
// component does not exist under its exact spelling, the directory is
// searched for one that differs only in ASCII case (of several, the first in
// byte order; for a directory component only directories are candidates).
// A missing directory component fails with kPathNotFound, a missing last
// component with kFileNotFound. A name with a NUL byte is never cut short:
// it fails as a name that does not exist. Drive letters have no meaning
// here: "C:" is a component like any other.
//
// Symbolic links are followed. A name that is a link to a file not there
// yet does not exist: an open fails with kFileNotFound, and Create and
// CreateNew make the link's target (as a shell's >> does), failing with
// kPathNotFound when the link leads into a directory that is not there.
//
// What a lookup costs. Each step of a path is a round trip to the server on
// a network file system, so an open costs what the system's own open costs
// when the name exists as spelt: it is opened as spelt first. Only when that
// open fails because a name is not there (ENOENT, ENOTDIR) is the name
// looked for in another case; any other failure (EIO, EACCES ...) is the
// answer at once. The search walks the path once, component by component,
// each directory held open for the next step, and reads a directory only
// where a component is not there as spelt; when every directory is there as
// spelt, only the last one is read.
//
// Calls on a share: this class runs every call in its own process. Given a
// guard (OpenGuard), every open by name (and every look at a name) goes
// through it: in the run, the guard lets the kernel refuse any resolution
// that would leave a local mount, and such a refusal (TakeRefusal) sends
// the whole call to the helper process (share/share_files.h), which runs it
// in a PosixFiles of its own. With `walk_first` (the helper's) a name is
// walked one directory at a time from the start, each directory held open
// for the next step, so that a miss costs the open of each directory once
// and one reading of the last one.
//
// Opens never wait for a device: every open is non-blocking (a FIFO opened
// for writing without a reader fails as an unknown unit). The first read of
// a FIFO opened for reading waits for its writer up to
// Options::fifo_writer_wait (then it reads as empty); it is read until its
// writer closes it, however slow the writer: a device or a FIFO opened for reading only is switched
// back to blocking I/O after the open. A directory opened as a file is
// refused as on DOS.
//
// A file that the open locked (see Sharing) and that is a regular file keeps
// its file pointer here: its seeks cost no system call but the first seek
// from its end, and its reads and writes are pread and pwrite at that
// pointer. Nobody else writes a file while it is locked.
//
// Sharing. An open in compatibility mode (share bits 0; also CreateNew) or with a deny mode takes an exclusive lock (flock) on the
// file, held until the handle is closed. A lock held by another process is
// waited for up to Options::lock_wait; then the open fails with
// kAccessDenied and ExtendedError() gives kSharingViolation. Deny-none opens
// take no lock. The lock belongs to the open, not to the process: a second
// locking open of a file that this process holds locked is refused too.
//
// File pointers are 64-bit: a file may outgrow what the 32-bit positions
// of DOS count. A seek beyond them goes there all the same and gives
// position FFFFFFFFh; reads and writes work at the real offset.
//
// A full disk (ENOSPC, EDQUOT, EFBIG) is not a write error: Write returns
// kNone with the bytes that fitted. SIGXFSZ is ignored from the construction
// of the first PosixFiles on, so that a file size limit shows as EFBIG.
//
// Device information: handles 0 and 1 are the console while they are the
// controlling terminal, and stay so after it hangs up. Handle 0 is console
// input too when it is open for writing only (as nohup leaves it): nothing
// can be read from it, so it redirects nothing.
//
// Every system call of the file services goes through a table
// (PosixSystemCalls) and every wait through a timer, both given in the
// options: a test can make any one call fail, or be interrupted, inside the
// back end, and can run the lock's bounded wait without waiting.
#ifndef DATWATCH_PLATFORM_POSIX_FILES_POSIX_FILES_H_
#define DATWATCH_PLATFORM_POSIX_FILES_POSIX_FILES_H_

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/file_op.h"
#include "platform/pc/host_files.h"
#include "platform/platform.h"
#include "platform/posix/files/errno_map.h"

namespace datwatch {

// The system calls that PosixFiles makes, one entry each with the call's
// own arguments, result and errno. Host() holds the system's calls; a test
// copies it and replaces an entry.
struct PosixSystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int directory, const char* path, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat* status);
  int (*fstatat)(int directory, const char* path, struct stat* status, int flags);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fcntl)(int fd, int command, int argument);  // F_GETFL, F_SETFL
  int (*close)(int fd);
  int (*flock)(int fd, int operation);
  // getdents64: the entries of an open directory, as struct dirent64.
  ssize_t (*getdents)(int fd, void* buffer, size_t size);
  // openat2 with RESOLVE_* bits in `resolve` (the other fields 0).
  int (*openat2)(int directory, const char* path, int flags, mode_t mode, uint64_t resolve);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  ssize_t (*readlinkat)(int directory, const char* path, char* buffer, size_t size);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
  // The helper's process and socket (share/helper.h).
  int (*socketpair)(int domain, int type, int protocol, int pair[2]);
  ssize_t (*sendmsg)(int socket, const struct msghdr* message, int flags);
  ssize_t (*recvmsg)(int socket, struct msghdr* message, int flags);
  pid_t (*fork)();
  pid_t (*waitpid)(pid_t pid, int* status, int options);

  static const PosixSystemCalls& Host();
};

// The components of a path, empty ones left out: separators '/' and '\\'
// (a name of the list), or '/' only (a name of the host).
std::vector<std::string> PathComponents(std::string_view path);
std::vector<std::string> SlashedComponents(std::string_view path);

// Ignores SIGXFSZ for the whole process, so that writing beyond the file
// size limit fails with EFBIG instead of ending the process.
void IgnoreFileSizeSignal();

// Where opens by name go when one is given: Open is openat(2), but may
// refuse with errno EXDEV (the resolution would leave what the guard
// allows; nothing beyond it was asked) or EHOSTDOWN (it would enter the
// mount of a server counted dead).
class OpenGuard {
 public:
  virtual ~OpenGuard() = default;
  virtual int Open(int directory, const char* path, int flags, mode_t mode) = 0;
};

// lock_wait is how long an open waits for another process's lock on the
// file (see Sharing above).
struct PosixFilesOptions : HostFilesOptions {
  // Whether what is read of a directory for a name in another case is kept
  // and read from again until ForgetReadings (the run forgets it at every
  // wait for the user), or read anew for each name.
  bool keep_readings = false;
  // Opens by name through this guard (nullptr: straight).
  OpenGuard* guard = nullptr;
  // A name is walked from its start one directory at a time (see above).
  bool walk_first = false;
  // How long a FIFO opened for reading waits for its writer.
  std::chrono::milliseconds fifo_writer_wait{0};
  // The system calls; they must outlive the files.
  const PosixSystemCalls* system_calls = &PosixSystemCalls::Host();
};

// What PosixFiles keeps for an open handle.
struct PosixFileSlot {
  int fd = -1;
  FileAccess access = FileAccess::kReadWrite;
  bool regular = false;  // a regular file: reads are completed in a loop
  // Locked and regular: the file pointer is kept here (see PosixFiles).
  bool own_pointer = false;
  // A FIFO opened for reading: its first read waits for a writer.
  bool await_writer = false;
  bool size_known = false;
  // What DeviceInformation gave: what a descriptor is does not change
  // while it is open, so standard input is not asked before every key.
  bool device_info_known = false;
  uint16_t device_info = 0;
  uint64_t pointer = 0;
  uint64_t size = 0;
};

class PosixFiles : public HostFiles<PosixFileSlot> {
 public:
  using Options = PosixFilesOptions;

  explicit PosixFiles(const Options& options = Options());
  ~PosixFiles() override;

  // Forgets the directory readings kept (PosixFilesOptions::keep_readings).
  void ForgetReadings();
  // The errno of the guard's refusal (EXDEV, EHOSTDOWN) since the last call
  // of this, or 0; a refused call failed with a code that means nothing.
  int TakeRefusal();
  // The descriptor behind a handle; -1 for none.
  int DescriptorOf(uint16_t handle) const;

  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override;
  // Names are bytes here: UTF-8 names are opened as the bytes they are.
  void SetNameEncoding(NameEncoding) override {}

 private:
  using Slot = PosixFileSlot;

  // Waits for the writer of a FIFO before its first read.
  void StartRead(Slot& slot) override;
  Outcome ReadOnce(Slot& slot, uint8_t* buffer, uint32_t count, uint32_t& n) override;
  Outcome WriteOnce(Slot& slot, const uint8_t* buffer, uint32_t count, uint32_t& n) override;
  // The size kept grows to the file pointer.
  void EndWrite(Slot& slot) override;
  Outcome SeekOnce(Slot& slot, SeekOrigin origin, int32_t offset, int64_t& after) override;
  Outcome CloseFile(const Slot& slot) override;
  uint16_t DeviceWord(uint16_t handle, Slot& slot) override;

  // What DeviceInformation tells of the descriptor behind handle; none
  // when it cannot be told (the failure is kept).
  std::optional<uint16_t> LearnDeviceInformation(uint16_t handle, int fd);

  // An open directory descriptor (O_PATH), closed through the table, or
  // the working directory (AT_FDCWD).
  class Directory {
   public:
    Directory() = default;
    Directory(const PosixSystemCalls& sys, int fd) : sys_(&sys), fd_(fd) {}
    ~Directory();
    Directory(Directory&& other) noexcept : sys_(other.sys_), fd_(other.fd_) {
      other.fd_ = AT_FDCWD;
    }
    Directory& operator=(Directory&& other) noexcept;
    int fd() const { return fd_; }

   private:
    const PosixSystemCalls* sys_ = nullptr;
    int fd_ = AT_FDCWD;
  };

  // How the last component of a name is looked up.
  enum class LastComponent : uint8_t {
    kLookUp,  // as spelt, then in another case
    kLeave,   // not at all: the caller opens it (see OpenHere)
    // Not at all, and the caller reads its directory next when every
    // directory is there as spelt: that directory is opened for reading
    // (one open in place of a look-up and an open for the reading).
    kLeaveToRead,
  };

  // Where a name leads: the directory of its last component, held open, and
  // that component's name in it (as found, or as spelt when it is missing or
  // left to the caller); whether it exists (exactly or in another case).
  struct Resolved {
    DosError error = DosError::kNone;
    Directory directory;
    std::string name;
    bool exists = false;
    // The name is a symbolic link to nothing (exists is false): a create
    // makes the link's target.
    bool dangling_link = false;
    bool left = false;  // LastComponent::kLeave(ToRead): not looked up
    bool directories_as_spelt = true;  // no directory in another case
    // The directory was opened for reading, at its start (kLeaveToRead).
    bool directory_readable = false;
    // The directory as reached: "/" or "." and the components as found.
    std::string key;
  };

  // An entry of a directory reading.
  struct Entry {
    std::string name;
    unsigned char type;  // d_type
  };

  // Opens by name, through the guard when there is one (a refusal noted);
  // unguarded, a `whole` name in the working directory goes to open(2).
  int OpenName(int directory, const char* path, int flags, mode_t mode,
               bool whole = false) const;
  // fstatat(2) of a name, through the guard when there is one.
  int StatName(int directory, const char* path, struct stat* status, int flags) const;
  bool IsDirectoryEntry(int directory, const std::string& name, unsigned char type) const;
  // Waits for the writer of a FIFO opened for reading (fifo_writer_wait).
  void AwaitWriter(int fd) const;
  // Reads the entries of `directory` ("." and ".." left out); false when
  // the reading failed (entries then holds what was read).
  // A `readable` directory, opened for reading and not yet read, is read
  // itself and left open; any other is opened again for the reading.
  bool ReadDirectory(int directory, std::vector<Entry>& entries, bool readable) const;
  // The entry of `directory` (reached as `key`) that equals `component` but
  // for ASCII case; of several, the first in byte order. With
  // `directories_only`, entries that are not directories are passed over.
  // One reading of the directory, or none while one is kept.
  std::optional<std::string> FindIgnoringCase(int directory, const std::string& key,
                                              const std::string& component,
                                              bool directories_only,
                                              bool readable = false) const;

  Resolved Resolve(const ByteString& name, LastComponent last) const;
  // The name as it is spelt, separators as '/', when it is opened under that
  // spelling first; nullopt for the names it answers without (empty, NUL
  // inside, separators only).
  static std::optional<std::string> ExactPath(const ByteString& name);
  // Opens `name` in `directory` with flags, refuses directories, takes the
  // lock when `lock` is set and fills a free slot. When the system's open
  // itself fails and `open_errno` is given, its errno is stored there and
  // nothing is recorded as the last error; otherwise *open_errno is 0.
  DosError OpenAt(int directory, const std::string& name, int flags,
                  int create_mode, FileAccess access, bool lock,
                  FileOp operation, uint16_t& handle,
                  int* open_errno = nullptr);
  // Open of an existing file, here.
  DosError OpenHere(const ByteString& name, int flags, FileAccess access,
                    bool lock, uint16_t& handle);
  // Takes the exclusive lock, waiting as the options say.
  DosError Lock(int fd);
  // Records the failure of an errno and returns its code.
  DosError FailErrno(FileOp operation, int error);

  Options options_;
  const PosixSystemCalls& sys_;
  // Whether handles 0 and 1 are the controlling terminal, as last told. A
  // terminal that hangs up stays what it was: a key wait on it then still
  // ends at once instead of reading standard input as a file.
  bool console_[2] = {false, false};
  mutable int refusal_ = 0;
  // Directory readings kept, by the directory as reached (Resolved::key).
  mutable std::map<std::string, std::vector<Entry>> readings_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_FILES_POSIX_FILES_H_
