// KEYFEED count [C]: stays resident and places count Enter keys (scan code
// 1Ch, character 0Dh), or with C count Ctrl-C keys (2Eh, 03h), one at a
// time, in the BIOS keyboard buffer: from the user timer tick (INT 1Ch),
// every fourth tick at which the buffer is empty. A program started after it meets them as typed keys, also after
// it has emptied the buffer (a key wait that flushes the type-ahead first).
#include "platform/dos/machine.h"
#include "platform/dos/runtime.h"

asm(R"(
  .pushsection .text
  .code16
  .globl dw_tick
dw_tick:
  pushf
  lcall *%cs:dw_old_tick
  cmpw $0, %cs:dw_keys_left
  je 9f
  decb %cs:dw_tick_wait
  jnz 9f
  movb $4, %cs:dw_tick_wait
  pushw %ax
  pushw %bx
  pushw %ds
  movw $0x40, %ax
  movw %ax, %ds
  movw 0x1A, %bx
  cmpw 0x1C, %bx
  jne 8f
  movw 0x1C, %bx
  movw %cs:dw_key, %ax
  movw %ax, (%bx)
  addw $2, %bx
  cmpw 0x82, %bx
  jb 7f
  movw 0x80, %bx
7:
  movw %bx, 0x1C
  decw %cs:dw_keys_left
8:
  popw %ds
  popw %bx
  popw %ax
9:
  iret
  .code16gcc
  .popsection
)");

extern "C" {
void dw_tick();
uint16_t dw_old_tick[2] = {0, 0};  // offset, segment
uint16_t dw_keys_left = 0;
uint8_t dw_tick_wait = 4;
uint16_t dw_key = 0x1C0D;
extern char __bss_end[];
}

extern "C" [[noreturn]] void dw_main() {
  using namespace datwatch::dos;
  uint8_t length = 0;
  const char* tail = CommandTail(length);
  uint16_t count = 0;
  uint8_t i = 0;
  for (; i < length && tail[i] >= '0' && tail[i] <= '9'; ++i) {
    count = static_cast<uint16_t>(count * 10 + (tail[i] - '0'));
  }
  if (i == 0) {
    WriteError("usage: KEYFEED count [C]\r\n");
    Exit(2);
  }
  for (; i < length; ++i) {
    if (tail[i] == 'C' || tail[i] == 'c') dw_key = 0x2E03;
  }
  dw_keys_left = count;
  constexpr uint16_t kTickVector = 0x1C * 4;
  asm volatile("cli");
  dw_old_tick[0] = PeekWord(0, kTickVector);
  dw_old_tick[1] = PeekWord(0, kTickVector + 2);
  PokeWord(0, kTickVector, OffsetOf(reinterpret_cast<const void*>(dw_tick)));
  PokeWord(0, kTickVector + 2, ProgramSegment());
  asm volatile("sti");
  // Resident: the program segment prefix, the code and the data.
  const auto paragraphs =
      static_cast<uint16_t>((OffsetOf(__bss_end) + 15u) / 16u);
  for (;;) Call(dw_int21, {.ax = 0x3100, .dx = paragraphs});
}
