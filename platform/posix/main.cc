// datwatch on a POSIX system: checks that PCBOARD.DAT can be opened in
// every directory that DATWATCH.LOC in the current directory lists.
//
// The check takes no arguments. As every tool on this host, the program
// answers --help (or -h) and --version, and refuses any other command line
// with exit status 2. All three are answered before the check begins: no file
// of the check is opened and the terminal is neither opened nor changed.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/watcher.h"
#include "platform/posix/check_helper.h"
#include "platform/posix/posix_platform.h"

#ifndef DATWATCH_VERSION
#error "DATWATCH_VERSION (the project's version) is defined by the build"
#endif

namespace {

constexpr int kSuccess = 0;
constexpr int kUsageError = 2;

constexpr std::string_view kUsage = "usage: datwatch [-h | --help | --version]\n";
constexpr std::string_view kHelp =
    "\n"
    "Checks that PCBOARD.DAT can be opened in every directory listed in\n"
    "DATWATCH.LOC in the current directory, shows each check on the\n"
    "terminal and appends a line to DATWATCH.ERR for each one missing.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "See datwatch(1).\n";

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The exit status for a command line with arguments, after its answer is
// written; nothing when there are none and the check is to run.
std::optional<int> AnswerArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && (first == "--help" || first == "-h")) {
    WriteAll(STDOUT_FILENO, std::string(kUsage) + std::string(kHelp));
    return kSuccess;
  }
  if (argc == 2 && first == "--version") {
    WriteAll(STDOUT_FILENO, "datwatch " DATWATCH_VERSION "\n");
    return kSuccess;
  }
  // The first argument that is not accepted: an unknown option, or an
  // operand, or anything after an option that takes the command line alone.
  const bool first_known =
      first == "--help" || first == "-h" || first == "--version";
  const std::string_view refused = first_known ? argv[2] : first;
  const bool option = !first_known && refused.size() > 1 && refused[0] == '-';
  std::string message = "datwatch: ";
  message += option ? "unknown option '" : "unexpected argument '";
  message += refused;
  message += "'\n";
  message += kUsage;
  WriteAll(STDERR_FILENO, message);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = AnswerArguments(argc, argv)) {
    return *status;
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
  datwatch::PosixPlatform platform(*timeout);
  datwatch::Watcher watcher(platform);
  return watcher.Run();
}
