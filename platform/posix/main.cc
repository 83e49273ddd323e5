// datwatch on a POSIX system: checks that PCBOARD.DAT can be opened in
// every directory that DATWATCH.LOC in the current directory lists.
//
// The check takes no arguments. As every tool on this host, the program
// answers --help (or -h) and --version, and refuses any other command line
// with exit status 2 (platform/pc/command_line.h). All three are answered
// before the check begins: no file of the check is opened and the terminal
// is neither opened nor changed.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/watcher.h"
#include "platform/pc/command_line.h"
#include "platform/posix/check_helper.h"
#include "platform/posix/posix_platform.h"

#ifndef DATWATCH_VERSION
#error "DATWATCH_VERSION (the project's version) is defined by the build"
#endif

namespace {

// Exit status of a refused command line or setting.
constexpr int kUsageError = 2;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<datwatch::CommandLineAnswer> answer =
          datwatch::AnswerCommandLine(argc, argv, DATWATCH_VERSION)) {
    WriteAll(STDOUT_FILENO, answer->standard_output);
    WriteAll(STDERR_FILENO, answer->standard_error);
    return answer->exit_status;
  }
  // A time-out that cannot be used is refused before anything is drawn or
  // written.
  std::string error;
  const std::optional<std::chrono::seconds> timeout =
      datwatch::CheckTimeoutFrom(std::getenv("DATWATCH_TIMEOUT"), &error);
  if (!timeout) {
    WriteAll(STDERR_FILENO, "datwatch: " + error + "\n");
    return kUsageError;
  }
  // The frame is the check's; the platform learns from it where the summary
  // and the cursor are left.
  datwatch::PosixPlatform platform(datwatch::kFrameFacts, *timeout);
  datwatch::Watcher watcher(platform);
  return watcher.Run();
}
