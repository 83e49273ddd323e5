#include "platform/dos/dos_platform.h"

#include "platform/dos/machine.h"
#include "platform/pc/code_page_437.h"

namespace datwatch::dos {

namespace {

// The error of a call that DOS failed through the critical-error handler.
constexpr uint16_t kFailedOnCriticalError = 0x53;

bool Carry(const Registers& r) { return (r.flags & kCarryFlag) != 0; }

// The extended error of the last failed call (AH=59h).
DosError LastExtendedError() {
  return static_cast<DosError>(Call(dw_int21, {.ax = 0x5900, .bx = 0}).ax);
}

// The error of a failed INT 21h call: its AX, or for a call failed through
// the critical-error handler the extended error that says why.
DosError ErrorOf(const Registers& r) {
  if (r.ax == kFailedOnCriticalError) return LastExtendedError();
  return static_cast<DosError>(r.ax);
}

}  // namespace

uint16_t DosPlatform::EquipmentList() {
  return PeekWord(kBiosDataSegment, 0x10);
}

uint16_t DosPlatform::ScreenWidth() { return PeekWord(kBiosDataSegment, 0x4A); }

uint16_t DosPlatform::CrtBasePort() { return PeekWord(kBiosDataSegment, 0x63); }

uint8_t DosPlatform::EgaInformation(uint8_t bl) {
  const Registers r = Call(dw_int10, {.ax = 0x1200, .bx = bl});
  return static_cast<uint8_t>(r.bx);
}

uint8_t DosPlatform::ReadPort(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "d"(port));
  return value;
}

void DosPlatform::DisableInterrupts() { asm volatile("cli" ::: "memory"); }

void DosPlatform::EnableInterrupts() { asm volatile("sti" ::: "memory"); }

void DosPlatform::StoreCell(uint16_t segment, uint16_t offset, uint16_t cell) {
  PokeWord(segment, offset, cell);
}

void DosPlatform::StoreCells(uint16_t segment, uint16_t offset, uint16_t cell,
                             uint16_t count) {
  for (; count > 0; --count) {
    PokeWord(segment, offset, cell);
    offset = static_cast<uint16_t>(offset + 2);
  }
}

void DosPlatform::ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                             uint16_t& shape) {
  const Registers r =
      Call(dw_int10, {.ax = 0x0300, .bx = static_cast<uint16_t>(page << 8)});
  row = static_cast<uint8_t>(r.dx >> 8);
  col = static_cast<uint8_t>(r.dx);
  shape = r.cx;
}

void DosPlatform::SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) {
  Call(dw_int10, {.ax = 0x0200,
                  .bx = static_cast<uint16_t>(page << 8),
                  .dx = static_cast<uint16_t>((row << 8) | col)});
}

void DosPlatform::SetCursorShape(uint16_t shape) {
  Call(dw_int10, {.ax = 0x0100, .cx = shape});
}

void DosPlatform::ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top,
                           uint8_t left, uint8_t bottom, uint8_t right) {
  Call(dw_int10, {.ax = static_cast<uint16_t>(0x0600 | lines),
                  .bx = static_cast<uint16_t>(attribute << 8),
                  .cx = static_cast<uint16_t>((top << 8) | left),
                  .dx = static_cast<uint16_t>((bottom << 8) | right)});
}

// The PC's character generator holds the glyphs of code page 437.
int16_t DosPlatform::CodeOfCharacter(char32_t character) {
  return static_cast<int16_t>(UnicodeToCp437(character));
}

DosPlatform::DosPlatform()
    : start_cursor_shape_(Call(dw_int10, {.ax = 0x0300}).cx) {}

void DosPlatform::EndOnBreak() {
  SetCursorShape(start_cursor_shape_);
  Exit(kBreakExitCode);
}

bool DosPlatform::KeyAvailable() {
  // DOS first looks at the keyboard itself (AH=0Bh): a Ctrl-C waiting
  // there, or a Ctrl-Break since the last look, ends the program through
  // INT 23h, as for any DOS program that reads the console.
  Call(dw_int21, {.ax = 0x0B00});
  const Registers r = Call(dw_int16, {.ax = 0x0100});
  if ((r.flags & kZeroFlag) == 0) return true;
  // Nothing yet: the time slice goes back to a multitasker (or DOSBox's
  // idle), which answers this call when it knows it.
  Call(dw_int2f, {.ax = 0x1680});
  return false;
}

