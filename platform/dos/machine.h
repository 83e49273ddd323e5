// The real-mode machine under the DOS program: software interrupts with
// their registers, and memory of other segments (the BIOS data area, video
// memory, the interrupt vectors).
//
// The program is one .COM segment: CS, DS, ES and SS all hold it, and a
// pointer is an offset into it. Code comes from the compiler's 16-bit mode
// and uses 32-bit registers, so it needs a 386 or later; the start-up code
// (runtime.cc) refuses an older processor before any such code runs.
#ifndef DATWATCH_PLATFORM_DOS_MACHINE_H_
#define DATWATCH_PLATFORM_DOS_MACHINE_H_

#include <cstdint>

namespace datwatch::dos {

// The registers an interrupt takes and gives back. flags is the FLAGS word
// after the interrupt; DS and ES are the program's segment.
struct Registers {
  uint16_t ax = 0;
  uint16_t bx = 0;
  uint16_t cx = 0;
  uint16_t dx = 0;
  uint16_t si = 0;
  uint16_t di = 0;
  uint16_t flags = 0;
};

inline constexpr uint16_t kCarryFlag = 0x0001;
inline constexpr uint16_t kZeroFlag = 0x0040;

extern "C" {
void dw_int10(Registers* registers);  // video BIOS
void dw_int15(Registers* registers);  // system services (the wait)
void dw_int16(Registers* registers);  // keyboard BIOS
void dw_int21(Registers* registers);  // DOS
void dw_int2f(Registers* registers);  // multiplex (idle)
}

inline Registers Call(void (*service)(Registers*), Registers registers) {
  service(&registers);
  return registers;
}

// The program's own segment (CS = DS = ES = SS).
inline uint16_t ProgramSegment() {
  uint16_t segment;
  asm volatile("movw %%cs, %0" : "=r"(segment));
  return segment;
}

// The offset of a pointer into the program's segment.
inline uint16_t OffsetOf(const void* pointer) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

inline uint8_t PeekByte(uint16_t segment, uint16_t offset) {
  uint8_t value;
  asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0"
               : "=q"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}

inline uint16_t PeekWord(uint16_t segment, uint16_t offset) {
  uint16_t value;
  asm volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0"
               : "=r"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}

inline void PokeWord(uint16_t segment, uint16_t offset, uint16_t value) {
  asm volatile("movw %0, %%fs\n\tmovw %2, %%fs:(%1)"
               :
               : "r"(segment), "b"(offset), "r"(value)
               : "memory");
}

// The BIOS data area.
inline constexpr uint16_t kBiosDataSegment = 0x0040;

// Ends the process at once (INT 21h AH=4Ch).
[[noreturn]] void Exit(uint8_t code);
// Writes text to standard error (handle 2), for the runtime's own refusals.
void WriteError(const char* text);

}  // namespace datwatch::dos

#endif  // DATWATCH_PLATFORM_DOS_MACHINE_H_
