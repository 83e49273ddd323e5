// The BIOS keyboard on a Windows console (the Windows HostKeyboard): key
// events read with ReadConsoleInputW, kept in order until taken.
//
// A key is one key-down event that carries a character or a virtual key
// other than a modifier (Shift, Ctrl, Alt, the Windows keys, the lock keys).
// Key-up, mouse, focus, menu and size events are not keys; a size event
// tells the owner to show the frame again. The PC key code is the event's
// scan code in the high byte and its character in the PC code page in the
// low byte (0 for a key without one, and for a character that the code page
// lacks). Esc is known by its virtual key, since some consoles give it no
// character. A character outside the Basic Multilingual Plane comes as two
// events (a surrogate pair): it is one key.
//
// While the keyboard is in use the console's input mode has no line input
// and no echo, Ctrl-C and Ctrl-Break reach the control handler, and size
// events are reported; Restore() puts the mode back.
#ifndef DATWATCH_PLATFORM_WINDOWS_CONSOLE_KEYBOARD_H_
#define DATWATCH_PLATFORM_WINDOWS_CONSOLE_KEYBOARD_H_

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/pc/emulated_pc.h"

namespace datwatch {

// One key event of the console, as far as a key needs it.
struct ConsoleKeyEvent {
  bool key_down = true;
  uint16_t virtual_key = 0;
  uint16_t scan_code = 0;
  char16_t character = 0;  // UTF-16 unit; 0 for none
};

// Turns key events into PC key codes.
class ConsoleKeyDecoder {
 public:
  // The key that this event completes, if any.
  std::optional<uint16_t> Decode(const ConsoleKeyEvent& event);
  // Forgets a half-received surrogate pair.
  void Clear() { pending_high_.reset(); }

 private:
  struct Pending {
    uint16_t scan_code;
  };
  std::optional<Pending> pending_high_;
};

class ConsoleKeyboard final : public HostKeyboard {
 public:
  // in: a handle of the console's input buffer (CONIN$). Sets the input
  // mode and looks at the input once (some consoles leave the terminal
  // echoing until the first console-input call).
  explicit ConsoleKeyboard(void* in);
  ~ConsoleKeyboard() override;

  ConsoleKeyboard(const ConsoleKeyboard&) = delete;
  ConsoleKeyboard& operator=(const ConsoleKeyboard&) = delete;

  // Whether a key is there. With wait, blocks until an event comes first
  // when none is there (returning false when it was no key, e.g. a size
  // event); without, looks only at what has come.
  bool KeyAvailable(bool wait) override;
  // Takes the next key; 0 when none is there.
  uint16_t TakeKey() override;
  // Drops everything typed ahead (FlushConsoleInputBuffer).
  void FlushTypeAhead() override;
  // Whether the console's input has failed (closed); no key will come.
  bool input_closed() const override { return closed_; }
  // Whether a size event came since the last call.
  bool TakeWindowChange();
  // Puts the input mode back as it was.
  void Restore();

 private:
  // Reads the events that are there into keys_.
  void ReadEvents();

  void* in_;
  uint32_t saved_mode_ = 0;
  bool mode_saved_ = false;
  bool closed_ = false;
  bool window_changed_ = false;
  ConsoleKeyDecoder decoder_;
  std::deque<uint16_t> keys_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_CONSOLE_KEYBOARD_H_
