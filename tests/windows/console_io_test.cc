// The console back end on a real console (run inside a pseudo-terminal,
// where Wine makes one): a frame written and read back with
// ReadConsoleOutputW, the calls a flush makes, the cursor, and key events
// read from the console's input.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pc/cp437.h"
#include "platform/pc/video_memory.h"
#include "platform/windows/console_keyboard.h"
#include "platform/windows/console_screen.h"
#include "platform/windows/windows_platform.h"
#include "tests/windows/key_record.h"

namespace datwatch {
namespace {

// The row below the boxes of the frame the program hands its screen.
constexpr int kRowBelowFrame = 23;

constexpr int kRows = VideoMemory::kRows;
constexpr int kCols = VideoMemory::kColumns;

HANDLE OpenConsole(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

class ConsoleScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = OpenConsole(L"CONOUT$");
    ASSERT_NE(out_, INVALID_HANDLE_VALUE) << "no console";
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(out_, &info));
    left_ = info.srWindow.Left;
    top_ = info.srWindow.Top;
    ASSERT_GE(info.srWindow.Right - info.srWindow.Left + 1, kCols);
    ASSERT_GE(info.srWindow.Bottom - info.srWindow.Top + 1, kRows);
    // What the console showed before: a marker in every cell.
    std::vector<CHAR_INFO> marker(kRows * kCols);
    for (CHAR_INFO& cell : marker) {
      cell.Char.UnicodeChar = L'~';
      cell.Attributes = 0x1E;
    }
    SMALL_RECT region = Region();
    ASSERT_TRUE(WriteConsoleOutputW(out_, marker.data(), COORD{kCols, kRows}, COORD{0, 0},
                                    &region));
  }
  void TearDown() override {
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
  }
  SMALL_RECT Region() const {
    return SMALL_RECT{static_cast<SHORT>(left_), static_cast<SHORT>(top_),
                      static_cast<SHORT>(left_ + kCols - 1),
                      static_cast<SHORT>(top_ + kRows - 1)};
  }
  std::vector<CHAR_INFO> ReadBack() const {
    std::vector<CHAR_INFO> cells(kRows * kCols);
    SMALL_RECT region = Region();
    EXPECT_TRUE(ReadConsoleOutputW(out_, cells.data(), COORD{kCols, kRows}, COORD{0, 0},
                                   &region));
    return cells;
  }
  COORD CursorPosition() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    EXPECT_TRUE(GetConsoleScreenBufferInfo(out_, &info));
    return COORD{static_cast<SHORT>(info.dwCursorPosition.X - left_),
                 static_cast<SHORT>(info.dwCursorPosition.Y - top_)};
  }
  bool CursorVisible() const {
    CONSOLE_CURSOR_INFO cursor{};
    EXPECT_TRUE(GetConsoleCursorInfo(out_, &cursor));
    return cursor.bVisible != FALSE;
  }

  HANDLE out_ = INVALID_HANDLE_VALUE;
  int left_ = 0;
  int top_ = 0;
};

