#include "platform/windows/win32_errors.h"

#include <windows.h>

#include <optional>

namespace datwatch {
namespace {

using Op = FileOp;
constexpr std::optional<FileOp> kAny = kAnyOperation;
using E = DosError;

// The same code as the call's answer and as the extended error.
constexpr DosFailure Same(DosError code) { return {code, code}; }

// ERROR_DISK_QUOTA_EXCEEDED, which the MinGW headers do not name.
constexpr uint32_t kDiskQuotaExceeded = 1295;

constexpr Win32ErrorRow kTable[] = {
    // --- Rows of one kind of operation --------------------------------------
    // A name that the file system cannot hold (a wildcard, a character that
    // no file name may contain) names no file on open, and DOS answers a
    // create with such a name with "path not found".
    {Op::kOpen, ERROR_INVALID_NAME, Same(E::kFileNotFound)},
    {Op::kCreateNew, ERROR_INVALID_NAME, Same(E::kPathNotFound)},
    // No room for the new file: DOS says "cannot make", which is what the
    // error log's create must be able to tell.
    {Op::kCreateNew, ERROR_DISK_FULL, Same(E::kCannotMake)},
    {Op::kCreateNew, ERROR_HANDLE_DISK_FULL, Same(E::kCannotMake)},
    {Op::kCreateNew, kDiskQuotaExceeded, Same(E::kCannotMake)},
    // The end of the data: the end of a file, or a pipe whose writer has
    // gone. The read answers the bytes it has, possibly 0.
    {Op::kRead, ERROR_HANDLE_EOF, Same(E::kNone)},
    {Op::kRead, ERROR_BROKEN_PIPE, Same(E::kNone)},
    // The disk (or this user's share of it) is full, or the file is as large
    // as the file system allows: not an error for a write. The write stops
    // and reports the bytes that fitted, possibly 0.
    {Op::kWrite, ERROR_DISK_FULL, Same(E::kNone)},
    {Op::kWrite, ERROR_HANDLE_DISK_FULL, Same(E::kNone)},
    {Op::kWrite, kDiskQuotaExceeded, Same(E::kNone)},
    {Op::kWrite, ERROR_FILE_TOO_LARGE, Same(E::kNone)},
    // A pipe whose reader has gone cannot take the data.
    {Op::kWrite, ERROR_BROKEN_PIPE, Same(E::kWriteFault)},
    {Op::kWrite, ERROR_NO_DATA, Same(E::kWriteFault)},
    // The device failed: the medium did not take the data, or could not be
    // read.
    {Op::kWrite, ERROR_IO_DEVICE, Same(E::kWriteFault)},
    {Op::kRead, ERROR_IO_DEVICE, Same(E::kReadFault)},
    // Data that the last writes handed over did not reach the disk.
    {Op::kClose, ERROR_DISK_FULL, Same(E::kHandleDiskFull)},
    {Op::kClose, kDiskQuotaExceeded, Same(E::kHandleDiskFull)},
    // A target before the start of the file: the request itself is invalid.
    {Op::kSeek, ERROR_NEGATIVE_SEEK, Same(E::kInvalidFunction)},
    // A parameter that the system refuses: for a seek, an origin or a
    // distance that DOS would call an invalid function; for every other
    // call, data of the request that DOS would call invalid.
    {Op::kSeek, ERROR_INVALID_PARAMETER, Same(E::kInvalidFunction)},
    {kAny, ERROR_INVALID_PARAMETER, Same(E::kInvalidData)},
    // A device has no file pointer. DOS moves the pointer of a character
    // device without complaint and answers 0; the seek then succeeds with
    // position 0.
    {Op::kSeek, ERROR_SEEK_ON_DEVICE, Same(E::kNone)},
    // The file's lock is held elsewhere (after the bounded wait): DOS with
    // SHARE refuses the open with "access denied" and reports the sharing
    // violation as the extended error.
    {Op::kLock, ERROR_LOCK_VIOLATION, {E::kAccessDenied, E::kSharingViolation}},
    // This volume has no byte-range locks: DOS without SHARE has no sharing
    // either, so the open goes on without the lock.
    {Op::kLock, ERROR_NOT_SUPPORTED, Same(E::kNone)},
    {Op::kLock, ERROR_INVALID_FUNCTION, Same(E::kNone)},

    // --- Rows of every kind ---------------------------------------------------
    // Another program opened the file without sharing it: a sharing
    // conflict, reported as a refused access like DOS with SHARE.
    {kAny, ERROR_SHARING_VIOLATION, {E::kAccessDenied, E::kSharingViolation}},
    // A file whose deletion is under way refuses every new use of it, as
    // DOS refuses a file that it may not touch.
    {kAny, ERROR_DELETE_PENDING, Same(E::kAccessDenied)},
    // Memory of the system, not of the program: no memory all the same.
    {kAny, ERROR_OUTOFMEMORY, Same(E::kInsufficientMemory)},
    {kAny, ERROR_NO_SYSTEM_RESOURCES, Same(E::kInsufficientMemory)},
    // A name that cannot be followed: a malformed path, a name too long, a
    // directory name that is not one, a loop of links, a share or a server
    // path that names nothing.
    {kAny, ERROR_BAD_PATHNAME, Same(E::kPathNotFound)},
    {kAny, ERROR_FILENAME_EXCED_RANGE, Same(E::kPathNotFound)},
    {kAny, ERROR_DIRECTORY, Same(E::kPathNotFound)},
    {kAny, ERROR_CANT_RESOLVE_FILENAME, Same(E::kPathNotFound)},
    {kAny, ERROR_BAD_NETPATH, Same(E::kPathNotFound)},
    {kAny, ERROR_BAD_NET_NAME, Same(E::kPathNotFound)},
    // The name is already taken.
    {kAny, ERROR_ALREADY_EXISTS, Same(E::kFileExists)},
    // Refused by the system or by a server: no access.
    {kAny, ERROR_NETWORK_ACCESS_DENIED, Same(E::kAccessDenied)},
    {kAny, ERROR_INVALID_PASSWORD, Same(E::kAccessDenied)},
    {kAny, ERROR_NOT_AUTHENTICATED, Same(E::kAccessDenied)},
    {kAny, ERROR_LOGON_FAILURE, Same(E::kAccessDenied)},
    {kAny, ERROR_CANT_ACCESS_FILE, Same(E::kAccessDenied)},
    // A server that has gone away, does not answer or cannot be reached, a
    // connection that broke: the drive is not ready.
    {kAny, ERROR_REM_NOT_LIST, Same(E::kNotReady)},
    {kAny, ERROR_NETWORK_BUSY, Same(E::kNotReady)},
    {kAny, ERROR_DEV_NOT_EXIST, Same(E::kNotReady)},
    {kAny, ERROR_BAD_NET_RESP, Same(E::kNotReady)},
    {kAny, ERROR_UNEXP_NET_ERR, Same(E::kNotReady)},
    {kAny, ERROR_NETNAME_DELETED, Same(E::kNotReady)},
    {kAny, ERROR_SEM_TIMEOUT, Same(E::kNotReady)},
    {kAny, ERROR_NO_NET_OR_BAD_PATH, Same(E::kNotReady)},
    {kAny, ERROR_NO_NETWORK, Same(E::kNotReady)},
    {kAny, ERROR_NETWORK_UNREACHABLE, Same(E::kNotReady)},
    {kAny, ERROR_HOST_UNREACHABLE, Same(E::kNotReady)},
    {kAny, ERROR_TIMEOUT, Same(E::kNotReady)},
    // A medium of a kind that the system cannot read.
    {kAny, ERROR_UNRECOGNIZED_VOLUME, Same(E::kUnknownMedia)},
};

}  // namespace

std::span<const Win32ErrorRow> Win32ErrorTable() { return kTable; }

DosFailure MapWin32Error(FileOp operation, uint32_t error) {
  if (const std::optional<DosFailure> failure =
          LookUpHostError<uint32_t>(kTable, operation, error)) {
    return *failure;
  }
  if (error >= 1 && error <= kLastDosErrorCode) {
    return Same(static_cast<DosError>(error));
  }
  // Anything else: the system failed in a way that DOS has no word for.
  return Same(DosError::kGeneralFailure);
}

}  // namespace datwatch
