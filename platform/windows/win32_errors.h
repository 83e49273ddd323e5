// Translation of Win32 error codes into the DOS error codes that the file
// services return.
//
// Win32 error codes 1 to 52h are the DOS codes themselves (2 file not found,
// 3 path not found, 5 access denied, 20h sharing violation, 21h lock
// violation, 50h file exists, ...) and pass through as they are, unless a
// row of the table says otherwise. The table holds the rest: codes above 52h
// (disk full, invalid name, network failures, ...) and the codes whose
// meaning depends on the operation. A row names the file operation that
// failed (or kAnyOperation for every one), the Win32 code, the code that the
// call returns and the extended code that ExtendedError() reports
// afterwards. A lookup takes the row of the exact operation first, then the
// row of every operation, then the pass-through; any other code is a general
// failure.
//
// The operation is the DOS file service whose Win32 call failed: kOpen for
// CreateFileW of an existing file, kCreateNew for CreateFileW that makes
// one, kRead, kWrite, kSeek and kClose for
// ReadFile, WriteFile, SetFilePointerEx and CloseHandle, kLock for the
// LockFileEx that a compatibility-mode open takes.
//
// A row whose code is kNone marks a condition that is not an error for that
// kind of operation (a full disk on a write, the end of a pipe on a read, a
// volume without byte-range locks); the caller handles it as the row's
// comment says.
#ifndef DATWATCH_PLATFORM_WINDOWS_WIN32_ERRORS_H_
#define DATWATCH_PLATFORM_WINDOWS_WIN32_ERRORS_H_

#include <cstdint>
#include <optional>
#include <span>

#include "platform/pc/file_op.h"
#include "platform/platform.h"

namespace datwatch {

// A row: the GetLastError() value as the error.
using Win32ErrorRow = HostErrorRow<uint32_t>;

// Win32 codes up to this one are DOS codes.
inline constexpr uint32_t kLastDosErrorCode = 0x52;

// Every row, in lookup order: no two rows share operation and code.
std::span<const Win32ErrorRow> Win32ErrorTable();

// The failure for Win32 error `error` of the operation `operation`.
DosFailure MapWin32Error(FileOp operation, uint32_t error);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_WIN32_ERRORS_H_
