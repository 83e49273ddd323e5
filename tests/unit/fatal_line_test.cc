// The line that tells, after a fatal report, why the run ended, in this
// host's words.
#include "platform/posix/terminal/fatal_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace datwatch {
namespace {

using Call = FatalCause::Call;
using E = DosError;
using K = FatalCause::Kind;
using namespace std::chrono_literals;

constexpr std::string_view kList = "DATWATCH.LOC";
constexpr std::string_view kLog = "DATWATCH.ERR";

// Builds a cause of kind kCall, leaving limit and line at their defaults. Mind the order of the
// last two arguments: the plain error comes first, the extended one second. An empty file name
// stands for standard input.
FatalCause CallOn(std::string_view file, Call call, E error, E extended) {
  return FatalCause{.kind = K::kCall, .call = call, .file = file, .error = error,
                    .extended = extended};
}

// Expected lines take their wording from the host's strerror, so they do not depend on one C
// library's phrasing. The copy into a string matters because a later strerror call may overwrite
// the text it returned, and the table below makes many such calls.
std::string Text(int error) { return std::strerror(error); }

TEST(FatalLine, SaysWhichFileWhereAndWhy) {
  // The cause says what failed, the context where the run took place; together they must give the
  // whole line, prefix and newline included.
  struct Case {
    const char* what;
    FatalCause cause;
    // A default context has no directory, and the line then drops its " in ..." part, as the row
    // "working directory unknown" shows.
    FatalLineContext context;
    std::string line;
  };
  // No share_timeout is set here. That decides how kNotReady reads: with this context it is the
  // text of ENOMEDIUM, while with a timeout of 10s it becomes "no answer within 10 seconds".
  const FatalLineContext srv{.directory = "/srv/pcb"};
  // The extended error decides where there is one: kAccessDenied with kSharingViolation reads as a
  // lock, not as EACCES. Where it is kNone the plain error is used, so the seek row's
  // kInvalidFunction gives EINVAL. The kinds that concern the list's contents, and kOutOfMemory,
  // name no directory even though srv has one, while kDiskFull does.
  const Case cases[] = {
      {"missing list", CallOn(kList, Call::kOpen, E::kFileNotFound, E::kFileNotFound), srv,
       "datwatch: DATWATCH.LOC in /srv/pcb: " + Text(ENOENT) + "\n"},
      {"unwritable log", CallOn(kLog, Call::kOpen, E::kAccessDenied, E::kAccessDenied), srv,
       "datwatch: DATWATCH.ERR in /srv/pcb: " + Text(EACCES) + "\n"},
      // The extended error is the more precise: a lock behind "access
      // denied", which no errno names.
      {"locked log", CallOn(kLog, Call::kOpen, E::kAccessDenied, E::kSharingViolation), srv,
       "datwatch: DATWATCH.ERR in /srv/pcb: locked by another program\n"},
      {"lock on a region", CallOn(kLog, Call::kRead, E::kLockViolation, E::kLockViolation),
       srv, "datwatch: DATWATCH.ERR in /srv/pcb: locked by another program\n"},
      {"log into a missing directory",
       CallOn(kLog, Call::kCreate, E::kPathNotFound, E::kPathNotFound), srv,
       "datwatch: DATWATCH.ERR in /srv/pcb: " + Text(ENOENT) + "\n"},
      {"read-only file system", CallOn(kLog, Call::kOpen, E::kWriteProtect, E::kWriteProtect),
       srv, "datwatch: DATWATCH.ERR in /srv/pcb: " + Text(EROFS) + "\n"},
      {"directory full", CallOn(kLog, Call::kCreate, E::kCannotMake, E::kCannotMake), srv,
       "datwatch: DATWATCH.ERR in /srv/pcb: " + Text(ENOSPC) + "\n"},
      {"write fault", CallOn(kLog, Call::kWrite, E::kWriteFault, E::kWriteFault), srv,
       "datwatch: DATWATCH.ERR in /srv/pcb: " + Text(EIO) + "\n"},
      {"no free handle",
       CallOn(kList, Call::kOpen, E::kTooManyOpenFiles, E::kTooManyOpenFiles), srv,
       "datwatch: DATWATCH.LOC in /srv/pcb: " + Text(EMFILE) + "\n"},
      {"seek before the start", CallOn(kLog, Call::kSeek, E::kInvalidFunction, E::kNone), srv,
       "datwatch: DATWATCH.ERR in /srv/pcb: " + Text(EINVAL) + "\n"},
      {"not ready, no share counted dead",
       CallOn(kList, Call::kOpen, E::kNotReady, E::kNotReady), srv,
       "datwatch: DATWATCH.LOC in /srv/pcb: " + Text(ENOMEDIUM) + "\n"},
      {"a share that did not answer", CallOn(kList, Call::kOpen, E::kNotReady, E::kNotReady),
       FatalLineContext{.directory = "/mnt/pcb", .share_timeout = 10s},
       "datwatch: DATWATCH.LOC in /mnt/pcb: no answer within 10 seconds\n"},
      {"one second", CallOn(kLog, Call::kWrite, E::kNotReady, E::kNotReady),
       FatalLineContext{.directory = "/mnt/pcb", .share_timeout = 1s},
       "datwatch: DATWATCH.ERR in /mnt/pcb: no answer within 1 second\n"},
      {"working directory unknown", CallOn(kList, Call::kRead, E::kReadFault, E::kReadFault),
       FatalLineContext{}, "datwatch: DATWATCH.LOC: " + Text(EIO) + "\n"},
      {"standard input", CallOn({}, Call::kRead, E::kAccessDenied, E::kAccessDenied), srv,
       "datwatch: standard input: " + Text(EACCES) + "\n"},
      // A directory's control bytes and other bytes are quoted, as in every
      // other message.
      {"control bytes in the directory",
       CallOn(kList, Call::kOpen, E::kFileNotFound, E::kFileNotFound),
       FatalLineContext{.directory = "/srv/\x1b]0;x\x07/b\xc3\xa4r"},
       "datwatch: DATWATCH.LOC in '/srv/\\x1b]0;x\\x07/b\\xc3\\xa4r': " + Text(ENOENT) + "\n"},
      {"disk full", FatalCause{.kind = K::kDiskFull, .file = kLog}, srv,
       "datwatch: DATWATCH.ERR in /srv/pcb: " + Text(ENOSPC) + "\n"},
      {"empty list", FatalCause{.kind = K::kEmpty, .file = kList}, srv,
       "datwatch: DATWATCH.LOC is empty\n"},
      {"200 lines", FatalCause{.kind = K::kTooManyLines, .file = kList, .limit = 199}, srv,
       "datwatch: DATWATCH.LOC has more than 199 lines\n"},
      {"line too long",
       FatalCause{.kind = K::kLineTooLong, .file = kList, .limit = 32767, .line = 12}, srv,
       "datwatch: line 12 of DATWATCH.LOC is longer than 32767 bytes\n"},
      {"entry too long for its log line",
       FatalCause{.kind = K::kEntryTooLong, .file = kList, .limit = 32704, .line = 1}, srv,
       "datwatch: line 1 of DATWATCH.LOC is too long to log: 32704 bytes at most\n"},
      {"out of memory", FatalCause{.kind = K::kOutOfMemory, .file = kList}, srv,
       "datwatch: DATWATCH.LOC: " + Text(ENOMEM) + "\n"},
  };
  for (const Case& c : cases) {
    // The rows share one comparison below, so this label is what tells which of them failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FatalLine(c.cause, c.context), c.line);
  }
}

// Every DOS error has an errno whose text is not the catch-all of a code
// strerror does not know.
TEST(FatalLine, EveryDosErrorHasAnErrno) {
  // Goes through the numbers rather than the named errors, 1 to 0x52 inclusive, which makes 82
  // codes. Each number in that range must therefore get an errno, whether or not the enum has a
  // name for it.
  for (int code = 1; code <= 0x52; ++code) {
    const int error = ErrnoOfDosError(static_cast<DosError>(code));
    // Zero needs a check of its own: it means no error, and strerror has an ordinary text for it
    // that the search below would let pass.
    EXPECT_NE(error, 0) << code;
    // "Unknown error" is how glibc begins its text for a number it has no message for; npos means
    // the phrase does not occur.
    EXPECT_EQ(Text(error).find("Unknown error"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace datwatch
