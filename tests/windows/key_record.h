// A console key event as a keyboard delivers it, for the tests that write
// keys into a console's input buffer (WriteConsoleInputW).
#ifndef DATWATCH_TESTS_WINDOWS_KEY_RECORD_H_
#define DATWATCH_TESTS_WINDOWS_KEY_RECORD_H_

#include <windows.h>

inline INPUT_RECORD KeyRecord(bool down, WORD virtual_key, WORD scan, wchar_t ch,
                              DWORD state = 0, WORD repeat = 1) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  record.Event.KeyEvent.wRepeatCount = repeat;
  record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  record.Event.KeyEvent.wVirtualScanCode = scan;
  record.Event.KeyEvent.uChar.UnicodeChar = ch;
  record.Event.KeyEvent.dwControlKeyState = state;
  return record;
}

#endif  // DATWATCH_TESTS_WINDOWS_KEY_RECORD_H_
