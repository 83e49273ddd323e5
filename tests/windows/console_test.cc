// The console back end's own logic without a console: which rectangles a
// flush writes, which console events are keys, and the characters shown for
// the PC codes in the system's code page.
#include <windows.h>

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/console_keyboard.h"
#include "platform/windows/console_screen.h"
#include "platform/pc/cp437.h"
#include "platform/windows/pc_glyphs.h"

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

std::vector<uint16_t> DecodeAll(const std::vector<ConsoleKeyEvent>& events,
                                const PcGlyphs& glyphs = PcGlyphs()) {
  ConsoleKeyDecoder decoder(glyphs);
  std::deque<uint16_t> keys;
  for (const ConsoleKeyEvent& event : events) decoder.Decode(event, keys);
  return {keys.begin(), keys.end()};
}

constexpr uint32_t kAlt = LEFT_ALT_PRESSED;
constexpr uint32_t kAltGr = RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED;

// Alt and the keypad digits 0, 2, 3, 3 as a keyboard gives them, Num Lock on
// or off: Alt down, each digit down and up with Alt held, then Alt up with
// the character typed (here é).
std::vector<ConsoleKeyEvent> AltNumpad(bool num_lock, char16_t typed) {
  const uint16_t numpad[] = {VK_NUMPAD0, VK_NUMPAD2, VK_NUMPAD3, VK_NUMPAD3};
  const uint16_t cursor[] = {VK_INSERT, VK_NEXT, VK_NEXT, VK_NEXT};
  const uint16_t scans[] = {0x52, 0x51, 0x51, 0x51};
  std::vector<ConsoleKeyEvent> events = {{true, VK_MENU, 0x38, 0, kAlt, 1}};
  for (int i = 0; i < 4; ++i) {
    const uint16_t vk = num_lock ? numpad[i] : cursor[i];
    const uint32_t state = kAlt | (num_lock ? NUMLOCK_ON : 0);
    events.push_back({true, vk, scans[i], 0, state, 1});
    events.push_back({false, vk, scans[i], 0, state, 1});
  }
  events.push_back({false, VK_MENU, 0x38, typed, 0, 1});
  return events;
}

TEST(ConsoleKeyDecoderTest, KeyEventsAreKeys) {
  const ConsoleKeyEvent kShiftDown{true, VK_SHIFT, 0x2A, 0};
  const ConsoleKeyEvent kUp{false, 'A', 0x1E, u'a'};
  // A dead circumflex (on a layout where it is the key right of 0), then
  // what the console delivers for the next key.
  const ConsoleKeyEvent kDeadCircumflex{true, VK_OEM_6, 0x0D, 0};
  const ConsoleKeyEvent kDeadUp{false, VK_OEM_6, 0x0D, 0};
  const std::vector<KeyCase> cases = {
      {"a letter", {{true, 'A', 0x1E, u'a'}, kUp}, {0x1E61}},
      {"Shift alone, then Shift-A", {kShiftDown, {true, 'A', 0x1E, u'A'}}, {0x1E41}},
      {"Ctrl, Alt, Windows and lock keys alone",
       {{true, VK_CONTROL, 0x1D, 0}, {true, VK_MENU, 0x38, 0}, {true, VK_LWIN, 0x5B, 0},
        {true, VK_CAPITAL, 0x3A, 0}, {true, VK_NUMLOCK, 0x45, 0}},
       {}},
      {"Ctrl-A", {{true, 'A', 0x1E, 0x01}}, {0x1E01}},
      {"Ctrl-2 types no character and is a key", {{true, '2', 0x03, 0, LEFT_CTRL_PRESSED}},
       {0x0300}},
      {"Esc without a character", {{true, VK_ESCAPE, 0x01, 0}}, {0x011B}},
      {"Esc with its character", {{true, VK_ESCAPE, 0x01, 0x1B}}, {0x011B}},
      {"F1 and an arrow", {{true, VK_F1, 0x3B, 0}, {true, VK_UP, 0x48, 0}}, {0x3B00, 0x4800}},
      {"Alt-F1 and Alt with an arrow key are keys",
       {{true, VK_F1, 0x3B, 0, kAlt}, {true, VK_UP, 0x48, 0, kAlt | ENHANCED_KEY}},
       {0x3B00, 0x4800}},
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
      {"Alt with keypad digits, Num Lock on, is the one character typed",
       AltNumpad(true, u'\u00e9'), {0x0082}},
      {"the same with Num Lock off", AltNumpad(false, u'\u00e9'), {0x0082}},
      {"Alt with keypad digits for a character outside the code page",
       AltNumpad(true, u'\u20ac'), {0x0000}},
      {"Alt pressed and let go alone", {{true, VK_MENU, 0x38, 0, kAlt}, {false, VK_MENU, 0x38, 0}},
       {}},
      {"a key held down: its repeat count", {{true, 'A', 0x1E, u'a', 0, 3}},
       {0x1E61, 0x1E61, 0x1E61}},
      {"a function key held down", {{true, VK_F1, 0x3B, 0, 0, 2}}, {0x3B00, 0x3B00}},
      {"a repeat count of 0 is one key", {{true, 'A', 0x1E, u'a', 0, 0}}, {0x1E61}},
      {"a dead key and a letter it takes: one key",
       {kDeadCircumflex, kDeadUp, {true, 'E', 0x12, u'\u00ea'}}, {0x1288}},
      {"a dead key with Shift, and a letter",
       {{true, VK_OEM_6, 0x0D, 0, SHIFT_PRESSED}, {true, 'E', 0x12, u'\u00eb'}}, {0x1289}},
      {"a dead key with AltGr, and a letter",
       {{true, VK_OEM_4, 0x0C, 0, kAltGr}, {true, 'E', 0x12, u'\u00e8'}}, {0x128A}},
      {"a dead key and the space bar: the accent alone",
       {kDeadCircumflex, {true, VK_SPACE, 0x39, u'^'}}, {0x395E}},
      {"a dead key and a letter it does not take: both characters",
       {kDeadCircumflex, {true, 'X', 0x2D, u'^'}, {true, 'X', 0x2D, u'x'}}, {0x2D5E, 0x2D78}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAll(c.events), c.keys);
  }
}

