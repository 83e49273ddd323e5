/*
 * Builds the one line of text that tells why a run ended, from the cause and its context.
 * FatalLine picks the wording by the kind of cause; a failed call goes on to CallText, which gives
 * sharing conflicts and share time-outs their own words and sends the rest through ErrnoOfDosError
 * to strerror. File and directory names pass through Shown, so a control or non-ASCII byte in them
 * can't reach the line raw. Nothing is kept between calls.
 */
#include "platform/posix/terminal/fatal_line.h"

#include <cerrno>
#include <cstring>

#include "platform/pc/quoting.h"

namespace datwatch {

namespace {

bool PrintableAscii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space (0x20) passes and DEL (0x7F) does not; a single byte of a UTF-8 letter is enough to
    // have the whole name quoted. An empty text counts as printable.
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

// A name as it is, or quoted when it holds any other byte.
std::string Shown(std::string_view name) {
  return PrintableAscii(name) ? std::string(name) : Quoted(name);
}

bool IsSharing(DosError error) {
  return error == DosError::kSharingViolation || error == DosError::kLockViolation;
}

// "NAME in DIR", "NAME", or "standard input".
std::string Subject(const FatalCause& cause, const FatalLineContext& context) {
  if (cause.file.empty()) return "standard input";
  std::string subject = Shown(cause.file);
  if (!context.directory.empty()) subject += " in " + Shown(context.directory);
  return subject;
}

std::string CallText(const FatalCause& cause, const FatalLineContext& context) {
  const DosError error = cause.FailedError();
  // Either code is enough, the one from FailedError or the cause's own. This must come before the
  // errno text, since a sharing error maps to EAGAIN, whose text says nothing of a lock.
  if (IsSharing(error) || IsSharing(cause.error)) return "locked by another program";
  // Without a time-out in the context, not ready falls through to the errno text. A count of 1
  // gives "no answer within 1 second", 10 gives "10 seconds".
  if (error == DosError::kNotReady && context.share_timeout) {
    const auto seconds = context.share_timeout->count();
    return "no answer within " + std::to_string(seconds) +
           (seconds == 1 ? " second" : " seconds");
  }
  return std::strerror(ErrnoOfDosError(error));
}

}  // namespace

int ErrnoOfDosError(DosError error) {
  switch (error) {
    case DosError::kFileNotFound:
    case DosError::kPathNotFound:
      return ENOENT;
    case DosError::kTooManyOpenFiles:
      return EMFILE;
    case DosError::kAccessDenied:
      return EACCES;
    case DosError::kInvalidHandle:
      return EBADF;
    case DosError::kInsufficientMemory:
      return ENOMEM;
    case DosError::kInvalidFunction:
    case DosError::kInvalidAccess:
    case DosError::kInvalidData:
      return EINVAL;
    case DosError::kWriteProtect:
      return EROFS;
    case DosError::kUnknownUnit:
      return ENXIO;
    case DosError::kNotReady:
#ifdef ENOMEDIUM
      // POSIX does not define ENOMEDIUM, so a host that lacks it gets EIO.
      return ENOMEDIUM;
#else
      return EIO;
#endif
    case DosError::kUnknownMedia:
#ifdef EMEDIUMTYPE
      return EMEDIUMTYPE;
#else
      return EIO;
#endif
    case DosError::kHandleDiskFull:
    case DosError::kCannotMake:
      return ENOSPC;
    case DosError::kFileExists:
      return EEXIST;
    case DosError::kSharingViolation:
    case DosError::kLockViolation:
      return EAGAIN;
    default:
      // A drive that failed (CRC, seek, sector, read or write fault, a
      // general failure) and anything without a closer errno.
      return EIO;
  }
}

std::string FatalLine(const FatalCause& cause, const FatalLineContext& context) {
  using Kind = FatalCause::Kind;
  // Used by the kinds that name the file without its directory; the others go through Subject.
  const std::string file = Shown(cause.file);
  std::string text;
  switch (cause.kind) {
    case Kind::kCall:
      text = Subject(cause, context) + ": " + CallText(cause, context);
      break;
    case Kind::kDiskFull:
      text = Subject(cause, context) + ": " + std::strerror(ENOSPC);
      break;
    case Kind::kEmpty:
      text = file + " is empty";
      break;
    case Kind::kTooManyLines:
      text = file + " has more than " + std::to_string(cause.limit) + " lines";
      break;
    case Kind::kLineTooLong:
      text = "line " + std::to_string(cause.line) + " of " + file + " is longer than " +
             std::to_string(cause.limit) + " bytes";
      break;
    case Kind::kEntryTooLong:
      text = "line " + std::to_string(cause.line) + " of " + file + " is too long to log: " +
             std::to_string(cause.limit) + " bytes at most";
      break;
    case Kind::kOutOfMemory:
      text = file + ": " + std::strerror(ENOMEM);
      break;
  }
  return "datwatch: " + text + "\n";
}

}  // namespace datwatch
