// Failures of the check application: a code, its message and the place of
// the operation that failed.
//
// A failure is a value, handed back by the step that met it (an Outcome).
// While the checks run, the error trap turns it into a miss; anywhere else
// it ends the run with the fatal error report, which shows the message and
// the location.
#ifndef DATWATCH_APP_FAILURE_H_
#define DATWATCH_APP_FAILURE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace datwatch {

// Failure codes. The code is never shown; the message is.
enum class FailureCode : int16_t {
  kIllegalFunctionCall = 5,
  kSubscriptOutOfRange = 9,
  kOutOfStringSpace = 14,
  kDeviceFault = 25,
  kFileNotFound = 53,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kInputPastEndOfFile = 62,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kAdvancedFeatureUnavailable = 73,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// The message of a code, e.g. "File not found".
std::string_view FailureMessage(FailureCode code);

// Where a failing operation was called from: the main module's code segment
// and the offset just after the call. Every operation that can fail has its
// own fixed offset.
struct FailureLocation {
  uint16_t segment;
  uint16_t offset;
};

// The call sites of every operation that can fail.
enum class Site : uint16_t {
  kListOpen,
  kListRead,
  kListClose,
  kListLine,
  kListMemory,
  kListTooLong,
  kListTooManyLines,
  kCheckPath,
  kLogOpen,
  kLogCreate,
  kLogCreateClose,
  kLogReopen,
  kLogProbe,
  kLogProbeClose,
  kLogSeekEnd,
  kLogSeekScan,
  kLogRead,
  kLogSeekAppend,
  kLogLine,
  kLogWrite,
  kLogClose,
  kKeyRead,
};

// The location of a call site.
FailureLocation LocationOf(Site site);

// A failure: its code, the call site, and its cause as the platform is told
// it (which file, what was being done, what DOS answered or which limit was
// passed).
class Failure {
 public:
  Failure(FailureCode code, Site site, const FatalCause& cause)
      : code_(code), site_(site), cause_(cause) {}

  FailureCode code() const { return code_; }
  Site site() const { return site_; }
  const FatalCause& cause() const { return cause_; }
  std::string_view message() const { return FailureMessage(code_); }
  FailureLocation location() const { return LocationOf(site_); }

 private:
  FailureCode code_;
  Site site_;
  FatalCause cause_;
};

// The cause of a failed DOS call on file.
inline FatalCause CallCause(FatalCause::Call call, std::string_view file,
                            DosError error, DosError extended) {
  return FatalCause{.kind = FatalCause::Kind::kCall, .call = call,
                    .file = file, .error = error, .extended = extended};
}

// What a step that can fail gives: nothing when it went through, or the
// failure it met.
using Outcome = std::optional<Failure>;

// The failure code for a drive condition (not ready, write-protected, unknown
// medium, write fault, unknown unit, other device failure), whatever the
// operation; nullopt for an error that is not a drive failure.
std::optional<FailureCode> DriveFailure(DosError error);

// How a refused or failed DOS call becomes a failure, by what was being done.
// extended is the extended error code of the failed call.
FailureCode ListOpenFailure(DosError error, DosError extended);
FailureCode ListReadFailure(DosError error, DosError extended);
FailureCode LogFailure(DosError error, DosError extended);

}  // namespace datwatch

#endif  // DATWATCH_APP_FAILURE_H_
