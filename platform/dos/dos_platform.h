// The DOS back end: the seam realised by the services themselves, as thin
// as the seam allows. Video memory, the BIOS data area and the CRT status
// port are read and written where they are; the cursor, shape, scroll and
// EGA calls are INT 10h, the keyboard INT 16h, the wait INT 15h AH=86h,
// files, console and the end of the process INT 21h.
//
// A call that DOS fails through the critical-error handler (answered
// "fail", error 53h) gives the extended error of that failure instead,
// e.g. "drive not ready": the same code a host back end gives.
#ifndef DATWATCH_PLATFORM_DOS_DOS_PLATFORM_H_
#define DATWATCH_PLATFORM_DOS_DOS_PLATFORM_H_

#include "platform/platform.h"

namespace datwatch::dos {

// The exit code of a run that Ctrl-C or Ctrl-Break ended: DOS's own for a
// program it ends on a break.
inline constexpr uint8_t kBreakExitCode = 0;

class DosPlatform final : public Platform {
 public:
  // Reads the cursor shape of the start (INT 10h AH=03h).
  DosPlatform();

  // The cursor shape when the program started.
  uint16_t start_cursor_shape() const { return start_cursor_shape_; }

  // PcVideo.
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
  int16_t CodeOfCharacter(char32_t character) override;

  // PcKeyboard.
  bool KeyAvailable() override;
  uint16_t TakeKey() override;

  // DosFiles.
  DosError Open(const ByteString& name, uint8_t mode,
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
  // DOS names are bytes: they are given as they are either way.
  void SetNameEncoding(NameEncoding) override {}

  // Dos.
  void ConsoleOutput(uint8_t character) override;
  uint8_t FlushAndWaitKey() override;
  [[noreturn]] void EndProcess(uint8_t exit_code) override;
  // The report is all that DOS shows of a fatal failure: nothing is kept.
  void TellFatalCause(const FatalCause&) override {}

  // PcTimer.
  void Wait(Duration duration) override;

 private:
  // Ctrl-C or Ctrl-Break: the end of the run as DOS ends a program on a
  // break, with the cursor shown again in its shape of the start.
  [[noreturn]] void EndOnBreak();

  uint16_t start_cursor_shape_;
};

}  // namespace datwatch::dos

#endif  // DATWATCH_PLATFORM_DOS_DOS_PLATFORM_H_
