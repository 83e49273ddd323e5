// datwatch on a POSIX system: checks that PCBOARD.DAT can be opened in
// every directory that DATWATCH.LOC in the current directory lists.
//
// The check takes no arguments. As every tool on this host, the program
// answers --help (or -h) and --version, and refuses any other command line
// with exit status 2 (platform/pc/command_line.h). All three are answered
// before the check begins: no file of the check is opened and the terminal
// is neither opened nor changed. An answer that cannot be written (standard
// output on a full disk) is an error: a message on standard error, exit
// status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/watcher.h"
#include "platform/pc/command_line.h"
#include "platform/pc/share_timeout.h"
#include "platform/posix/files/drive_letters.h"
#include "platform/posix/posix_platform.h"

#ifndef DATWATCH_VERSION
#error "DATWATCH_VERSION (the project's version) is defined by the build"
#endif

namespace {

// Writes all of text; false, with errno set, when that fails.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, which is fd; anything else is closed again.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<datwatch::CommandLineAnswer> answer =
          datwatch::AnswerCommandLine(argc, argv, DATWATCH_VERSION)) {
    if (!WriteAll(STDOUT_FILENO, answer->standard_output)) {
      WriteAll(STDERR_FILENO,
               datwatch::OutputFailureMessage(std::strerror(errno),
                                             datwatch::CommandLineHost::kPosix));
      return datwatch::kOutputFailureStatus;
    }
    WriteAll(STDERR_FILENO, answer->standard_error);
    return answer->exit_status;
  }
  // A closed standard descriptor is given /dev/null before anything opens
  // a file: the terminal and the program's own pipes never take 0, 1 or 2,
  // and a report meant for standard output never lands in one of them.
  OpenClosedStandardDescriptors();
  // A time-out that cannot be used is refused before anything is drawn or
  // written.
  std::string error;
  const std::optional<std::chrono::seconds> timeout =
      datwatch::CheckTimeoutFrom(std::getenv("DATWATCH_TIMEOUT"), &error);
  if (!timeout) {
    WriteAll(STDERR_FILENO, "datwatch: " + error + "\n");
    return datwatch::kSettingRefusedStatus;
  }
  // So is a drive letter that stands for no absolute directory path.
  const std::optional<datwatch::DriveMap> drives = datwatch::DriveMap::FromEnvironment(
      [](const char* name) { return std::getenv(name); }, &error);
  if (!drives) {
    WriteAll(STDERR_FILENO, "datwatch: " + error + "\n");
    return datwatch::kSettingRefusedStatus;
  }
  // The frame is the check's; the platform learns from it where the summary
  // and the cursor are left.
  datwatch::PosixPlatform platform(datwatch::kFrameFacts, *timeout, *drives);
  datwatch::Watcher watcher(platform);
  return watcher.Run();
}
