// DATWATCH.COM: checks that PCBOARD.DAT can be opened in every directory
// that DATWATCH.LOC in the current directory lists, on DOS itself.
//
// For the whole run the critical-error interrupt (INT 24h) is answered
// "fail": a drive that is not ready, write-protected or failing fails the
// call at once, and the run makes it a miss or the report, never a question
// over the frame. Ctrl-C and Ctrl-Break (INT 23h) end the run as DOS ends a
// program, with the cursor shown again in the shape it had. DOS puts both
// vectors back when the process ends, however it ends.
#include <new>

#include "app/watcher.h"
#include "platform/dos/dos_platform.h"
#include "platform/dos/machine.h"
#include "platform/dos/runtime.h"

// The two interrupt handlers, plain 16-bit code. dw_break_shape is the
// cursor shape of the start, put back before DOS ends the program (a
// return with the carry flag set tells DOS to end it).
asm(R"(
  .pushsection .text
  .code16
  .globl dw_critical_error
dw_critical_error:
  movb $3, %al
  iret
  .globl dw_break
dw_break:
  pushw %ax
  pushw %cx
  pushw %bp
  movb $0x01, %ah
  movw %cs:dw_break_shape, %cx
  int $0x10
  popw %bp
  popw %cx
  popw %ax
  stc
  lret
  .code16gcc
  .popsection
)");

extern "C" {
void dw_critical_error();
void dw_break();
uint16_t dw_break_shape = 0;
}

namespace {

using datwatch::Watcher;
using datwatch::dos::Call;
using datwatch::dos::DosPlatform;
using datwatch::dos::OffsetOf;
using datwatch::dos::dw_int21;

// Sets an interrupt vector to a handler of the program's segment.
void SetVector(uint8_t vector, void (*handler)()) {
  Call(dw_int21, {.ax = static_cast<uint16_t>(0x2500 | vector),
                  .dx = OffsetOf(reinterpret_cast<const void*>(handler))});
}

// The machine and the run live in static storage: the run's list alone
// takes more than the stack could spare.
alignas(DosPlatform) unsigned char platform_storage[sizeof(DosPlatform)];
alignas(Watcher) unsigned char watcher_storage[sizeof(Watcher)];

}  // namespace

extern "C" [[noreturn]] void dw_main() {
  auto* platform = new (platform_storage) DosPlatform();
  dw_break_shape = platform->start_cursor_shape();
  SetVector(0x24, dw_critical_error);
  SetVector(0x23, dw_break);
  auto* watcher = new (watcher_storage) Watcher(*platform);
  platform->EndProcess(watcher->Run());
}