// A key's character becomes the code of the code page the system uses.
TEST(ConsoleKeyDecoderTest, CharactersTakeTheSystemsCodePage) {
  const PcGlyphs cp850 = PcGlyphs::ForCodePage(850);
  EXPECT_EQ(DecodeAll({{true, 0, 0x1A, u'\u00f8'}}, cp850), (std::vector<uint16_t>{0x1A9B}));
  EXPECT_EQ(DecodeAll({{true, 0, 0x1A, u'\u00f8'}}), (std::vector<uint16_t>{0x1A00}));
}

std::array<char16_t, 128> Cp437High() {
  std::array<char16_t, 128> high{};
  for (int i = 0; i < 128; ++i) high[i] = static_cast<char16_t>(Cp437ToUnicode(static_cast<uint8_t>(0x80 + i)));
  return high;
}

// Bytes 80h-FFh are shown in the system's code page; 00h-7Fh are always the
// PC pictures; what a code page cannot show as a glyph keeps the PC's.
TEST(PcGlyphsTest, HighBytesFollowTheCodePage) {
  std::array<char16_t, 128> high = Cp437High();
  high[0x9B - 0x80] = u'\u00f8';
  high[0x81 - 0x80] = 0;       // undefined in the code page
  high[0x82 - 0x80] = 0x0082;  // a C1 control
  high[0xA0 - 0x80] = 0x007F;  // DEL
  const PcGlyphs glyphs = PcGlyphs::FromHighHalf(true, high);
  EXPECT_EQ(glyphs[0x9B], u'\u00f8');
  EXPECT_EQ(glyphs[0x81], u'\u00fc');
  EXPECT_EQ(glyphs[0x82], u'\u00e9');
  EXPECT_EQ(glyphs[0xA0], u'\u00e1');
  EXPECT_EQ(glyphs[0x01], u'\u263a');
  EXPECT_EQ(glyphs[0x7F], u'\u2302');
  EXPECT_EQ(glyphs.CodeOf(u'\u00f8'), 0x9B);
  EXPECT_EQ(glyphs.CodeOf(u'\u00a2'), -1);
  EXPECT_EQ(glyphs.CodeOf(u' '), 0x20);
  // Without a single-byte table: code page 437 throughout.
  const PcGlyphs double_byte = PcGlyphs::FromHighHalf(false, high);
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(double_byte[static_cast<uint8_t>(code)],
              static_cast<char16_t>(Cp437ToUnicode(static_cast<uint8_t>(code))))
        << code;
  }
}

// The tables of real code pages, through the system's own conversion.
TEST(PcGlyphsTest, TablesOfTheSystemsCodePages) {
  struct Case {
    unsigned code_page;
    uint8_t code;
    char16_t shown;
  };
  const Case cases[] = {
      {437, 0x9B, u'\u00a2'}, {437, 0xE1, u'\u00df'}, {437, 0xB3, u'\u2502'},
      {850, 0x9B, u'\u00f8'}, {850, 0x9D, u'\u00d8'}, {850, 0xB3, u'\u2502'},
      {866, 0x80, u'\u0410'}, {866, 0x9B, u'\u042b'},
      // UTF-8 and a double-byte code page: code page 437.
      {65001, 0x9B, u'\u00a2'}, {932, 0x82, u'\u00e9'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PcGlyphs::ForCodePage(c.code_page)[c.code], c.shown)
        << "code page " << c.code_page << ", code " << int{c.code};
  }
  // Every code of the system's own table is a glyph, never a control.
  const PcGlyphs oem = PcGlyphs::ForOemCodePage();
  for (int code = 0; code < 256; ++code) {
    const char16_t shown = oem[static_cast<uint8_t>(code)];
    EXPECT_FALSE(shown < 0x20 || (shown >= 0x7F && shown <= 0x9F)) << code;
  }
}

}  // namespace
}  // namespace datwatch
