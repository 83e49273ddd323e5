#include "platform/windows/console_keyboard.h"

#include <windows.h>

#include <array>

#include "platform/pc/cp437.h"

namespace datwatch {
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

// The character of a key in the PC code page: ASCII as it is (controls
// included, as the BIOS gives Ctrl-letters), anything else by the table.
uint8_t PcCharacter(char32_t code_point) {
  if (code_point < 0x80) return static_cast<uint8_t>(code_point);
  const int code = UnicodeToCp437(code_point);
  return code < 0 ? 0 : static_cast<uint8_t>(code);
}

uint16_t KeyCode(uint16_t scan_code, uint8_t character) {
  return static_cast<uint16_t>(((scan_code & 0xFF) << 8) | character);
}

}  // namespace

std::optional<uint16_t> ConsoleKeyDecoder::Decode(const ConsoleKeyEvent& event) {
  if (!event.key_down) return std::nullopt;
  const char16_t unit = event.character;
  if (pending_high_) {
    const Pending high = *pending_high_;
    pending_high_.reset();
    if (IsLowSurrogate(unit)) {
      // The second half: one key for the whole character.
      return KeyCode(high.scan_code, 0);
    }
    // A first half without its second is dropped; this event is decoded
    // below.
  }
  if (IsHighSurrogate(unit)) {
    pending_high_ = Pending{event.scan_code};
    return std::nullopt;
  }
  if (unit != 0) {
    return KeyCode(event.scan_code, PcCharacter(unit));
  }
  if (event.virtual_key == VK_ESCAPE) return KeyCode(event.scan_code, kEscape);
  if (event.virtual_key == 0 || IsModifier(event.virtual_key)) return std::nullopt;
  return KeyCode(event.scan_code, 0);
}

ConsoleKeyboard::ConsoleKeyboard(void* in) : in_(in) {
  DWORD mode = 0;
  if (GetConsoleMode(in_, &mode)) {
    saved_mode_ = mode;
    mode_saved_ = true;
    SetConsoleMode(in_, ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT);
  }
  INPUT_RECORD record{};
  DWORD count = 0;
  PeekConsoleInputW(in_, &record, 1, &count);
}

ConsoleKeyboard::~ConsoleKeyboard() = default;

void ConsoleKeyboard::Restore() {
  if (mode_saved_) SetConsoleMode(in_, saved_mode_);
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
      const ConsoleKeyEvent event{key.bKeyDown != FALSE, key.wVirtualKeyCode,
                                  key.wVirtualScanCode,
                                  static_cast<char16_t>(key.uChar.UnicodeChar)};
      if (const std::optional<uint16_t> code = decoder_.Decode(event)) {
        keys_.push_back(*code);
      }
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