// Every code of the code page in every colour over rows 1-24; row 25 never
// written keeps what the console showed.
TEST_F(ConsoleScreenTest, FrameReadsBackCellByCell) {
  VideoMemory video;
  for (int row = 0; row < kRows - 1; ++row) {
    for (int col = 0; col < kCols; ++col) {
      const int i = row * kCols + col;
      const uint16_t cell = static_cast<uint16_t>((i % 256) | (((i / 256 + i) % 256) << 8));
      video.Store(static_cast<uint16_t>(i * 2), cell);
    }
  }
  ConsoleScreen screen(out_, kRowBelowFrame);
  ASSERT_TRUE(screen.ok());
  screen.Flush(video);
  const std::vector<CHAR_INFO> cells = ReadBack();
  int mismatches = 0;
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kCols; ++col) {
      const CHAR_INFO& got = cells[row * kCols + col];
      wchar_t want_char = L'~';
      WORD want_attr = 0x1E;
      if (row < kRows - 1) {
        const uint16_t cell = video.Page0Cell(row, col);
        want_char = static_cast<wchar_t>(Cp437ToUnicode(static_cast<uint8_t>(cell & 0xFF)));
        want_attr = static_cast<WORD>(cell >> 8);
      }
      if ((got.Char.UnicodeChar != want_char || got.Attributes != want_attr) &&
          ++mismatches <= 10) {
        ADD_FAILURE() << "row " << row + 1 << " col " << col + 1 << ": U+" << std::hex
                      << static_cast<int>(got.Char.UnicodeChar) << "/" << got.Attributes
                      << ", expected U+" << static_cast<int>(want_char) << "/" << want_attr;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Every flush reads where the window is (one call); beyond that a flush
// that finds nothing changed makes no call, one changed rectangle is one
// call, and the cursor is moved and hidden only when it changes.
TEST_F(ConsoleScreenTest, FlushCallsOnlyForWhatChanged) {
  VideoMemory video;
  video.ScrollUp(0, 0x07, 0, 0, 23, 79);
  ConsoleScreen screen(out_, kRowBelowFrame);
  screen.Flush(video);
  uint64_t calls = screen.console_calls();
  screen.Flush(video);
  EXPECT_EQ(screen.console_calls(), calls + 1);

  for (int col = 30; col < 50; ++col) video.Store(static_cast<uint16_t>(8 * 160 + col * 2), 0x0F41);
  for (int col = 9; col < 16; ++col) video.Store(static_cast<uint16_t>(14 * 160 + col * 2), 0x0B42);
  calls = screen.console_calls();
  screen.Flush(video);
  EXPECT_EQ(screen.console_calls(), calls + 2);
  EXPECT_EQ(ReadBack()[8 * kCols + 30].Char.UnicodeChar, L'A');
  EXPECT_EQ(ReadBack()[14 * kCols + 9].Attributes, 0x0B);

  calls = screen.console_calls();
  video.SetCursorPosition(0, 22, 0);
  video.SetCursorShape(VideoMemory::kHiddenBit);
  screen.Flush(video);
  EXPECT_EQ(screen.console_calls(), calls + 3);
  EXPECT_EQ(CursorPosition().X, 0);
  EXPECT_EQ(CursorPosition().Y, 22);
  EXPECT_FALSE(CursorVisible());
}

// At the end the cursor is below the boxes (row 24, column 1) and shown as
// before; the picture stays.
TEST_F(ConsoleScreenTest, RestoreLeavesTheCursorBelowTheBoxes) {
  CONSOLE_CURSOR_INFO before{};
  ASSERT_TRUE(GetConsoleCursorInfo(out_, &before));
  VideoMemory video;
  video.Store(0, 0x0E58);
  video.SetCursorShape(VideoMemory::kHiddenBit);
  ConsoleScreen screen(out_, kRowBelowFrame);
  screen.Flush(video);
  screen.Restore();
  EXPECT_EQ(CursorPosition().X, 0);
  EXPECT_EQ(CursorPosition().Y, kRowBelowFrame);
  EXPECT_EQ(CursorVisible(), before.bVisible != FALSE);
  EXPECT_EQ(ReadBack()[0].Char.UnicodeChar, L'X');
}

// The user scrolls or resizes the window without the console saying so
// (conhost's legacy buffers send no size event for it): the next flush
// finds the window where it is now and draws the frame there.
TEST_F(ConsoleScreenTest, FlushFindsTheWindowWhereItIsNow) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out_, &info));
  const SHORT height = static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1);
  if (info.dwSize.Y < info.srWindow.Bottom + 4) {
    // Room below the window to scroll it into.
    if (!SetConsoleScreenBufferSize(out_, COORD{info.dwSize.X,
                                                static_cast<SHORT>(info.srWindow.Bottom + 8)})) {
      GTEST_SKIP() << "this console cannot grow its buffer";
    }
  }
  VideoMemory video;
  video.ScrollUp(0, 0x07, 0, 0, 23, 79);
  video.Store(0, 0x0E58);  // X at row 1, column 1
  ConsoleScreen screen(out_, kRowBelowFrame);
  screen.Flush(video);
  SMALL_RECT moved{info.srWindow.Left, static_cast<SHORT>(info.srWindow.Top + 3),
                   info.srWindow.Right, static_cast<SHORT>(info.srWindow.Top + 3 + height - 1)};
  if (!SetConsoleWindowInfo(out_, TRUE, &moved)) {
    GTEST_SKIP() << "this console cannot scroll its window";
  }
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out_, &info));
  ASSERT_EQ(info.srWindow.Top, moved.Top);
  top_ = moved.Top;
  // Nothing changed in video memory; the flush draws at the window's place.
  screen.Flush(video);
  const std::vector<CHAR_INFO> cells = ReadBack();
  EXPECT_EQ(cells[0].Char.UnicodeChar, L'X');
  EXPECT_EQ(cells[0].Attributes, 0x0E);
  EXPECT_EQ(cells[5 * kCols + 10].Char.UnicodeChar, L' ');
  EXPECT_EQ(CursorPosition().Y, 0);
}

