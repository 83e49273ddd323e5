// datwatch on a POSIX system: checks that PCBOARD.DAT can be opened in
// every directory that DATWATCH.LOC in the current directory lists.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/watcher.h"
#include "platform/posix/check_helper.h"
#include "platform/posix/posix_platform.h"

int main() {
  // A time-out that cannot be used is refused before anything is drawn or
  // written.
  std::string error;
  const std::optional<std::chrono::seconds> timeout =
      datwatch::CheckTimeoutFrom(std::getenv("DATWATCH_TIMEOUT"), &error);
  if (!timeout) {
    const std::string message = "datwatch: " + error + "\n";
    [[maybe_unused]] const ssize_t ignored =
        ::write(STDERR_FILENO, message.data(), message.size());
    return 2;
  }
  datwatch::PosixPlatform platform(*timeout);
  datwatch::Watcher watcher(platform);
  return watcher.Run();
}
