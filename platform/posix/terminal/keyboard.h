// The BIOS keyboard on a terminal (the POSIX HostKeyboard): keys read from
// the terminal and parsed by KeyParser, kept in order until taken.
//
// Waits block in poll() with no time-out of their own: the only timer is the
// one that ends a pending ESC (or a character cut short), and only while such
// bytes are pending.
#ifndef DATWATCH_PLATFORM_POSIX_TERMINAL_KEYBOARD_H_
#define DATWATCH_PLATFORM_POSIX_TERMINAL_KEYBOARD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/pc/emulated_pc.h"
#include "platform/posix/terminal/key_parser.h"

namespace datwatch {

class TerminalKeyboard final : public HostKeyboard {
 public:
  // An ESC with nothing after it for this long is the Esc key.
  static constexpr int kEscapeTimeoutMs = 50;

  // fd: the terminal, in the input mode of TtySession::Enter(). utf8: the
  // terminal sends UTF-8. wake_fd: when readable, a wait in KeyAvailable()
  // ends early (TtySession::RepaintWakeFd()); -1 for none. The owner
  // empties it, or it ends every later wait at once too.
  explicit TerminalKeyboard(int fd, bool utf8 = true, int wake_fd = -1)
      : fd_(fd), wake_fd_(wake_fd), parser_(utf8) {}

  // Whether a key is there, waiting up to wait_ms for one (0: only what has
  // already come; negative: without limit). Returns false early when a
  // signal interrupts the wait, when wake_fd is readable, and when the
  // terminal's input has ended, so the owner can repaint or give up.
  bool KeyAvailable(int wait_ms);
  // HostKeyboard: without limit (wait) or only what has already come. A
  // wait that finds the terminal's input ended calls the input-end hook.
  bool KeyAvailable(bool wait) override;

  // Called by a key wait (KeyAvailable(bool)) that finds the terminal's
  // input ended (hang-up); it may end the process. None by default.
  void set_input_end_hook(std::function<void()> hook) { input_end_hook_ = std::move(hook); }

  // Takes the next key, waiting for one however long it takes (wake_fd
  // does not end this wait). Returns 0 when the terminal's input has ended
  // (hang-up) and no key is left.
  uint16_t TakeKey() override;

  // Drops everything typed ahead: bytes the terminal holds (tcflush) and
  // keys already parsed.
  void FlushTypeAhead() override;

  // Whether the terminal's input has ended (end of file, hang-up, error).
  bool input_closed() const override { return closed_; }

  // Whether bytes were read since the last call. The terminal lets only its
  // foreground group read, so the process was in front at that read.
  bool TakeReadInFront() { return std::exchange(read_in_front_, false); }

 private:
  using Clock = std::chrono::steady_clock;

  // KeyAvailable(), with or without wake_fd among what ends the wait.
  bool Wait(int wait_ms, bool wake);
  // Reads what the terminal has (after poll said so).
  void ReadBytes();

  int fd_;
  int wake_fd_;
  KeyParser parser_;
  bool closed_ = false;
  bool read_in_front_ = false;
  std::function<void()> input_end_hook_;
  Clock::time_point last_byte_{};
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_TERMINAL_KEYBOARD_H_