// Events in the console's input buffer: keys typed ahead are kept in order,
// mouse, focus and key-up events are none, a size event is reported, and
// flushing drops what waits.
TEST(ConsoleKeyboardTest, ReadsKeysFromTheConsoleInput) {
  const HANDLE in = OpenConsole(L"CONIN$");
  ASSERT_NE(in, INVALID_HANDLE_VALUE) << "no console";
  ConsoleKeyboard keyboard(in);
  keyboard.FlushTypeAhead();
  EXPECT_FALSE(keyboard.KeyAvailable(false));

  std::vector<INPUT_RECORD> records;
  records.push_back(KeyRecord(true, 'A', 0x1E, L'a'));
  records.push_back(KeyRecord(false, 'A', 0x1E, L'a'));
  INPUT_RECORD mouse{};
  mouse.EventType = MOUSE_EVENT;
  records.push_back(mouse);
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  records.push_back(focus);
  INPUT_RECORD size{};
  size.EventType = WINDOW_BUFFER_SIZE_EVENT;
  size.Event.WindowBufferSizeEvent.dwSize = COORD{80, 25};
  records.push_back(size);
  records.push_back(KeyRecord(true, VK_ESCAPE, 0x01, 0));
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()),
                                 &written));
  ASSERT_EQ(written, records.size());

  EXPECT_TRUE(keyboard.KeyAvailable(true));
  EXPECT_EQ(keyboard.TakeKey(), 0x1E61);
  EXPECT_TRUE(keyboard.KeyAvailable(false));
  EXPECT_EQ(keyboard.TakeKey(), 0x011B);
  EXPECT_FALSE(keyboard.KeyAvailable(false));
  EXPECT_TRUE(keyboard.TakeWindowChange());
  EXPECT_FALSE(keyboard.TakeWindowChange());

  const INPUT_RECORD ahead[] = {KeyRecord(true, 'B', 0x30, L'b'), KeyRecord(true, 'C', 0x2E, L'c')};
  ASSERT_TRUE(WriteConsoleInputW(in, ahead, 2, &written));
  EXPECT_TRUE(keyboard.KeyAvailable(false));
  keyboard.FlushTypeAhead();
  EXPECT_FALSE(keyboard.KeyAvailable(false));
  keyboard.Restore();
  CloseHandle(in);
}

