#include "platform/dos/runtime.h"

#include <new>

#include "platform/dos/machine.h"
#include "platform/memory_guard.h"

// --- Start-up -----------------------------------------------------------------
//
// DOS enters a .COM program at offset 100h with every segment register on
// its segment and SP at the top of the memory it was given. Up to the
// processor check the code is plain 8086 code; after it the 32-bit registers
// may be used, and ESP is cleared above SP so that the compiler's 32-bit
// addressing stays inside the segment.
asm(R"(
  .pushsection .startup, "ax"
  .code16
  .globl _start
_start:
  pushf
  popw %ax
  movw %ax, %cx
  andw $0x0FFF, %ax
  pushw %ax
  popf
  pushf
  popw %ax
  andw $0xF000, %ax
  cmpw $0xF000, %ax
  je 1f
  orw $0xF000, %cx
  pushw %cx
  popf
  pushf
  popw %ax
  testw $0xF000, %ax
  jz 1f
  movb $0x30, %ah
  int $0x21
  cmpb $3, %al
  jb 2f
  cld
  movw $__bss_start, %di
  movw $__bss_end, %cx
  subw %di, %cx
  xorb %al, %al
  rep stosb
  movzwl %sp, %esp
  xorl %ebp, %ebp
  calll dw_start
1:
  movw $dw_need_386, %dx
  jmp 3f
2:
  movw $dw_need_dos3, %dx
3:
  movb $0x09, %ah
  int $0x21
  movw $0x4CFF, %ax
  int $0x21
dw_need_386:
  .ascii "This program needs an 80386 processor or later.\r\n$"
dw_need_dos3:
  .ascii "This program needs DOS 3.0 or later.\r\n$"
  .code16gcc
  .popsection
)");

// --- Software interrupts ----------------------------------------------------------
//
// dw_intNN(Registers*): loads AX, BX, CX, DX, SI and DI from the block,
// raises the interrupt and stores the six registers and FLAGS back. The
// caller's EBX, ESI, EDI, EBP, DS and ES are kept (BIOS and DOS calls may
// change any of them); the block is addressed through SS, which no service
// changes.
#define DW_INTERRUPT_STUB(name, vector)  \
  asm(".pushsection .text\n"             \
      ".globl " #name "\n"               \
      #name ":\n"                        \
      "  pushl %ebp\n"                   \
      "  pushl %ebx\n"                   \
      "  pushl %esi\n"                   \
      "  pushl %edi\n"                   \
      "  pushw %ds\n"                    \
      "  pushw %es\n"                    \
      "  movl 24(%esp), %ebp\n"          \
      "  pushl %ebp\n"                   \
      "  movw 0(%ebp), %ax\n"            \
      "  movw 2(%ebp), %bx\n"            \
      "  movw 4(%ebp), %cx\n"            \
      "  movw 6(%ebp), %dx\n"            \
      "  movw 8(%ebp), %si\n"            \
      "  movw 10(%ebp), %di\n"           \
      "  int $" #vector "\n"             \
      "  pushfw\n"                       \
      "  movl 2(%esp), %ebp\n"           \
      "  movw %ax, 0(%ebp)\n"            \
      "  movw %bx, 2(%ebp)\n"            \
      "  movw %cx, 4(%ebp)\n"            \
      "  movw %dx, 6(%ebp)\n"            \
      "  movw %si, 8(%ebp)\n"            \
      "  movw %di, 10(%ebp)\n"           \
      "  popw %ax\n"                     \
      "  movw %ax, 12(%ebp)\n"           \
      "  addl $4, %esp\n"                \
      "  popw %es\n"                     \
      "  popw %ds\n"                     \
      "  popl %edi\n"                    \
      "  popl %esi\n"                    \
      "  popl %ebx\n"                    \
      "  popl %ebp\n"                    \
      "  retl\n"                         \
      ".popsection\n")

DW_INTERRUPT_STUB(dw_int10, 0x10);
DW_INTERRUPT_STUB(dw_int15, 0x15);
DW_INTERRUPT_STUB(dw_int16, 0x16);
DW_INTERRUPT_STUB(dw_int21, 0x21);
DW_INTERRUPT_STUB(dw_int2f, 0x2F);

