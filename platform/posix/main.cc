// datwatch on a POSIX system: checks that PCBOARD.DAT can be opened in
// every directory that DATWATCH.LOC in the current directory lists.
#include "app/watcher.h"
#include "platform/posix/posix_platform.h"

int main() {
  datwatch::PosixPlatform platform;
  datwatch::Watcher watcher(platform);
  return watcher.Run();
}
