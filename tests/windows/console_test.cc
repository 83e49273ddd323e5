// The console back end's own logic without a console: which rectangles a
// flush writes, and which console events are keys.
#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/console_keyboard.h"
#include "platform/windows/console_screen.h"

namespace datwatch {
namespace {

constexpr int kRows = VideoMemory::kRows;
constexpr int kCols = VideoMemory::kColumns;
using Flags = std::array<bool, kRows * kCols>;

void Set(Flags& flags, int top, int left, int bottom, int right) {
  for (int row = top; row <= bottom; ++row) {
    for (int col = left; col <= right; ++col) flags[row * kCols + col] = true;
  }
}

TEST(PlanRectanglesTest, NothingChangedWritesNothing) {
  Flags changed{};
  Flags writable{};
  Set(writable, 0, 0, 23, 79);
  EXPECT_TRUE(PlanRectangles(changed, writable, kRows, kCols).empty());
}

// What a flush of the program's own screen changes gives one rectangle:
// the first frame (rows 1-24), a path on row 9 with " FOUND " on row 15, a
// prompt on row 21.
TEST(PlanRectanglesTest, ChangesOverWrittenRowsAreOneRectangle) {
  Flags writable{};
  Set(writable, 0, 0, 23, 79);
  Flags frame{};
  Set(frame, 0, 0, 23, 79);
  EXPECT_EQ(PlanRectangles(frame, writable, kRows, kCols),
            (std::vector<CellRectangle>{{0, 0, 23, 79}}));
  Flags entry{};
  Set(entry, 8, 30, 8, 50);
  Set(entry, 14, 9, 14, 15);
  EXPECT_EQ(PlanRectangles(entry, writable, kRows, kCols),
            (std::vector<CellRectangle>{{8, 9, 14, 50}}));
}

// A cell the program never wrote is never written: row 25 between changes
// splits them, and so does an unwritten cell inside a row.
TEST(PlanRectanglesTest, UnwrittenCellsSplitTheRectangles) {
  Flags writable{};
  Set(writable, 0, 0, 23, 79);
  writable[10 * kCols + 40] = false;
  Flags changed{};
  Set(changed, 10, 30, 10, 50);
  changed[10 * kCols + 40] = false;
  Set(changed, 24, 0, 24, 3);
  Set(writable, 24, 0, 24, 3);
  EXPECT_EQ(PlanRectangles(changed, writable, kRows, kCols),
            (std::vector<CellRectangle>{{10, 30, 10, 39}, {10, 41, 10, 50}, {24, 0, 24, 3}}));
}

// A smaller window shows what fits: nothing outside it is planned.
TEST(PlanRectanglesTest, OnlyTheShownCellsArePlanned) {
  Flags writable{};
  Set(writable, 0, 0, 24, 79);
  Flags changed{};
  Set(changed, 0, 0, 24, 79);
  EXPECT_EQ(PlanRectangles(changed, writable, 10, 40),
            (std::vector<CellRectangle>{{0, 0, 9, 39}}));
  EXPECT_TRUE(PlanRectangles(changed, writable, 0, 0).empty());
}

struct KeyCase {
  const char* name;
  std::vector<ConsoleKeyEvent> events;
  std::vector<uint16_t> keys;
};

TEST(ConsoleKeyDecoderTest, KeyEventsAreKeys) {
  const ConsoleKeyEvent kShiftDown{true, VK_SHIFT, 0x2A, 0};
  const ConsoleKeyEvent kUp{false, 'A', 0x1E, u'a'};
  const std::vector<KeyCase> cases = {
      {"a letter", {{true, 'A', 0x1E, u'a'}, kUp}, {0x1E61}},
      {"Shift alone, then Shift-A", {kShiftDown, {true, 'A', 0x1E, u'A'}}, {0x1E41}},
      {"Ctrl, Alt, Windows and lock keys alone",
       {{true, VK_CONTROL, 0x1D, 0}, {true, VK_MENU, 0x38, 0}, {true, VK_LWIN, 0x5B, 0},
        {true, VK_CAPITAL, 0x3A, 0}, {true, VK_NUMLOCK, 0x45, 0}},
       {}},
      {"Ctrl-A", {{true, 'A', 0x1E, 0x01}}, {0x1E01}},
      {"Esc without a character", {{true, VK_ESCAPE, 0x01, 0}}, {0x011B}},
      {"Esc with its character", {{true, VK_ESCAPE, 0x01, 0x1B}}, {0x011B}},
      {"F1 and an arrow", {{true, VK_F1, 0x3B, 0}, {true, VK_UP, 0x48, 0}}, {0x3B00, 0x4800}},
      {"Enter", {{true, VK_RETURN, 0x1C, u'\r'}}, {0x1C0D}},
      {"a letter of the code page", {{true, 0, 0, u'\u00e9'}}, {0x0082}},
      {"a letter outside it", {{true, 0, 0, u'\u20ac'}}, {0x0000}},
      {"a key-up alone", {kUp}, {}},
      {"no key at all", {{true, 0, 0, 0}}, {}},
      {"a surrogate pair is one key", {{true, 0, 0, 0xD83D}, {true, 0, 0, 0xDE00}}, {0x0000}},
      {"a lone first half, then a letter",
       {{true, 0, 0, 0xD83D}, {true, 'B', 0x30, u'b'}},
       {0x3062}},
      {"two keys typed ahead", {{true, 'A', 0x1E, u'a'}, {true, 'B', 0x30, u'b'}},
       {0x1E61, 0x3062}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleKeyDecoder decoder;
    std::vector<uint16_t> keys;
    for (const ConsoleKeyEvent& event : c.events) {
      if (const std::optional<uint16_t> key = decoder.Decode(event)) keys.push_back(*key);
    }
    EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace
}  // namespace datwatch