// --- Returning to a guard -------------------------------------------------------------
//
// dw_save(Context*) keeps EBX, ESI, EDI, EBP, ESP and the return address and
// gives 0; dw_resume(Context*) goes back to that return with 1. The frame of
// dw_save's caller must still be live.
asm(R"(
  .pushsection .text
  .globl dw_save
dw_save:
  movl 4(%esp), %eax
  movl %ebx, 0(%eax)
  movl %esi, 4(%eax)
  movl %edi, 8(%eax)
  movl %ebp, 12(%eax)
  leal 4(%esp), %ecx
  movl %ecx, 16(%eax)
  movl (%esp), %ecx
  movl %ecx, 20(%eax)
  xorl %eax, %eax
  retl
  .globl dw_resume
dw_resume:
  movl 4(%esp), %eax
  movl 0(%eax), %ebx
  movl 4(%eax), %esi
  movl 8(%eax), %edi
  movl 12(%eax), %ebp
  movl 16(%eax), %esp
  movl 20(%eax), %ecx
  movl $1, %eax
  jmpl *%ecx
  .popsection
)");

namespace {

struct Context {
  uint32_t ebx, esi, edi, ebp, esp, eip;
};

}  // namespace

extern "C" {
__attribute__((returns_twice)) int dw_save(Context* context);
[[noreturn]] void dw_resume(Context* context);
}

namespace datwatch {

namespace {

struct Guard {
  Context context;
  Guard* outer;
};

Guard* innermost_guard = nullptr;

// Memory ran out: back to the innermost guard, or the end of the program
// when there is none.
[[noreturn]] void OutOfMemory() {
  if (Guard* guard = innermost_guard) {
    innermost_guard = guard->outer;
    dw_resume(&guard->context);
  }
  dos::WriteError("Not enough memory\r\n");
  dos::Exit(0xFF);
}

[[noreturn]] void InternalError() {
  dos::WriteError("Internal error\r\n");
  dos::Exit(0xFF);
}

}  // namespace

bool RunGuarded(GuardedStep step, void* context) {
  Guard guard;
  guard.outer = innermost_guard;
  if (dw_save(&guard.context) != 0) return true;
  innermost_guard = &guard;
  step(context);
  innermost_guard = guard.outer;
  return false;
}

namespace dos {

[[noreturn]] void Exit(uint8_t code) {
  for (;;) {
    Call(dw_int21, {.ax = static_cast<uint16_t>(0x4C00 | code)});
  }
}

void WriteError(const char* text) {
  uint16_t length = 0;
  while (text[length] != '\0') ++length;
  Call(dw_int21, {.ax = 0x4000, .bx = 2, .cx = length, .dx = OffsetOf(text)});
}

const char* CommandTail(uint8_t& length) {
  uint8_t count = PeekByte(ProgramSegment(), 0x80);
  if (count > 126) count = 126;
  const char* tail = reinterpret_cast<const char*>(0x81);
  while (count > 0 && (*tail == ' ' || *tail == '\t')) {
    ++tail;
    --count;
  }
  length = count;
  return tail;
}

// --- Memory for texts ---------------------------------------------------------------
//
// Blocks lie end to end from heap_begin to heap_end. Each begins with a
// word: its size in bytes, header included (even), with bit 0 set while it
// is in use. Free neighbours are joined when an allocation walks over them.
namespace {

uint16_t heap_begin = 0;
uint16_t heap_end = 0;

inline uint16_t& HeaderAt(uint16_t offset) {
  return *reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(offset));
}

constexpr uint16_t kUsed = 1;
constexpr uint16_t kHeader = 2;
constexpr uint16_t kSmallest = 4;

void InitialiseHeap(uint16_t begin, uint16_t end) {
  heap_begin = static_cast<uint16_t>((begin + 1) & ~1);
  heap_end = static_cast<uint16_t>(end & ~1);
  HeaderAt(heap_begin) = static_cast<uint16_t>(heap_end - heap_begin);
}

// Joins the free blocks that follow the free block at offset.
void JoinFree(uint16_t offset) {
  uint16_t& header = HeaderAt(offset);
  for (;;) {
    const uint16_t next = static_cast<uint16_t>(offset + header);
    if (next >= heap_end || (HeaderAt(next) & kUsed) != 0) return;
    header = static_cast<uint16_t>(header + HeaderAt(next));
  }
}

}  // namespace

void* Allocate(size_t size) {
  if (size > 0xFFF0u) return nullptr;
  uint16_t need = static_cast<uint16_t>((size + kHeader + 1) & ~size_t{1});
  if (need < kSmallest) need = kSmallest;
  for (uint16_t at = heap_begin; at < heap_end;) {
    uint16_t& header = HeaderAt(at);
    if ((header & kUsed) == 0) {
      JoinFree(at);
      if (header >= need) {
        const uint16_t rest = static_cast<uint16_t>(header - need);
        if (rest >= kSmallest) {
          HeaderAt(static_cast<uint16_t>(at + need)) = rest;
          header = need;
        }
        header = static_cast<uint16_t>(header | kUsed);
        return reinterpret_cast<void*>(static_cast<uintptr_t>(at + kHeader));
      }
    }
    at = static_cast<uint16_t>(at + (header & ~kUsed));
  }
  return nullptr;
}

void Release(void* block) {
  if (block == nullptr) return;
  const uint16_t at = static_cast<uint16_t>(OffsetOf(block) - kHeader);
  HeaderAt(at) = static_cast<uint16_t>(HeaderAt(at) & ~kUsed);
}

}  // namespace dos
}  // namespace datwatch

