// The BIOS keyboard on a Windows console (the Windows HostKeyboard): key
// events read with ReadConsoleInputW, kept in order until taken.
//
// One key per character the user produced, and one per other key pressed
// (a function or cursor key), as keys typed ahead on a terminal count:
//  - A key-down event that carries a character, or a virtual key other than
//    a modifier (Shift, Ctrl, Alt, the Windows keys, the lock keys), is a
//    key; its repeat count n (a key held down) makes it n keys.
//  - Alt with the digits of the numeric keypad types one character: the
//    digits' key-downs (Alt held, no character) are not keys, and the
//    character comes with the key-up of Alt, which is then one key.
//  - A dead key (an accent that waits for the next key) comes as a key-down
//    without a character of a key that types characters: it is not a key.
//    The console then delivers what it composed: one character with a
//    letter that takes the accent, the accent and the other key's character
//    (two) otherwise, the accent alone with the space bar; each is a key.
//  - Key-up events (but Alt's with a character), mouse, focus, menu and size
//    events are not keys; a size event tells the owner to show the frame
//    again.
// The PC key code is the event's scan code in the high byte and its
// character in the PC code page (PcGlyphs) in the low byte (0 for a key
// without one, and for a character that the code page lacks). Esc is known
// by its virtual key, since some consoles give it no character. A character
// outside the Basic Multilingual Plane comes as two events (a surrogate
// pair): it is one key.
//
// While the keyboard is in use the console's input mode has no line input
// and no echo, Ctrl-C and Ctrl-Break reach the control handler, and size
// events are reported; Restore() puts the mode back.
#ifndef DATWATCH_PLATFORM_WINDOWS_CONSOLE_KEYBOARD_H_
#define DATWATCH_PLATFORM_WINDOWS_CONSOLE_KEYBOARD_H_

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/windows/pc_glyphs.h"
#include "platform/pc/emulated_pc.h"

namespace datwatch {

// One key event of the console, as far as a key needs it.
struct ConsoleKeyEvent {
  bool key_down = true;
  uint16_t virtual_key = 0;
  uint16_t scan_code = 0;
  char16_t character = 0;  // UTF-16 unit; 0 for none
  uint32_t control_keys = 0;  // dwControlKeyState
  uint16_t repeat_count = 1;
};

// Turns key events into PC key codes.
class ConsoleKeyDecoder {
 public:
  explicit ConsoleKeyDecoder(PcGlyphs glyphs = PcGlyphs()) : glyphs_(glyphs) {}
  // Appends the keys that this event completes, if any, to keys.
  void Decode(const ConsoleKeyEvent& event, std::deque<uint16_t>& keys);
  // Forgets a half-received surrogate pair.
  void Clear() { pending_high_.reset(); }

 private:
  struct Pending {
    uint16_t scan_code;
  };
  uint16_t KeyCode(uint16_t scan_code, char32_t character) const;

  PcGlyphs glyphs_;
  std::optional<Pending> pending_high_;
};

class ConsoleKeyboard final : public HostKeyboard {
 public:
  // in: a handle of the console's input buffer (CONIN$). Sets the input
  // mode and looks at the input once (some consoles leave the terminal
  // echoing until the first console-input call). Characters become PC codes
  // by glyphs.
  explicit ConsoleKeyboard(void* in, PcGlyphs glyphs = PcGlyphs::ForOemCodePage());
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

  // The console's input mode while the run owns it: key and size events,
  // Ctrl-C as a control event, no line input or echo, and no Quick Edit
  // (with it a click starts a selection, and every write to the console
  // waits until the selection ends); ENABLE_EXTENDED_FLAGS (80h) makes the
  // console take the Quick Edit (40h) and Insert (20h) bits as given.
  static constexpr uint32_t kRunInputMode = 0x0001 | 0x0008 | 0x0080;
  // The mode that puts a saved one back, its Quick Edit and Insert bits
  // included.
  static constexpr uint32_t RestoredInputMode(uint32_t saved) { return saved | 0x0080; }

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
