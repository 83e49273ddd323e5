// Translation of POSIX errno values into the DOS error codes that the file
// services return.
//
// One table holds every translation. A row names the kind of operation that
// failed (or kAny for every kind), the errno value, the code that the call
// returns and the extended code that ExtendedError() reports afterwards.
// A lookup takes the row of the exact kind first, then the kAny row; an
// errno without a row is a general failure.
//
// A row whose code is kNone marks a condition that is not an error for that
// kind of operation (a full disk on a write, a device without a file
// pointer on a seek, a file system without whole-file locks); the caller
// handles it as the row's comment says.
#ifndef DATWATCH_PLATFORM_POSIX_ERRNO_MAP_H_
#define DATWATCH_PLATFORM_POSIX_ERRNO_MAP_H_

#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace datwatch {

// The system call behind a failed file service.
enum class FileOperation : uint8_t {
  kAny,     // a row that holds for every kind below
  kOpen,    // open(2) of an existing file, and the name lookup before it
  kCreate,  // open(2) with O_CREAT
  kRead,    // read(2)
  kWrite,   // write(2)
  kSeek,    // lseek(2)
  kClose,   // close(2)
  kLock,    // flock(2) taken for a compatibility-mode open
  kFstat,   // fstat(2) right after an open
};

const char* FileOperationName(FileOperation operation);

// What a call answers for a failure.
struct DosFailure {
  DosError code;      // returned by the call (AX with carry set)
  DosError extended;  // reported by ExtendedError() (INT 21h AX=5900h)

  bool operator==(const DosFailure&) const = default;
};

struct ErrnoRow {
  FileOperation operation;
  int error;  // errno value
  DosFailure failure;
};

// Every row, in lookup order: no two rows share operation and errno.
std::span<const ErrnoRow> ErrnoTable();

// The failure for errno `error` of an operation of kind `operation`
// (operation must not be kAny).
DosFailure MapErrno(FileOperation operation, int error);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_ERRNO_MAP_H_
