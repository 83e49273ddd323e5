// datwatch.exe on a Windows console: checks that PCBOARD.DAT can be opened
// in every directory that DATWATCH.LOC in the current directory lists.
#include "app/watcher.h"
#include "platform/windows/windows_platform.h"

int main() {
  datwatch::WindowsPlatform platform;
  datwatch::Watcher watcher(platform);
  return watcher.Run();
}