extern "C" {

extern char __bss_end[];
using Constructor = void (*)();
extern Constructor __init_array_start[];
extern Constructor __init_array_end[];

// Called by the start-up code once the zeroed data is cleared.
[[noreturn]] void dw_start() {
  using namespace datwatch::dos;
  uint32_t stack_pointer;
  asm volatile("movl %%esp, %0" : "=r"(stack_pointer));
  const uint32_t data_end = OffsetOf(__bss_end);
  // At least one kibibyte for texts beyond the stack, or nothing runs: the
  // end of memory that runs out with no guard set.
  if (stack_pointer < data_end + kStackBytes + 1024u) datwatch::OutOfMemory();
  InitialiseHeap(static_cast<uint16_t>(data_end),
                 static_cast<uint16_t>(stack_pointer - kStackBytes));
  for (Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
  dw_main();
}

// The C functions that the compiler's code calls.
void* memcpy(void* to, const void* from, size_t count) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  while (count-- > 0) *out++ = *in++;
  return to;
}

void* memmove(void* to, const void* from, size_t count) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (out < in) {
    while (count-- > 0) *out++ = *in++;
  } else {
    while (count-- > 0) out[count] = in[count];
  }
  return to;
}

void* memset(void* to, int value, size_t count) {
  auto* out = static_cast<unsigned char*>(to);
  while (count-- > 0) *out++ = static_cast<unsigned char>(value);
  return to;
}

int memcmp(const void* a, const void* b, size_t count) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; count > 0; --count, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

void* memchr(const void* where, int value, size_t count) {
  const auto* p = static_cast<const unsigned char*>(where);
  for (; count > 0; --count, ++p) {
    if (*p == static_cast<unsigned char>(value)) return const_cast<unsigned char*>(p);
  }
  return nullptr;
}

size_t strlen(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

// A pure virtual function called, and the destructors of static objects,
// which a program that ends with INT 21h AH=4Ch never runs.
[[noreturn]] void __cxa_pure_virtual() { datwatch::InternalError(); }
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }
void* __dso_handle = nullptr;

}  // extern "C"

// The standard library's failures: memory that runs out, a text grown
// beyond its largest size, and the errors of a program's logic.
namespace std {
[[noreturn]] void __throw_bad_alloc() { datwatch::OutOfMemory(); }
[[noreturn]] void __throw_bad_array_new_length() { datwatch::OutOfMemory(); }
[[noreturn]] void __throw_length_error(const char*) { datwatch::OutOfMemory(); }
[[noreturn]] void __throw_logic_error(const char*) { datwatch::InternalError(); }
[[noreturn]] void __throw_out_of_range(const char*) { datwatch::InternalError(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { datwatch::InternalError(); }
[[noreturn]] void __throw_invalid_argument(const char*) { datwatch::InternalError(); }
[[noreturn]] void __throw_bad_optional_access() { datwatch::InternalError(); }
}  // namespace std

void* operator new(size_t size) {
  if (void* block = datwatch::dos::Allocate(size)) return block;
  datwatch::OutOfMemory();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return datwatch::dos::Allocate(size);
}
void operator delete(void* block) noexcept { datwatch::dos::Release(block); }
void operator delete[](void* block) noexcept { datwatch::dos::Release(block); }
void operator delete(void* block, size_t) noexcept { datwatch::dos::Release(block); }
void operator delete[](void* block, size_t) noexcept { datwatch::dos::Release(block); }