uint16_t DosPlatform::TakeKey() {
  const uint16_t key = Call(dw_int16, {.ax = 0x0000}).ax;
  // A DOS that left them in the buffer (DOSBox does) meets Ctrl-C
  // (character 03h) and Ctrl-Break (0000h) here: the end all the same.
  if (key == 0x0000 || (key & 0xFF) == 0x03) EndOnBreak();
  return key;
}

DosError DosPlatform::Open(const ByteString& name, uint8_t mode,
                           uint16_t& handle) {
  const Registers r = Call(
      dw_int21, {.ax = static_cast<uint16_t>(0x3D00 | mode),
                 .dx = OffsetOf(name.c_str())});
  if (Carry(r)) return ErrorOf(r);
  handle = r.ax;
  return DosError::kNone;
}

DosError DosPlatform::CreateNew(const ByteString& name, uint16_t attributes,
                                uint16_t& handle) {
  const Registers r = Call(
      dw_int21, {.ax = 0x5B00, .cx = attributes, .dx = OffsetOf(name.c_str())});
  if (Carry(r)) return ErrorOf(r);
  handle = r.ax;
  return DosError::kNone;
}

DosError DosPlatform::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                           uint16_t& read) {
  const Registers r = Call(
      dw_int21, {.ax = 0x3F00, .bx = handle, .cx = count, .dx = OffsetOf(buffer)});
  if (Carry(r)) return ErrorOf(r);
  read = r.ax;
  return DosError::kNone;
}

DosError DosPlatform::Write(uint16_t handle, const uint8_t* buffer,
                            uint16_t count, uint16_t& written) {
  const Registers r = Call(
      dw_int21, {.ax = 0x4000, .bx = handle, .cx = count, .dx = OffsetOf(buffer)});
  if (Carry(r)) return ErrorOf(r);
  written = r.ax;
  return DosError::kNone;
}

DosError DosPlatform::Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                           uint32_t& position) {
  const auto bits = static_cast<uint32_t>(offset);
  const Registers r = Call(
      dw_int21, {.ax = static_cast<uint16_t>(0x4200 | static_cast<uint8_t>(origin)),
                 .bx = handle,
                 .cx = static_cast<uint16_t>(bits >> 16),
                 .dx = static_cast<uint16_t>(bits)});
  if (Carry(r)) return ErrorOf(r);
  position = (static_cast<uint32_t>(r.dx) << 16) | r.ax;
  return DosError::kNone;
}

DosError DosPlatform::Close(uint16_t handle) {
  const Registers r = Call(dw_int21, {.ax = 0x3E00, .bx = handle});
  if (Carry(r)) return ErrorOf(r);
  return DosError::kNone;
}

DosError DosPlatform::ExtendedError() { return LastExtendedError(); }

uint16_t DosPlatform::DeviceInformation(uint16_t handle) {
  const Registers r = Call(dw_int21, {.ax = 0x4400, .bx = handle});
  return Carry(r) ? 0 : r.dx;
}

void DosPlatform::ConsoleOutput(uint8_t character) {
  // DL = FFh would ask function 06h for input; function 02h writes it.
  const uint16_t function = character == 0xFF ? 0x0200 : 0x0600;
  Call(dw_int21, {.ax = function, .dx = character});
}

uint8_t DosPlatform::FlushAndWaitKey() {
  return static_cast<uint8_t>(Call(dw_int21, {.ax = 0x0C07}).ax);
}

void DosPlatform::EndProcess(uint8_t exit_code) { Exit(exit_code); }

void DosPlatform::Wait(Duration duration) {
  if (duration.count() <= 0) return;
  constexpr int64_t kLongest = 0xFFFFFFFF;
  const auto micro = static_cast<uint32_t>(
      duration.count() < kLongest ? duration.count() : kLongest);
  Call(dw_int15, {.ax = 0x8600,
                  .cx = static_cast<uint16_t>(micro >> 16),
                  .dx = static_cast<uint16_t>(micro)});
}

}  // namespace datwatch::dos
