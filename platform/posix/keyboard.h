// The BIOS keyboard on a terminal: keys read from the terminal and parsed
// by KeyParser, kept in order until taken.
#ifndef DATWATCH_PLATFORM_TERMINAL_KEYBOARD_H_
#define DATWATCH_PLATFORM_TERMINAL_KEYBOARD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/posix/key_parser.h"

namespace datwatch {

class TerminalKeyboard {
 public:
  // An ESC with nothing after it for this long is the Esc key.
  static constexpr int kEscapeTimeoutMs = 50;

  // fd: the terminal, in the input mode of TtySession::Enter(). utf8: the
  // terminal sends UTF-8.
  explicit TerminalKeyboard(int fd, bool utf8 = true)
      : fd_(fd), parser_(utf8) {}

  // Whether a key is there, waiting up to wait_ms for one (0: only what has
  // already come; negative: until a key comes or input ends). Returns false
  // early when a signal interrupts the wait, so the owner can repaint.
  bool KeyAvailable(int wait_ms);

  // Takes the next key, waiting for one. Returns 0 when the terminal's
  // input has ended (hang-up) and no key is left. While waiting, the idle
  // hook (if any) runs after each signal and every 100 ms.
  uint16_t TakeKey();

  // Drops everything typed ahead: bytes the terminal holds (tcflush) and
  // keys already parsed.
  void FlushTypeAhead();

  // Runs while TakeKey() waits, e.g. to repaint after a window change.
  void SetIdleHook(std::function<void()> hook) { idle_hook_ = std::move(hook); }

  // Whether the terminal's input has ended (end of file, hang-up, error).
  bool input_closed() const { return closed_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what the terminal has (after poll said so).
  void ReadBytes();

  int fd_;
  KeyParser parser_;
  bool closed_ = false;
  Clock::time_point last_byte_{};
  std::function<void()> idle_hook_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TERMINAL_KEYBOARD_H_