// Keys as a keyboard delivers them to the console: one key per character
// the user typed. Alt with keypad digits 0233 is one key (é, which comes
// with the key-up of Alt); a key held down with a repeat count of 3 is three
// keys; a dead circumflex is no key until it composes (with e: one key, ê;
// with x: the circumflex and the x).
TEST(ConsoleKeyboardTest, KeysAreTheCharactersTyped) {
  const HANDLE in = OpenConsole(L"CONIN$");
  ASSERT_NE(in, INVALID_HANDLE_VALUE) << "no console";
  struct Case {
    const char* name;
    std::vector<INPUT_RECORD> records;
    std::vector<uint16_t> keys;
  };
  std::vector<INPUT_RECORD> alt_numpad = {KeyRecord(true, VK_MENU, 0x38, 0, LEFT_ALT_PRESSED)};
  for (const auto& [vk, scan] : {std::pair<WORD, WORD>{VK_NUMPAD0, 0x52}, {VK_NUMPAD2, 0x50},
                                 {VK_NUMPAD3, 0x51}, {VK_NUMPAD3, 0x51}}) {
    alt_numpad.push_back(KeyRecord(true, vk, scan, 0, LEFT_ALT_PRESSED | NUMLOCK_ON));
    alt_numpad.push_back(KeyRecord(false, vk, scan, 0, LEFT_ALT_PRESSED | NUMLOCK_ON));
  }
  alt_numpad.push_back(KeyRecord(false, VK_MENU, 0x38, L'\u00e9', NUMLOCK_ON));
  const std::vector<Case> cases = {
      {"Alt and keypad 0233", alt_numpad, {0x0082}},
      {"a key held down", {KeyRecord(true, 'A', 0x1E, L'a', 0, 3)}, {0x1E61, 0x1E61, 0x1E61}},
      {"a dead key and e",
       {KeyRecord(true, VK_OEM_6, 0x0D, 0), KeyRecord(false, VK_OEM_6, 0x0D, 0),
        KeyRecord(true, 'E', 0x12, L'\u00ea'), KeyRecord(false, 'E', 0x12, L'e')},
       {0x1288}},
      {"a dead key and x",
       {KeyRecord(true, VK_OEM_6, 0x0D, 0), KeyRecord(true, 'X', 0x2D, L'^'),
        KeyRecord(true, 'X', 0x2D, L'x')},
       {0x2D5E, 0x2D78}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleKeyboard keyboard(in);
    keyboard.FlushTypeAhead();
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(in, c.records.data(), static_cast<DWORD>(c.records.size()),
                                   &written));
    ASSERT_EQ(written, c.records.size());
    std::vector<uint16_t> keys;
    while (keyboard.KeyAvailable(false)) keys.push_back(keyboard.TakeKey());
    EXPECT_EQ(keys, c.keys);
    keyboard.Restore();
  }
  CloseHandle(in);
}

// The mode that a console of Windows ends up with when SetConsoleMode asks
// for `requested`: the Quick Edit and Insert bits change only when
// ENABLE_EXTENDED_FLAGS comes with them (Wine's console takes every bit as
// given, so the test below cannot show this rule).
DWORD ModeAfter(DWORD current, DWORD requested) {
  constexpr DWORD kExtendedBits = ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE;
  if ((requested & ENABLE_EXTENDED_FLAGS) != 0) return requested;
  return (requested & ~kExtendedBits) | (current & kExtendedBits);
}

// By that rule the run's mode turns Quick Edit off, and the restore puts
// back the Quick Edit and Insert bits as they were.
TEST(ConsoleKeyboardModeTest, TheModesTurnQuickEditOffAndBack) {
  const DWORD saved_modes[] = {
      ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
          ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE | ENABLE_EXTENDED_FLAGS,  // conhost's
      ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE,
      ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_EXTENDED_FLAGS,
  };
  for (const DWORD saved : saved_modes) {
    SCOPED_TRACE(saved);
    const DWORD during = ModeAfter(saved, ConsoleKeyboard::kRunInputMode);
    EXPECT_EQ(during & (ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE), 0u);
    const DWORD after = ModeAfter(during, ConsoleKeyboard::RestoredInputMode(saved));
    EXPECT_EQ(after & ~DWORD{ENABLE_EXTENDED_FLAGS}, saved & ~DWORD{ENABLE_EXTENDED_FLAGS});
  }
}

