/*
 * Turns DOS errors into the program's failure codes, and those codes into the message and address
 * that the fatal report prints. The three mappings for list opening, list reading and the log
 * share DriveFailure for conditions of the drive itself, then choose by what was being done. Their
 * result is stored in a Failure, whose message() and location() come back here for the text and
 * the address. Nothing here keeps state, so calls may come in any order.
 */
#include "app/failure.h"

#include <array>

namespace datwatch {

namespace {

struct MessageRow {
  FailureCode code;
  std::string_view message;
};

// The size is written out, so a new code needs both a row and a larger count. With too few rows
// the rest would be zero-filled, with empty messages. The texts are literals, so a returned view
// stays valid for the whole run.
constexpr std::array<MessageRow, 16> kMessages = {{
    {FailureCode::kIllegalFunctionCall, "Illegal function call"},
    {FailureCode::kSubscriptOutOfRange, "Subscript out of range"},
    {FailureCode::kOutOfStringSpace, "Out of string space"},
    {FailureCode::kDeviceFault, "Device fault"},
    {FailureCode::kFileNotFound, "File not found"},
    {FailureCode::kDeviceIoError, "Device I/O error"},
    {FailureCode::kDiskFull, "Disk full"},
    {FailureCode::kInputPastEndOfFile, "Input past end of file"},
    {FailureCode::kTooManyFiles, "Too many files"},
    {FailureCode::kDeviceUnavailable, "Device unavailable"},
    {FailureCode::kPermissionDenied, "Permission denied"},
    {FailureCode::kDiskNotReady, "Disk not ready"},
    {FailureCode::kDiskMediaError, "Disk-media error"},
    {FailureCode::kAdvancedFeatureUnavailable, "Advanced feature unavailable"},
    {FailureCode::kPathFileAccessError, "Path/File access error"},
    {FailureCode::kPathNotFound, "Path not found"},
}};

// The main module's code segment as loaded.
constexpr uint16_t kModuleSegment = 0x1A7C;

bool IsSharing(DosError error) {
  return error == DosError::kSharingViolation ||
         error == DosError::kLockViolation;
}

}  // namespace

// Searches the rows by code, so their order carries no meaning; a code without a row gets the
// fallback text.
std::string_view FailureMessage(FailureCode code) {
  for (const MessageRow& row : kMessages) {
    if (row.code == code) return row.message;
  }
  return "Unprintable error";
}

// The offset just after each call that can fail. The offsets grow in the
// order in which the calls stand in the module.
FailureLocation LocationOf(Site site) {
  // Pairs an offset with the one segment: kListOpen becomes 1A7C:00B6, which the fatal report
  // prints in that form.
  const auto at = [](uint16_t offset) {
    return FailureLocation{kModuleSegment, offset};
  };
  switch (site) {
    case Site::kListOpen: return at(0x00B6);
    case Site::kListTooManyLines: return at(0x00E8);
    case Site::kListRead: return at(0x0112);
    case Site::kListLine: return at(0x0139);
    case Site::kListMemory: return at(0x014F);
    case Site::kListTooLong: return at(0x0161);
    case Site::kListClose: return at(0x01A4);
    case Site::kCheckPath: return at(0x0286);
    case Site::kLogOpen: return at(0x03C2);
    case Site::kLogCreate: return at(0x03E7);
    case Site::kLogCreateClose: return at(0x03F5);
    case Site::kLogReopen: return at(0x0409);
    case Site::kLogProbe: return at(0x0431);
    case Site::kLogProbeClose: return at(0x043F);
    case Site::kLogSeekEnd: return at(0x046A);
    case Site::kLogSeekScan: return at(0x0488);
    case Site::kLogRead: return at(0x04A3);
    case Site::kLogSeekAppend: return at(0x04D0);
    case Site::kLogLine: return at(0x0512);
    case Site::kLogWrite: return at(0x0537);
    case Site::kLogClose: return at(0x0555);
    case Site::kKeyRead: return at(0x05C8);
  }
  return at(0x0000);  // not reached: every site has its case
}

// An empty result means the error is not about the drive, and the caller goes on to its own
// mapping.
std::optional<FailureCode> DriveFailure(DosError error) {
  switch (error) {
    case DosError::kWriteProtect:
      return FailureCode::kPermissionDenied;
    case DosError::kUnknownUnit:
      return FailureCode::kDeviceUnavailable;
    case DosError::kNotReady:
      return FailureCode::kDiskNotReady;
    case DosError::kUnknownMedia:
      return FailureCode::kDiskMediaError;
    case DosError::kWriteFault:
      return FailureCode::kDeviceFault;
    case DosError::kCrcError:
    case DosError::kSeekError:
    case DosError::kSectorNotFound:
    case DosError::kReadFault:
    case DosError::kGeneralFailure:
      return FailureCode::kDeviceIoError;
    default:
      return std::nullopt;
  }
}

FailureCode ListOpenFailure(DosError error, DosError extended) {
  if (auto drive = DriveFailure(error)) return *drive;
  switch (error) {
    case DosError::kInvalidFunction:
      // No share modes on this system.
      return FailureCode::kAdvancedFeatureUnavailable;
    case DosError::kPathNotFound:
      return FailureCode::kPathNotFound;
    // The plain code is the same for a file in use and for one that may not be opened; only the
    // extended code tells them apart.
    case DosError::kAccessDenied:
      return IsSharing(extended) ? FailureCode::kPermissionDenied
                                 : FailureCode::kPathFileAccessError;
    case DosError::kInsufficientMemory:
      return FailureCode::kOutOfStringSpace;
    default:
      return FailureCode::kFileNotFound;
  }
}

// Sharing is tested before the drive here, and in both codes: kReadFault with an extended
// kLockViolation gives "Permission denied", where the other two mappings would give "Device I/O
// error". Closing the list and reading a key from redirected input use this mapping too.
FailureCode ListReadFailure(DosError error, DosError extended) {
  if (IsSharing(error) || IsSharing(extended)) {
    return FailureCode::kPermissionDenied;
  }
  if (auto drive = DriveFailure(error)) return *drive;
  return FailureCode::kPathFileAccessError;
}

FailureCode LogFailure(DosError error, DosError extended) {
  if (auto drive = DriveFailure(error)) return *drive;
  switch (error) {
    case DosError::kCannotMake:
      return FailureCode::kTooManyFiles;
    case DosError::kPathNotFound:
      return FailureCode::kPathNotFound;
    // Covers only a full disk that DOS reports as an error. A write that succeeds but takes too
    // few bytes is made a kDiskFull failure by LogWriter::Flush.
    case DosError::kHandleDiskFull:
      return FailureCode::kDiskFull;
    case DosError::kInsufficientMemory:
      return FailureCode::kOutOfStringSpace;
    case DosError::kAccessDenied:
      return IsSharing(extended) ? FailureCode::kPermissionDenied
                                 : FailureCode::kPathFileAccessError;
    default:
      // No free handle, a sharing conflict reported with its own code, a log
      // that went missing between its create and its open, and every other
      // refusal. ("File not found" names the list file only.)
      return FailureCode::kPathFileAccessError;
  }
}

}  // namespace datwatch
