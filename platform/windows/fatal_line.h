// The line on standard error that says, after a fatal report, why the run
// ended: which file, where, and the cause in the system's own words.
//
//   datwatch: DATWATCH.LOC in C:\PCB: The system cannot find the file
//   specified.
//   datwatch: DATWATCH.LOC has more than 199 lines
//
// A failed call is told with the system's message for the Win32 error that
// its DOS error is (Win32 codes 1 to 52h are the DOS codes; a full disk is
// ERROR_DISK_FULL). A character of a name below 20h, or 7Fh, is shown as
// \xHH (as platform/pc/quoting.h shows a byte).
#ifndef DATWATCH_PLATFORM_WINDOWS_FATAL_LINE_H_
#define DATWATCH_PLATFORM_WINDOWS_FATAL_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace datwatch {

// The Win32 error whose message tells what a cause's failed call means.
uint32_t Win32ErrorOfCause(const FatalCause& cause);

// The whole line, "datwatch: " to CR LF; directory is the working
// directory (empty when unknown).
std::wstring FatalLine(const FatalCause& cause, std::wstring_view directory);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_FATAL_LINE_H_
