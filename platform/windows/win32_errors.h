// Translation of Win32 error codes into the DOS error codes that the file
// services return.
//
// Win32 error codes 1 to 52h are the DOS codes themselves (2 file not found,
// 3 path not found, 5 access denied, 20h sharing violation, 21h lock
// violation, 50h file exists, ...) and pass through as they are, unless a
// row of the table says otherwise. The table holds the rest: codes above 52h
// (disk full, invalid name, network failures, ...) and the codes whose
// meaning depends on the operation. A row names the kind of operation that
// failed (or kAny), the Win32 code, the code that the call returns and the
// extended code that ExtendedError() reports afterwards. A lookup takes the
// row of the exact kind first, then the kAny row, then the pass-through; any
// other code is a general failure.
//
// A row whose code is kNone marks a condition that is not an error for that
// kind of operation (a full disk on a write, the end of a pipe on a read, a
// volume without byte-range locks); the caller handles it as the row's
// comment says.
#ifndef DATWATCH_PLATFORM_WINDOWS_WIN32_ERRORS_H_
#define DATWATCH_PLATFORM_WINDOWS_WIN32_ERRORS_H_

#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace datwatch {

// The Win32 call behind a failed file service.
enum class Win32Operation : uint8_t {
  kAny,     // a row that holds for every kind below
  kOpen,    // CreateFileW of an existing file (OPEN_EXISTING)
  kCreate,  // CreateFileW with CREATE_ALWAYS or CREATE_NEW
  kRead,    // ReadFile
  kWrite,   // WriteFile
  kSeek,    // SetFilePointerEx
  kClose,   // CloseHandle
  kLock,    // LockFileEx taken for a compatibility-mode open
};

const char* Win32OperationName(Win32Operation operation);

// What a call answers for a failure.
struct Win32Failure {
  DosError code;      // returned by the call (AX with carry set)
  DosError extended;  // reported by ExtendedError() (INT 21h AX=5900h)

  bool operator==(const Win32Failure&) const = default;
};

struct Win32ErrorRow {
  Win32Operation operation;
  uint32_t error;  // GetLastError() value
  Win32Failure failure;
};

// Win32 codes up to this one are DOS codes.
inline constexpr uint32_t kLastDosErrorCode = 0x52;

// Every row, in lookup order: no two rows share operation and code.
std::span<const Win32ErrorRow> Win32ErrorTable();

// The failure for Win32 error `error` of an operation of kind `operation`
// (operation must not be kAny).
Win32Failure MapWin32Error(Win32Operation operation, uint32_t error);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_WIN32_ERRORS_H_
