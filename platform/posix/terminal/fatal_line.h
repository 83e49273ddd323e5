// The line on standard error that says, after a fatal report, why the run
// ended: which file, where, and the cause in this host's words.
//
//   datwatch: DATWATCH.LOC in /srv/pcb: No such file or directory
//   datwatch: DATWATCH.ERR in /srv/pcb: locked by another program
//   datwatch: DATWATCH.LOC in /mnt/pcb: no answer within 10 seconds
//   datwatch: DATWATCH.LOC has more than 199 lines
//   datwatch: line 12 of DATWATCH.LOC is longer than 32767 bytes
//
// A failed call is told with the text of the errno that its DOS error
// stands for (ErrnoOfDosError); a lock or sharing conflict, which no errno
// names, and a share that did not answer in time are told in the program's
// own words. A name or directory with a byte outside printable ASCII is
// quoted (platform/pc/quoting.h).
#ifndef DATWATCH_PLATFORM_POSIX_TERMINAL_FATAL_LINE_H_
#define DATWATCH_PLATFORM_POSIX_TERMINAL_FATAL_LINE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace datwatch {

struct FatalLineContext {
  // The working directory, where the program's files are; empty when
  // unknown.
  std::string_view directory{};
  // Set when the failed call's "not ready" is a share that did not answer
  // within this time-out.
  std::optional<std::chrono::seconds> share_timeout{};
};

// The errno whose text tells what a DOS error means on this host.
int ErrnoOfDosError(DosError error);

// The whole line, "datwatch: " to the line feed.
std::string FatalLine(const FatalCause& cause, const FatalLineContext& context);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_TERMINAL_FATAL_LINE_H_
