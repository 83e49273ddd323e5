// The small runtime of the DOS programs: start-up, memory, the functions
// the compiler calls, the memory guard of the seam (platform/memory_guard.h).
//
// The start-up code checks the processor (a 386 or later) and the DOS
// version (3.0 or later), clears the zeroed data, sets up the memory for
// texts between the end of the program's data and its stack, runs the
// constructors of static objects and calls dw_main(), which each program
// defines and which never returns: a program ends with INT 21h AH=4Ch.
// Static objects are never destroyed.
#ifndef DATWATCH_PLATFORM_DOS_RUNTIME_H_
#define DATWATCH_PLATFORM_DOS_RUNTIME_H_

#include <cstddef>
#include <cstdint>

// The program's entry point, after the start-up.
extern "C" [[noreturn]] void dw_main();

namespace datwatch::dos {

// The bytes kept for the stack below the top of the program's segment:
// a run takes about 1.1 KB of it (measured on the demo, its log and the
// report), the rest is for the interrupts that come while it runs.
inline constexpr uint16_t kStackBytes = 4096;

// The memory for texts: a first-fit heap between the end of the program's
// data and its stack. Allocate gives nullptr when no free block is large
// enough.
void* Allocate(size_t size);
void Release(void* block);

// The program's command tail (PSP:81h), without its leading blanks, and its
// length.
const char* CommandTail(uint8_t& length);

}  // namespace datwatch::dos

#endif  // DATWATCH_PLATFORM_DOS_RUNTIME_H_
