// Translation of POSIX errno values into the DOS error codes that the file
// services return.
//
// One table holds every translation. A row names the file operation that
// failed (or kAnyOperation for every one), the errno value, the code that
// the call returns and the extended code that ExtendedError() reports
// afterwards. A lookup takes the row of the exact operation first, then the
// row of every operation; an errno without a row is a general failure.
//
// The operation is the DOS file service whose system call failed: kOpen
// for open(2) of an existing file and the name lookup before it,
// kCreateNew for open(2) with O_CREAT, each also for the fstat(2) that
// completes it; kRead, kWrite, kSeek and
// kClose for read(2), write(2), lseek(2) and close(2); kLock for the
// flock(2) that a sharing mode takes; kDeviceInformation for its fstat(2).
//
// A row whose code is kNone marks a condition that is not an error for that
// kind of operation (a full disk on a write, a device without a file
// pointer on a seek, a file system without whole-file locks); the caller
// handles it as the row's comment says.
#ifndef DATWATCH_PLATFORM_POSIX_FILES_ERRNO_MAP_H_
#define DATWATCH_PLATFORM_POSIX_FILES_ERRNO_MAP_H_

#include <cstdint>
#include <optional>
#include <span>

#include "platform/pc/file_op.h"
#include "platform/platform.h"

namespace datwatch {

// A row: the errno value as the error.
using ErrnoRow = HostErrorRow<int>;

// Every row, in lookup order: no two rows share operation and errno.
std::span<const ErrnoRow> ErrnoTable();

// The failure for errno `error` of the operation `operation`.
DosFailure MapErrno(FileOp operation, int error);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_FILES_ERRNO_MAP_H_
