// DATWATCH.COM: checks that PCBOARD.DAT can be opened in every directory
// that DATWATCH.LOC in the current directory lists, on DOS itself.
//
// The check takes no arguments. As the other builds, the program answers
// /? (also -h and --help) and --version, and refuses any other command line
// with exit code 2, before anything is drawn or opened
// (platform/pc/command_line.h, with the texts DOS programs give: CR LF).
// An answer that cannot be written in full is exit code 1, with a message
// on standard error.
//
// For the whole run the critical-error interrupt (INT 24h) is answered
// "fail": a drive that is not ready, write-protected or failing fails the
// call at once, and the run makes it a miss or the report, never a question
// over the frame. Ctrl-C and Ctrl-Break (INT 23h) end the run as DOS ends a
// program, with the cursor shown again in the shape it had. DOS puts both
// vectors back when the process ends, however it ends.
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "app/watcher.h"
#include "platform/pc/command_line.h"
#include "platform/dos/dos_platform.h"
#include "platform/dos/machine.h"
#include "platform/dos/runtime.h"

#ifndef DATWATCH_VERSION
#error "DATWATCH_VERSION (the project's version) is defined by the build"
#endif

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
using datwatch::dos::Registers;
using datwatch::dos::dw_int21;

// Sets an interrupt vector to a handler of the program's segment.
void SetVector(uint8_t vector, void (*handler)()) {
  Call(dw_int21, {.ax = static_cast<uint16_t>(0x2500 | vector),
                  .dx = OffsetOf(reinterpret_cast<const void*>(handler))});
}

// The words of the command tail, split at blanks and tabs (DOS passes the
// tail as it was typed), after the program's name: argc and argv as a C
// program gets them.
constexpr int kMostWords = 64;
char tail_words[128];
const char* word_list[kMostWords + 1];

int SplitCommandTail() {
  uint8_t length = 0;
  const char* tail = datwatch::dos::CommandTail(length);
  int count = 0;
  word_list[count++] = "DATWATCH";
  uint8_t at = 0;
  bool in_word = false;
  for (uint8_t i = 0; i < length && tail[i] != '\r'; ++i) {
    const char c = tail[i];
    if (c == ' ' || c == '\t') {
      if (in_word) tail_words[at++] = '\0';
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (count == kMostWords) break;
      word_list[count++] = tail_words + at;
      in_word = true;
    }
    tail_words[at++] = c;
  }
  tail_words[at] = '\0';
  word_list[count] = nullptr;
  return count;
}

// Writes all of text to a handle; the reason when that fails.
std::optional<std::string> WriteAll(uint16_t handle, std::string_view text) {
  while (!text.empty()) {
    const auto count = static_cast<uint16_t>(text.size() < 0x8000 ? text.size() : 0x8000);
    const Registers r = Call(dw_int21, {.ax = 0x4000, .bx = handle, .cx = count,
                                        .dx = OffsetOf(text.data())});
    if ((r.flags & datwatch::dos::kCarryFlag) != 0) {
      return "DOS error " + std::to_string(r.ax);
    }
    if (r.ax == 0) return std::string("Disk full");
    text.remove_prefix(r.ax);
  }
  return std::nullopt;
}

// Answers a command line with arguments, and ends the program; returns when
// there are none.
void AnswerCommandLine() {
  const int argc = SplitCommandTail();
  const std::optional<datwatch::CommandLineAnswer> answer = datwatch::AnswerCommandLine(
      argc, word_list, DATWATCH_VERSION, datwatch::CommandLineHost::kWindows);
  if (!answer) return;
  if (const std::optional<std::string> reason = WriteAll(1, answer->standard_output)) {
    WriteAll(2, datwatch::OutputFailureMessage(*reason, datwatch::CommandLineHost::kWindows));
    datwatch::dos::Exit(datwatch::kOutputFailureStatus);
  }
  WriteAll(2, answer->standard_error);
  datwatch::dos::Exit(static_cast<uint8_t>(answer->exit_status));
}

// The machine and the run live in static storage: the run's list alone
// takes more than the stack could spare.
alignas(DosPlatform) unsigned char platform_storage[sizeof(DosPlatform)];
alignas(Watcher) unsigned char watcher_storage[sizeof(Watcher)];

}  // namespace

extern "C" [[noreturn]] void dw_main() {
  AnswerCommandLine();
  auto* platform = new (platform_storage) DosPlatform();
  dw_break_shape = platform->start_cursor_shape();
  SetVector(0x24, dw_critical_error);
  SetVector(0x23, dw_break);
  auto* watcher = new (watcher_storage) Watcher(*platform);
  platform->EndProcess(watcher->Run());
}
