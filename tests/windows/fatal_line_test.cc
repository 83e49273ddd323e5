// The line that tells, after a fatal report, why the run ended, in the
// system's own words.
#include "platform/windows/fatal_line.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace datwatch {
namespace {

using Call = FatalCause::Call;
using E = DosError;
using K = FatalCause::Kind;

constexpr std::string_view kList = "DATWATCH.LOC";
constexpr std::string_view kLog = "DATWATCH.ERR";

// Both codes are parameters so that a case can make them differ: a log held elsewhere gives access
// denied as the error and a sharing violation as the extended one. An empty file name stands for
// standard input.
FatalCause CallOn(std::string_view file, Call call, E error, E extended) {
  return FatalCause{.kind = K::kCall, .call = call, .file = file, .error = error,
                    .extended = extended};
}

// What the system says for a Win32 error, as a user reads it elsewhere.
std::wstring SystemText(DWORD error) {
  // Without FORMAT_MESSAGE_IGNORE_INSERTS the call would look for arguments for placeholders such
  // as %1, and none are passed. On failure it returns 0, and the result is an empty string.
  wchar_t buffer[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, buffer, 512, nullptr);
  // System messages end in a line break, which would split the expected line. Testing length first
  // keeps the index from going below 0 when nothing is left.
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
                        buffer[length - 1] == L' ')) {
    --length;
  }
  return std::wstring(buffer, length);
}

TEST(FatalLine, SaysWhichFileWhereAndWhyInWindowsWords) {
  struct Case {
    const char* what;
    FatalCause cause;
    // The working directory given to FatalLine. When it is empty the expected line drops the " in
    // ..." part and keeps the file name.
    std::wstring directory;
    // The expected text without its closing CR LF, which is added in the comparison.
    std::wstring line;
  };
  const std::wstring pcb = L"C:\\PCB";
  // The reasons come from SystemText at run time, so the table holds in whatever language the
  // system speaks. A full disk names the directory; lack of memory, an empty file and the limits
  // on lines do not. The limit is the largest value allowed: 199 is reported for a list of 200
  // lines.
  const Case cases[] = {
      {"missing list", CallOn(kList, Call::kOpen, E::kFileNotFound, E::kFileNotFound), pcb,
       L"datwatch: DATWATCH.LOC in C:\\PCB: " + SystemText(ERROR_FILE_NOT_FOUND)},
      {"refused log", CallOn(kLog, Call::kOpen, E::kAccessDenied, E::kAccessDenied), pcb,
       L"datwatch: DATWATCH.ERR in C:\\PCB: " + SystemText(ERROR_ACCESS_DENIED)},
      // The extended error is the more precise.
      {"log held by another program",
       CallOn(kLog, Call::kOpen, E::kAccessDenied, E::kSharingViolation), pcb,
       L"datwatch: DATWATCH.ERR in C:\\PCB: " + SystemText(ERROR_SHARING_VIOLATION)},
      {"share that did not answer", CallOn(kList, Call::kOpen, E::kNotReady, E::kNotReady),
       L"\\\\server\\pcb", L"datwatch: DATWATCH.LOC in \\\\server\\pcb: " + SystemText(ERROR_NOT_READY)},
      {"directory full", CallOn(kLog, Call::kCreate, E::kCannotMake, E::kCannotMake), pcb,
       L"datwatch: DATWATCH.ERR in C:\\PCB: " + SystemText(ERROR_CANNOT_MAKE)},
      {"standard input", CallOn({}, Call::kRead, E::kReadFault, E::kReadFault), pcb,
       L"datwatch: standard input: " + SystemText(ERROR_READ_FAULT)},
      {"working directory unknown", CallOn(kList, Call::kRead, E::kReadFault, E::kReadFault),
       L"", L"datwatch: DATWATCH.LOC: " + SystemText(ERROR_READ_FAULT)},
      {"control characters in the directory",
       CallOn(kList, Call::kOpen, E::kFileNotFound, E::kFileNotFound), L"C:\\a\x1b[2Jb",
       L"datwatch: DATWATCH.LOC in C:\\a\\x1b[2Jb: " + SystemText(ERROR_FILE_NOT_FOUND)},
      {"disk full", FatalCause{.kind = K::kDiskFull, .file = kLog}, pcb,
       L"datwatch: DATWATCH.ERR in C:\\PCB: " + SystemText(ERROR_DISK_FULL)},
      {"out of memory", FatalCause{.kind = K::kOutOfMemory, .file = kList}, pcb,
       L"datwatch: DATWATCH.LOC: " + SystemText(ERROR_NOT_ENOUGH_MEMORY)},
      {"empty list", FatalCause{.kind = K::kEmpty, .file = kList}, pcb,
       L"datwatch: DATWATCH.LOC is empty"},
      {"200 lines", FatalCause{.kind = K::kTooManyLines, .file = kList, .limit = 199}, pcb,
       L"datwatch: DATWATCH.LOC has more than 199 lines"},
      {"line too long",
       FatalCause{.kind = K::kLineTooLong, .file = kList, .limit = 32767, .line = 12}, pcb,
       L"datwatch: line 12 of DATWATCH.LOC is longer than 32767 bytes"},
      {"entry too long for its log line",
       FatalCause{.kind = K::kEntryTooLong, .file = kList, .limit = 32704, .line = 1}, pcb,
       L"datwatch: line 1 of DATWATCH.LOC is too long to log: 32704 bytes at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An error without a system text would leave the expected line ending in a colon and a space,
    // and the comparison could then pass with no reason shown.
    EXPECT_FALSE(c.line.ends_with(L": ")) << "the system has no text for it";
    EXPECT_EQ(FatalLine(c.cause, c.directory), c.line + L"\r\n");
  }
}

}  // namespace
}  // namespace datwatch
