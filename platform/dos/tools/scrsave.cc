// SCRSAVE name: writes the 4000 bytes of the text screen's page 0 (80 x 25
// cells, each a character and its attribute) to the file name, created or
// emptied, from the segment that the equipment list gives (B000h for a
// monochrome adapter, B800h otherwise). Exit code 0, or 1 when the file
// cannot be written.
#include "platform/dos/machine.h"
#include "platform/dos/runtime.h"

namespace {

using namespace datwatch::dos;

constexpr uint16_t kScreenBytes = 80 * 25 * 2;
unsigned char screen[kScreenBytes];
char name[128];

}  // namespace

extern "C" [[noreturn]] void dw_main() {
  uint8_t length = 0;
  const char* tail = CommandTail(length);
  uint8_t n = 0;
  while (n < length && tail[n] != ' ' && tail[n] != '\r' && n + 1u < sizeof name) {
    name[n] = tail[n];
    ++n;
  }
  name[n] = '\0';
  if (n == 0) {
    WriteError("usage: SCRSAVE file\r\n");
    Exit(2);
  }
  const bool mono = (PeekWord(kBiosDataSegment, 0x10) & 0x30) == 0x30;
  const uint16_t segment = mono ? 0xB000 : 0xB800;
  for (uint16_t i = 0; i < kScreenBytes; ++i) screen[i] = PeekByte(segment, i);
  const Registers created = Call(dw_int21, {.ax = 0x3C00, .cx = 0, .dx = OffsetOf(name)});
  if ((created.flags & kCarryFlag) != 0) Exit(1);
  const Registers written = Call(dw_int21, {.ax = 0x4000, .bx = created.ax,
                                            .cx = kScreenBytes, .dx = OffsetOf(screen)});
  const Registers closed = Call(dw_int21, {.ax = 0x3E00, .bx = created.ax});
  const bool failed = (written.flags & kCarryFlag) != 0 || written.ax != kScreenBytes ||
                      (closed.flags & kCarryFlag) != 0;
  Exit(failed ? 1 : 0);
}
