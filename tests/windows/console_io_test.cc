// The console back end on a real console (run inside a pseudo-terminal,
// where Wine makes one): a frame written and read back with
// ReadConsoleOutputW, the calls a flush makes, the cursor, and key events
// read from the console's input.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pc/cp437.h"
#include "platform/pc/video_memory.h"
#include "platform/windows/console_keyboard.h"
#include "platform/windows/console_screen.h"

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

// A flush that finds nothing changed makes no call; one changed rectangle is
// one call; the cursor is moved and hidden only when it changes.
TEST_F(ConsoleScreenTest, FlushCallsOnlyForWhatChanged) {
  VideoMemory video;
  video.ScrollUp(0, 0x07, 0, 0, 23, 79);
  ConsoleScreen screen(out_, kRowBelowFrame);
  screen.Flush(video);
  uint64_t calls = screen.console_calls();
  screen.Flush(video);
  EXPECT_EQ(screen.console_calls(), calls);

  for (int col = 30; col < 50; ++col) video.Store(static_cast<uint16_t>(8 * 160 + col * 2), 0x0F41);
  for (int col = 9; col < 16; ++col) video.Store(static_cast<uint16_t>(14 * 160 + col * 2), 0x0B42);
  screen.Flush(video);
  EXPECT_EQ(screen.console_calls(), calls + 1);
  EXPECT_EQ(ReadBack()[8 * kCols + 30].Char.UnicodeChar, L'A');
  EXPECT_EQ(ReadBack()[14 * kCols + 9].Attributes, 0x0B);

  calls = screen.console_calls();
  video.SetCursorPosition(0, 22, 0);
  video.SetCursorShape(VideoMemory::kHiddenBit);
  screen.Flush(video);
  EXPECT_EQ(screen.console_calls(), calls + 2);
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

INPUT_RECORD KeyRecord(bool down, WORD virtual_key, WORD scan, wchar_t ch) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  record.Event.KeyEvent.wVirtualScanCode = scan;
  record.Event.KeyEvent.uChar.UnicodeChar = ch;
  return record;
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

}  // namespace
}  // namespace datwatch
