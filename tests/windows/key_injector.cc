// Types keys into the console it runs in, as a keyboard delivers them, by
// writing key events into the console's input buffer (WriteConsoleInputW);
// a program started after it in the same console reads them as keys typed
// ahead.
//
//   key_injector alt-numpad-0233 | held-a-3 | dead-circumflex-e | dead-circumflex-x
//
// alt-numpad-0233: Alt held, keypad 0 2 3 3 (Num Lock on), Alt let go with
// the character typed, é; held-a-3: the A key held down, one event with a
// repeat count of 3; dead-circumflex-e and -x: a dead circumflex, then E
// (the console composes ê) or X (the console gives ^ and x).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/windows/key_record.h"

namespace {

std::vector<INPUT_RECORD> Scenario(const char* name) {
  std::vector<INPUT_RECORD> events;
  if (std::strcmp(name, "alt-numpad-0233") == 0) {
    const DWORD alt = LEFT_ALT_PRESSED | NUMLOCK_ON;
    events.push_back(KeyRecord(true, VK_MENU, 0x38, 0, alt));
    const WORD digits[][2] = {{VK_NUMPAD0, 0x52}, {VK_NUMPAD2, 0x50}, {VK_NUMPAD3, 0x51},
                              {VK_NUMPAD3, 0x51}};
    for (const auto& digit : digits) {
      events.push_back(KeyRecord(true, digit[0], digit[1], 0, alt));
      events.push_back(KeyRecord(false, digit[0], digit[1], 0, alt));
    }
    events.push_back(KeyRecord(false, VK_MENU, 0x38, L'\u00e9', NUMLOCK_ON));
  } else if (std::strcmp(name, "held-a-3") == 0) {
    events.push_back(KeyRecord(true, 'A', 0x1E, L'a', 0, 3));
    events.push_back(KeyRecord(false, 'A', 0x1E, L'a'));
  } else if (std::strcmp(name, "dead-circumflex-e") == 0 ||
             std::strcmp(name, "dead-circumflex-x") == 0) {
    events.push_back(KeyRecord(true, VK_OEM_6, 0x0D, 0));
    events.push_back(KeyRecord(false, VK_OEM_6, 0x0D, 0));
    if (name[16] == 'e') {
      events.push_back(KeyRecord(true, 'E', 0x12, L'\u00ea'));
      events.push_back(KeyRecord(false, 'E', 0x12, L'e'));
    } else {
      events.push_back(KeyRecord(true, 'X', 0x2D, L'^'));
      events.push_back(KeyRecord(true, 'X', 0x2D, L'x'));
      events.push_back(KeyRecord(false, 'X', 0x2D, L'x'));
    }
  }
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: key_injector SCENARIO\n");
    return 2;
  }
  const std::vector<INPUT_RECORD> events = Scenario(argv[1]);
  if (events.empty()) {
    std::fprintf(stderr, "key_injector: unknown scenario '%s'\n", argv[1]);
    return 2;
  }
  const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
  DWORD written = 0;
  if (in == INVALID_HANDLE_VALUE ||
      !WriteConsoleInputW(in, events.data(), static_cast<DWORD>(events.size()), &written) ||
      written != events.size()) {
    std::fprintf(stderr, "key_injector: cannot write to the console input\n");
    return 1;
  }
  return 0;
}