// Quick Edit is off while the keyboard owns the console, and the mode as it
// was at every end: Restore(), as the end of the run and the control
// handler call it.
TEST(ConsoleKeyboardModeTest, QuickEditIsOffWhileTheRunOwnsTheConsole) {
  const HANDLE in = OpenConsole(L"CONIN$");
  ASSERT_NE(in, INVALID_HANDLE_VALUE) << "no console";
  DWORD original = 0;
  ASSERT_TRUE(GetConsoleMode(in, &original));
  for (const DWORD before :
       {DWORD{ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
              ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE | ENABLE_EXTENDED_FLAGS},
        DWORD{ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
              ENABLE_EXTENDED_FLAGS}}) {
    SCOPED_TRACE(before);
    ASSERT_TRUE(SetConsoleMode(in, before));
    DWORD set = 0;
    ASSERT_TRUE(GetConsoleMode(in, &set));
    {
      ConsoleKeyboard keyboard(in);
      DWORD during = 0;
      ASSERT_TRUE(GetConsoleMode(in, &during));
      EXPECT_EQ(during & (ENABLE_QUICK_EDIT_MODE | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT), 0u)
          << during;
      EXPECT_NE(during & ENABLE_PROCESSED_INPUT, 0u) << during;
      keyboard.Restore();
    }
    DWORD restored = 0;
    ASSERT_TRUE(GetConsoleMode(in, &restored));
    EXPECT_EQ(restored, set);
  }
  SetConsoleMode(in, original | ENABLE_EXTENDED_FLAGS);
  CloseHandle(in);
}

// What the control handler does before it ends the process: it restores the
// console of the platform in use (the input mode as it was) and finds none
// before the platform is made and once its destructor has begun.
TEST(ControlHandlerTest, RestoresThePlatformInUseOnly) {
  const HANDLE in = OpenConsole(L"CONIN$");
  ASSERT_NE(in, INVALID_HANDLE_VALUE) << "no console";
  DWORD before = 0;
  ASSERT_TRUE(GetConsoleMode(in, &before));
  EXPECT_FALSE(WindowsPlatform::RestoreForControl());
  {
    WindowsPlatform platform(FrameFacts{.row_below_boxes = kRowBelowFrame});
    DWORD during = 0;
    ASSERT_TRUE(GetConsoleMode(in, &during));
    EXPECT_NE(during, before);
    EXPECT_TRUE(WindowsPlatform::RestoreForControl());
    DWORD restored = 0;
    ASSERT_TRUE(GetConsoleMode(in, &restored));
    EXPECT_EQ(restored, before);
  }
  EXPECT_FALSE(WindowsPlatform::RestoreForControl());
  CloseHandle(in);
}

// A handler running on its own thread while platforms are made and
// destroyed: it restores a whole platform or none, never one that is being
// destroyed (a crash or a hang here), and the console's input mode is as it
// was at the end.
TEST(ControlHandlerTest, HandlerAndDestructorExcludeEachOther) {
  const HANDLE in = OpenConsole(L"CONIN$");
  ASSERT_NE(in, INVALID_HANDLE_VALUE) << "no console";
  DWORD before = 0;
  ASSERT_TRUE(GetConsoleMode(in, &before));
  std::atomic<bool> done{false};
  std::atomic<int> restored{0};
  std::thread handler([&] {
    while (!done.load()) {
      if (WindowsPlatform::RestoreForControl()) ++restored;
    }
  });
  for (int i = 0; i < 100; ++i) {
    WindowsPlatform platform(FrameFacts{.row_below_boxes = kRowBelowFrame});
    Sleep(1);  // lets the handler meet this one now and then
  }
  done.store(true);
  handler.join();
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(in, &after));
  EXPECT_EQ(after, before);
  EXPECT_GT(restored.load(), 0) << "the handler never met a platform";
  CloseHandle(in);
}

}  // namespace
}  // namespace datwatch
