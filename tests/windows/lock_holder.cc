// Helper of the log-sharing tests: opens a file and says so by creating the
// file named second, holds it for the given number of milliseconds, appends
// one line and closes. It opens the file as the program opens its log
// (read/write, compatibility mode, so with the whole-file lock), or with
// `exclusive` as a program that shares it with nobody (CreateFileW without
// sharing: an indexer, a virus scanner, a backup tool).
//
//   lock_holder.exe FILE READY_FILE MILLISECONDS LINE [exclusive]
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/windows/windows_files.h"

namespace {

int HoldLocked(const char* file, const char* ready_file, DWORD ms,
               const std::string& line) {
  datwatch::WindowsFiles files;
  uint16_t handle = 0;
  if (files.Open(file, datwatch::open_mode::kReadWrite, handle) !=
      datwatch::DosError::kNone) {
    return 3;
  }
  uint16_t ready = 0;
  if (files.CreateNew(ready_file, 0, ready) != datwatch::DosError::kNone) return 4;
  files.Close(ready);
  Sleep(ms);
  uint32_t position = 0;
  files.Seek(handle, datwatch::SeekOrigin::kEnd, 0, position);
  uint16_t written = 0;
  files.Write(handle, reinterpret_cast<const uint8_t*>(line.data()),
              static_cast<uint16_t>(line.size()), written);
  return files.Close(handle) == datwatch::DosError::kNone ? 0 : 5;
}

int HoldExclusive(const char* file, const char* ready_file, DWORD ms,
                  const std::string& line) {
  const HANDLE held = CreateFileA(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 3;
  const HANDLE ready = CreateFileA(ready_file, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(ready);
  Sleep(ms);
  LARGE_INTEGER zero{};
  SetFilePointerEx(held, zero, nullptr, FILE_END);
  DWORD written = 0;
  WriteFile(held, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return CloseHandle(held) ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  const bool exclusive = argc == 6 && std::string(argv[5]) == "exclusive";
  if (argc != 5 && !exclusive) return 2;
  const DWORD ms = static_cast<DWORD>(std::atoi(argv[3]));
  const std::string line = std::string(argv[4]) + "\r\n";
  return exclusive ? HoldExclusive(argv[1], argv[2], ms, line)
                   : HoldLocked(argv[1], argv[2], ms, line);
}
