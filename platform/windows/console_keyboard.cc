#include "platform/windows/console_keyboard.h"

#include <windows.h>

#include <array>

namespace datwatch {

static_assert(ConsoleKeyboard::kRunInputMode ==
              (ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS));
static_assert(ConsoleKeyboard::RestoredInputMode(0) == ENABLE_EXTENDED_FLAGS);
namespace {

constexpr uint8_t kEscape = 0x1B;

bool IsModifier(uint16_t virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU:
    case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL:
    case VK_LMENU: case VK_RMENU: case VK_LWIN: case VK_RWIN:
    case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
      return true;
    default:
      return false;
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A key of the numeric keypad that Alt turns into a digit of a character
// code: with Num Lock on a VK_NUMPAD key, with it off the cursor key of the
// keypad (the one that is not an enhanced key).
bool IsKeypadDigit(const ConsoleKeyEvent& event) {
  if (event.virtual_key >= VK_NUMPAD0 && event.virtual_key <= VK_NUMPAD9) return true;
  if ((event.control_keys & ENHANCED_KEY) != 0) return false;
  switch (event.virtual_key) {
    case VK_INSERT: case VK_END: case VK_DOWN: case VK_NEXT: case VK_LEFT:
    case VK_CLEAR: case VK_RIGHT: case VK_HOME: case VK_UP: case VK_PRIOR:
      return true;
    default:
      return false;
  }
}

// A key that types a character (letters, digits, the space bar and the
// punctuation keys of the layout). Without a character it was a dead key.
bool TypesCharacters(uint16_t virtual_key) {
  return (virtual_key >= '0' && virtual_key <= '9') ||
         (virtual_key >= 'A' && virtual_key <= 'Z') || virtual_key == VK_SPACE ||
         (virtual_key >= VK_OEM_1 && virtual_key <= VK_OEM_3) ||
         (virtual_key >= VK_OEM_4 && virtual_key <= VK_OEM_8) || virtual_key == VK_OEM_102;
}

// A key held down comes as one event with its repeat count: that many keys
// (a count of 0 is taken as one).
void Repeat(std::deque<uint16_t>& keys, uint16_t code, uint16_t count) {
  for (uint32_t i = 0; i == 0 || i < count; ++i) keys.push_back(code);
}

}  // namespace

// The character of a key in the PC code page: ASCII as it is (controls
// included, as the BIOS gives Ctrl-letters), anything else by the table.
uint16_t ConsoleKeyDecoder::KeyCode(uint16_t scan_code, char32_t character) const {
  uint8_t code = 0;
  if (character < 0x80) {
    code = static_cast<uint8_t>(character);
  } else {
    const int found = glyphs_.CodeShowing(character);
    code = found < 0 ? 0 : static_cast<uint8_t>(found);
  }
  return static_cast<uint16_t>(((scan_code & 0xFF) << 8) | code);
}

void ConsoleKeyDecoder::Decode(const ConsoleKeyEvent& event, std::deque<uint16_t>& keys) {
  const char16_t unit = event.character;
  if (!event.key_down) {
    // What Alt and the keypad digits typed comes with the key-up of Alt; the
    // BIOS gives such a character without a scan code.
    if (event.virtual_key == VK_MENU && unit != 0 && !IsHighSurrogate(unit) &&
        !IsLowSurrogate(unit)) {
      keys.push_back(KeyCode(0, unit));
    }
    return;
  }
  if (pending_high_) {
    const Pending high = *pending_high_;
    pending_high_.reset();
    if (IsLowSurrogate(unit)) {
      // The second half: one key for the whole character.
      Repeat(keys, KeyCode(high.scan_code, 0x10000), event.repeat_count);
      return;
    }
    // A first half without its second is dropped; this event is decoded
    // below.
  }
  if (IsHighSurrogate(unit)) {
    pending_high_ = Pending{event.scan_code};
    return;
  }
  if (unit != 0) {
    Repeat(keys, KeyCode(event.scan_code, unit), event.repeat_count);
    return;
  }
  if (event.virtual_key == VK_ESCAPE) {
    Repeat(keys, KeyCode(event.scan_code, kEscape), event.repeat_count);
    return;
  }
  if (event.virtual_key == 0 || IsModifier(event.virtual_key)) return;
  const bool alt = (event.control_keys & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
  const bool ctrl = (event.control_keys & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  // A digit of a character typed with Alt: the character comes later.
  if (alt && !ctrl && IsKeypadDigit(event)) return;
  // A dead key (alone, with Shift or with AltGr, which is Ctrl and Alt):
  // what it composes comes with the next key. Ctrl or Alt alone with such
  // a key (Ctrl-2, Alt-Q where it types nothing) is a key of its own.
  if (TypesCharacters(event.virtual_key) && ctrl == alt) return;
  Repeat(keys, KeyCode(event.scan_code, 0), event.repeat_count);
}

ConsoleKeyboard::ConsoleKeyboard(void* in, PcGlyphs glyphs) : in_(in), decoder_(glyphs) {
  DWORD mode = 0;
  if (GetConsoleMode(in_, &mode)) {
    saved_mode_ = mode;
    mode_saved_ = true;
    SetConsoleMode(in_, kRunInputMode);
  }
  INPUT_RECORD record{};
  DWORD count = 0;
  PeekConsoleInputW(in_, &record, 1, &count);
}

ConsoleKeyboard::~ConsoleKeyboard() = default;

void ConsoleKeyboard::Restore() {
  if (mode_saved_) SetConsoleMode(in_, RestoredInputMode(saved_mode_));
}

void ConsoleKeyboard::ReadEvents() {
  DWORD waiting = 0;
  if (!GetNumberOfConsoleInputEvents(in_, &waiting)) {
    closed_ = true;
    return;
  }
  std::array<INPUT_RECORD, 64> records{};
  while (waiting > 0) {
    DWORD count = 0;
    const DWORD asked = waiting < records.size() ? waiting : static_cast<DWORD>(records.size());
    if (!ReadConsoleInputW(in_, records.data(), asked, &count)) {
      closed_ = true;
      return;
    }
    if (count == 0) return;
    for (DWORD i = 0; i < count; ++i) {
      const INPUT_RECORD& record = records[i];
      if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        window_changed_ = true;
        continue;
      }
      if (record.EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
      const ConsoleKeyEvent event{key.bKeyDown != FALSE,
                                  key.wVirtualKeyCode,
                                  key.wVirtualScanCode,
                                  static_cast<char16_t>(key.uChar.UnicodeChar),
                                  key.dwControlKeyState,
                                  key.wRepeatCount};
      decoder_.Decode(event, keys_);
    }
    waiting = waiting > count ? waiting - count : 0;
  }
}

bool ConsoleKeyboard::KeyAvailable(bool wait) {
  if (!keys_.empty()) return true;
  if (closed_) return false;
  ReadEvents();
  if (!keys_.empty() || closed_ || !wait) return !keys_.empty();
  // Idle until the console has an event: no polling.
  if (WaitForSingleObject(in_, INFINITE) != WAIT_OBJECT_0) {
    closed_ = true;
    return false;
  }
  ReadEvents();
  return !keys_.empty();
}

uint16_t ConsoleKeyboard::TakeKey() {
  if (keys_.empty()) return 0;
  const uint16_t key = keys_.front();
  keys_.pop_front();
  return key;
}

void ConsoleKeyboard::FlushTypeAhead() {
  FlushConsoleInputBuffer(in_);
  keys_.clear();
  decoder_.Clear();
}

bool ConsoleKeyboard::TakeWindowChange() {
  const bool changed = window_changed_;
  window_changed_ = false;
  return changed;
}

}  // namespace datwatch
