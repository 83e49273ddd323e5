// Helper of the log-sharing tests: opens a file as the program opens its
// log (read/write, compatibility mode, so with the whole-file lock), says so
// by creating the file named second, holds the lock for the given number of
// milliseconds, appends one line and closes.
//
//   lock_holder.exe FILE READY_FILE MILLISECONDS LINE
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/windows/windows_files.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  datwatch::WindowsFiles files;
  uint16_t handle = 0;
  if (files.Open(argv[1], datwatch::open_mode::kReadWrite, handle) !=
      datwatch::DosError::kNone) {
    return 3;
  }
  uint16_t ready = 0;
  if (files.CreateNew(argv[2], 0, ready) != datwatch::DosError::kNone) return 4;
  files.Close(ready);
  Sleep(static_cast<DWORD>(std::atoi(argv[3])));
  uint32_t position = 0;
  files.Seek(handle, datwatch::SeekOrigin::kEnd, 0, position);
  const std::string line = std::string(argv[4]) + "\r\n";
  uint16_t written = 0;
  files.Write(handle, reinterpret_cast<const uint8_t*>(line.data()),
              static_cast<uint16_t>(line.size()), written);
  return files.Close(handle) == datwatch::DosError::kNone ? 0 : 5;
}
