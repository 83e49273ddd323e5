// The PC and DOS services realised on a Windows console.
//
// The video window lives in memory and page 0 is shown in the console's
// visible window (ConsoleScreen) through the console's own handle (CONOUT$),
// never through standard output. Files are Win32 files (WindowsFiles); the
// BIOS keyboard reads key events from the console (ConsoleKeyboard).
// Without a console (a detached process) the program runs all the same and
// its screen lives only in memory.
//
// The console shows every change before anything that can take time or
// wait: before every open of a file, every read of standard input, every
// key wait and at the end of the process.
//
// Ctrl-C, Ctrl-Break and the closing of the console end the run from the
// control handler with the console restored (the cursor below the boxes and
// shown as before, the input mode as before), as a terminating signal does
// on POSIX; the process ends with STATUS_CONTROL_C_EXIT.
#ifndef DATWATCH_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H_
#define DATWATCH_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "platform/video_memory.h"
#include "platform/windows/windows_files.h"

namespace datwatch {

class ConsoleScreen;
class ConsoleKeyboard;

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform();
  ~WindowsPlatform() override;

  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;

  // Whether a console shows the screen.
  bool HasConsole() const { return screen_ != nullptr; }
  // Console calls made for the screen so far.
  uint64_t ScreenConsoleCalls() const;

  // PcVideo: a colour adapter of the EGA class, 80 columns, CRT at 3D4h.
  uint16_t EquipmentList() override;
  uint16_t ScreenWidth() override;
  uint16_t CrtBasePort() override;
  uint8_t EgaInformation(uint8_t bl) override;
  uint8_t ReadPort(uint16_t port) override;
  void DisableInterrupts() override;
  void EnableInterrupts() override;
  void StoreCell(uint16_t segment, uint16_t offset, uint16_t cell) override;
  void StoreCells(uint16_t segment, uint16_t offset, uint16_t cell,
                  uint16_t count) override;
  void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                  uint16_t& shape) override;
  void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) override;
  void SetCursorShape(uint16_t shape) override;
  void ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                uint8_t bottom, uint8_t right) override;

  // PcKeyboard.
  bool KeyAvailable() override;
  uint16_t TakeKey() override;

  // DosFiles.
  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override;
  DosError Create(const ByteString& name, uint16_t attributes,
                  uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override;
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override;
  DosError Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                 uint16_t& written) override;
  DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                uint32_t& position) override;
  DosError Close(uint16_t handle) override;
  DosError ExtendedError() override;
  uint16_t DeviceInformation(uint16_t handle) override;

  // Dos.
  void ConsoleOutput(uint8_t character) override;
  uint8_t FlushAndWaitKey() override;
  void EndProcess(uint8_t exit_code) override;

 private:
  // Brings the console up to date with the video window.
  void Present();
  // Leaves the console for the user; the caller holds mutex_.
  void RestoreLocked();
  // The control handler's end of the run.
  static int __stdcall OnControl(unsigned long type);

  VideoMemory video_;
  WindowsFiles files_;
  void* console_out_ = nullptr;  // CONOUT$, or null
  void* console_in_ = nullptr;   // CONIN$, or null
  std::unique_ptr<ConsoleScreen> screen_;
  std::unique_ptr<ConsoleKeyboard> keyboard_;
  std::optional<bool> stdout_is_console_;

  // Guards the console against the control handler's thread: every flush
  // and the restore hold it; once restored_ is set nothing is drawn.
  std::mutex mutex_;
  bool restored_ = false;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H_
