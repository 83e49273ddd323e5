// datwatch.exe on a Windows console: checks that PCBOARD.DAT can be opened
// in every directory that DATWATCH.LOC in the current directory lists.
//
// The check takes no arguments; --help (or -h, or /?) and --version are
// answered and any other command line is refused with exit status 2, as on
// every host (platform/pc/command_line.h), before the console is touched. So
// is a DATWATCH_TIMEOUT that cannot be used (platform/pc/share_timeout.h). An
// answer that cannot be written is an error (exit status 1).
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/watcher.h"
#include "platform/pc/command_line.h"
#include "platform/pc/share_timeout.h"
#include "platform/windows/share_opens.h"
#include "platform/windows/windows_platform.h"

#ifndef DATWATCH_VERSION
#error "DATWATCH_VERSION (the project's version) is defined by the build"
#endif

namespace {

// Writes all of text; false when that fails, GetLastError() saying why.
bool WriteAll(DWORD standard_handle, std::string_view text) {
  const HANDLE handle = GetStdHandle(standard_handle);
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      return false;
    }
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by a run as its helper for calls on shares; from anyone else
  // the argument is refused as any unknown one.
  if (argc == 3 && std::string_view(argv[1]) == datwatch::kShareHelperArgument) {
    if (const std::optional<int> status = datwatch::RunShareHelper(argv[2])) return *status;
  }
  if (const std::optional<datwatch::CommandLineAnswer> answer =
          datwatch::AnswerCommandLine(argc, argv, DATWATCH_VERSION,
                                      datwatch::CommandLineHost::kWindows)) {
    if (!WriteAll(STD_OUTPUT_HANDLE, answer->standard_output)) {
      const std::string reason = "Windows error " + std::to_string(GetLastError());
      WriteAll(STD_ERROR_HANDLE,
               datwatch::OutputFailureMessage(reason, datwatch::CommandLineHost::kWindows));
      return datwatch::kOutputFailureStatus;
    }
    WriteAll(STD_ERROR_HANDLE, answer->standard_error);
    return answer->exit_status;
  }
  std::string error;
  const std::optional<std::chrono::seconds> timeout =
      datwatch::CheckTimeoutFrom(std::getenv("DATWATCH_TIMEOUT"), &error);
  if (!timeout) {
    WriteAll(STD_ERROR_HANDLE, "datwatch: " + error + "\r\n");
    return datwatch::kSettingRefusedStatus;
  }
  // The frame is the check's; the platform learns from it where the cursor
  // is left.
  datwatch::WindowsPlatform platform(datwatch::kFrameFacts, *timeout);
  datwatch::Watcher watcher(platform);
  return watcher.Run();
}
