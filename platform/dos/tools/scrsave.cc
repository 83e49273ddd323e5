// SCRSAVE name [cursor]: writes the 4000 bytes of the text screen's page 0
// (80 x 25 cells, each a character and its attribute) to the file name,
// created or emptied, from the segment that the equipment list gives
// (B000h for a monochrome adapter, B800h otherwise); and to the file
// cursor, when one is named, the cursor of page 0 in four bytes: its row
// and column (0-based) and its shape (start line, then end line; bit 5 of
// the start line set when it is hidden). Exit code 0, or 1 when a file
// cannot be written.
#include "platform/dos/machine.h"
#include "platform/dos/runtime.h"

namespace {

using namespace datwatch::dos;

constexpr uint16_t kScreenBytes = 80 * 25 * 2;
unsigned char screen[kScreenBytes];
char name[128];
char cursor_name[128];
unsigned char cursor[4];

// The next word of the command tail into out (at most 127 bytes); gives the
// place after it.
uint8_t TakeWord(const char* tail, uint8_t length, uint8_t at, char* out) {
  while (at < length && tail[at] == ' ') ++at;
  uint8_t n = 0;
  while (at < length && tail[at] != ' ' && tail[at] != '\r' && n < 127) out[n++] = tail[at++];
  out[n] = '\0';
  return at;
}

// Writes count bytes to a new file; false when that fails.
bool WriteFile(const char* file, const unsigned char* bytes, uint16_t count) {
  const Registers created = Call(dw_int21, {.ax = 0x3C00, .cx = 0, .dx = OffsetOf(file)});
  if ((created.flags & kCarryFlag) != 0) return false;
  const Registers written = Call(dw_int21, {.ax = 0x4000, .bx = created.ax,
                                            .cx = count, .dx = OffsetOf(bytes)});
  const Registers closed = Call(dw_int21, {.ax = 0x3E00, .bx = created.ax});
  return (written.flags & kCarryFlag) == 0 && written.ax == count &&
         (closed.flags & kCarryFlag) == 0;
}

}  // namespace

extern "C" [[noreturn]] void dw_main() {
  uint8_t length = 0;
  const char* tail = CommandTail(length);
  const uint8_t after = TakeWord(tail, length, 0, name);
  TakeWord(tail, length, after, cursor_name);
  if (name[0] == '\0') {
    WriteError("usage: SCRSAVE file [cursor]\r\n");
    Exit(2);
  }
  const bool mono = (PeekWord(kBiosDataSegment, 0x10) & 0x30) == 0x30;
  const uint16_t segment = mono ? 0xB000 : 0xB800;
  for (uint16_t i = 0; i < kScreenBytes; ++i) screen[i] = PeekByte(segment, i);
  const Registers r = Call(dw_int10, {.ax = 0x0300, .bx = 0});
  cursor[0] = static_cast<unsigned char>(r.dx >> 8);
  cursor[1] = static_cast<unsigned char>(r.dx);
  cursor[2] = static_cast<unsigned char>(r.cx >> 8);
  cursor[3] = static_cast<unsigned char>(r.cx);
  bool written = WriteFile(name, screen, kScreenBytes);
  if (cursor_name[0] != '\0') written = WriteFile(cursor_name, cursor, 4) && written;
  Exit(written ? 0 : 1);
}
