#include "platform/posix/files/errno_map.h"

#include <cerrno>

namespace datwatch {
namespace {

using Op = FileOp;
using E = DosError;

// The same code as the call's answer and as the extended error.
constexpr DosFailure Same(DosError code) { return {code, code}; }

constexpr ErrnoRow kTable[] = {
    // --- Rows of one kind of operation --------------------------------------
    // A missing name on open is a missing file. The name lookup tells a
    // missing directory (kPathNotFound) from a missing last component before
    // open(2) runs; this row covers what is left (a race with a deletion).
    {Op::kOpen, ENOENT, Same(E::kFileNotFound)},
    // With O_CREAT, ENOENT can only mean that a directory on the way is
    // missing: the file itself is about to be made.
    {Op::kCreateNew, ENOENT, Same(E::kPathNotFound)},
    // A name that this file system cannot hold (an invalid character on a
    // FAT volume) names no file on open, and DOS answers a create with such
    // a name with "path not found".
    {Op::kOpen, EINVAL, Same(E::kFileNotFound)},
    {Op::kCreateNew, EINVAL, Same(E::kPathNotFound)},
    // No room for a new directory entry or inode: DOS says "cannot make"
    // when the directory has no free entry, which is what the error log's
    // create must be able to tell.
    {Op::kCreateNew, ENOSPC, Same(E::kCannotMake)},
    {Op::kCreateNew, EDQUOT, Same(E::kCannotMake)},
    // Another program holds a lease or a mandatory lock on the file: a
    // sharing conflict, reported as a refused access like DOS with SHARE.
    {Op::kOpen, EAGAIN, {E::kAccessDenied, E::kSharingViolation}},
    {Op::kCreateNew, EAGAIN, {E::kAccessDenied, E::kSharingViolation}},
    // A file too large for a 32-bit offset cannot be handled by DOS calls.
    {Op::kOpen, EOVERFLOW, Same(E::kAccessDenied)},
    // Only a mandatory lock on the region makes a read or a write of a
    // regular file fail with EAGAIN; a device or a FIFO that is written as
    // well as read is left non-blocking, so that it never hangs the run, and
    // its "nothing now" is the same kind of answer: the region is not
    // available to this program now.
    {Op::kRead, EAGAIN, Same(E::kLockViolation)},
    {Op::kWrite, EAGAIN, Same(E::kLockViolation)},
    // The disk (or this process's share of it) is full: not an error for a
    // write. The write stops and reports the bytes that fitted, possibly 0.
    // EFBIG is the file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) or
    // the file system's largest file: no more room for this file either.
    {Op::kWrite, ENOSPC, Same(E::kNone)},
    {Op::kWrite, EDQUOT, Same(E::kNone)},
    {Op::kWrite, EFBIG, Same(E::kNone)},
    // The medium did not take the data.
    {Op::kWrite, EIO, Same(E::kWriteFault)},
    // A pipe whose reader has gone cannot take the data either.
    {Op::kWrite, EPIPE, Same(E::kWriteFault)},
    // The medium could not be read.
    {Op::kRead, EIO, Same(E::kReadFault)},
    // close(2) reports write-back that failed late (network file systems):
    // data that the last writes handed over did not reach the disk.
    {Op::kClose, EIO, Same(E::kWriteFault)},
    {Op::kClose, ENOSPC, Same(E::kHandleDiskFull)},
    {Op::kClose, EDQUOT, Same(E::kHandleDiskFull)},
    // A target before the start of the file: the request itself is invalid.
    {Op::kSeek, EINVAL, Same(E::kInvalidFunction)},
    {Op::kSeek, EOVERFLOW, Same(E::kSeekError)},
    // A pipe or a device has no file pointer. DOS moves the pointer of a
    // character device without complaint and answers 0; the seek then
    // succeeds with position 0.
    {Op::kSeek, ESPIPE, Same(E::kNone)},
    // The handle's lock is held elsewhere (after the bounded wait): DOS with
    // SHARE refuses the open with "access denied" and reports the sharing
    // violation as the extended error.
    {Op::kLock, EWOULDBLOCK, {E::kAccessDenied, E::kSharingViolation}},
    // This file system has no whole-file locks: DOS without SHARE has no
    // sharing either, so the open goes on without the lock.
    {Op::kLock, ENOLCK, Same(E::kNone)},
    {Op::kLock, EOPNOTSUPP, Same(E::kNone)},

    // --- Rows of every kind ---------------------------------------------------
    // A name that is not found at all.
    {kAnyOperation, ENOENT, Same(E::kFileNotFound)},
    // A directory component that is a file, a name too long for the file
    // system, a loop of symbolic links: the path cannot be followed.
    {kAnyOperation, ENOTDIR, Same(E::kPathNotFound)},
    {kAnyOperation, ENAMETOOLONG, Same(E::kPathNotFound)},
    {kAnyOperation, ELOOP, Same(E::kPathNotFound)},
    // Permissions, a read-only file opened for writing, an immutable file, a
    // directory opened as a file: DOS refuses all of them as access denied.
    {kAnyOperation, EACCES, Same(E::kAccessDenied)},
    {kAnyOperation, EPERM, Same(E::kAccessDenied)},
    {kAnyOperation, EISDIR, Same(E::kAccessDenied)},
    // A read-only file system is the write-protected disk.
    {kAnyOperation, EROFS, Same(E::kWriteProtect)},
    // No descriptor free in the process or the system: no free handle.
    {kAnyOperation, EMFILE, Same(E::kTooManyOpenFiles)},
    {kAnyOperation, ENFILE, Same(E::kTooManyOpenFiles)},
    // The name is a device that is not there (a FIFO without reader opened
    // for writing, a socket, a device without driver): an unknown unit.
    {kAnyOperation, ENXIO, Same(E::kUnknownUnit)},
    {kAnyOperation, ENODEV, Same(E::kUnknownUnit)},
    // No medium in the drive, a server that has gone away or does not
    // answer: the drive is not ready.
#ifdef ENOMEDIUM
    {kAnyOperation, ENOMEDIUM, Same(E::kNotReady)},
#endif
    {kAnyOperation, ESTALE, Same(E::kNotReady)},
    {kAnyOperation, ENOTCONN, Same(E::kNotReady)},
    {kAnyOperation, ETIMEDOUT, Same(E::kNotReady)},
#ifdef EHOSTDOWN
    {kAnyOperation, EHOSTDOWN, Same(E::kNotReady)},
#endif
    // A medium of a kind that the system cannot read.
#ifdef EMEDIUMTYPE
    {kAnyOperation, EMEDIUMTYPE, Same(E::kUnknownMedia)},
#endif
    // A running program's image opened for writing: the system reports the
    // conflict with its own sharing code, not as a refused access.
    {kAnyOperation, ETXTBSY, Same(E::kSharingViolation)},
    {kAnyOperation, ENOMEM, Same(E::kInsufficientMemory)},
    {kAnyOperation, EBADF, Same(E::kInvalidHandle)},
    // The name is already taken (O_EXCL).
    {kAnyOperation, EEXIST, Same(E::kFileExists)},
    // The drive failed without saying how (open, create, fstat, lock); the
    // read and write rows above are more precise.
    {kAnyOperation, EIO, Same(E::kGeneralFailure)},
};

}  // namespace

std::span<const ErrnoRow> ErrnoTable() { return kTable; }

DosFailure MapErrno(FileOp operation, int error) {
  // Anything else: the system failed in a way that DOS has no word for.
  return LookUpHostError<int>(kTable, operation, error)
      .value_or(Same(DosError::kGeneralFailure));
}

}  // namespace datwatch
