/*
 * Checks a 64 KiB window of text cells through its writers (stores, runs, window scrolls and
 * teletype output) and reads the results back as bytes, cells, cursor positions and page 0
 * bookkeeping. The fixture gives each test a fresh, zero-filled VideoMemory. Within a test, cells,
 * cursors, written flags, row tails and the change count accumulate, so later expectations depend
 * on the earlier calls and their order. Tests that care about movement first give each row its own
 * letter, so that a moved row shows where it came from.
 */
#include "platform/pc/video_memory.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace datwatch {
namespace {

// A row is 80 cells of two bytes, hence 160. The last cell, row 24 column 79, is at 3840 + 158 =
// 3998, so page 0's cells end before offset 4000.
uint16_t Offset(int row, int col) {
  return static_cast<uint16_t>(row * 160 + col * 2);
}

// The character goes in the low byte and the attribute in the high one: Cell('z', 0x4E) is 0x4E7A.
uint16_t Cell(uint8_t character, uint8_t attribute) {
  return static_cast<uint16_t>(character | attribute << 8);
}

// Widens the position to int, so that a failed expectation prints numbers rather than characters,
// and drops the shape.
void CursorOf(const VideoMemory& video, uint8_t page, int& row, int& col) {
  uint8_t r = 0;
  uint8_t c = 0;
  uint16_t shape = 0;
  video.ReadCursor(page, r, c, shape);
  row = r;
  col = c;
}

class VideoMemoryTest : public ::testing::Test {
 protected:
  // Fills page 0 with row-specific characters ('A' + row) in attribute 07h.
  void FillRows() {
    // Row 0 holds 'A' and row 24 holds 'Y'. The expected strings below are read by this rule.
    for (int row = 0; row < 25; ++row) {
      video_.StoreRun(Offset(row, 0), Cell(static_cast<uint8_t>('A' + row), 7),
                      80);
    }
  }
  // Masks off the attribute byte, so attributes need a check of their own through Page0Cell.
  std::string RowChars(int row, int from, int count) const {
    std::string text;
    for (int col = from; col < from + count; ++col) {
      text.push_back(static_cast<char>(video_.Page0Cell(row, col) & 0xFF));
    }
    return text;
  }
  // Output starts at the cursor and moves it, so a test places page 0's cursor first or continues
  // from the previous call.
  void Type(const std::string& text) {
    for (char c : text) video_.Teletype(static_cast<uint8_t>(c));
  }

  VideoMemory video_;
};

TEST_F(VideoMemoryTest, CellsAreLittleEndianAndOddOffsetsWrap) {
  video_.Store(10, 0x1E41);
  EXPECT_EQ(video_.ByteAt(10), 0x41);
  EXPECT_EQ(video_.ByteAt(11), 0x1E);
  EXPECT_EQ(video_.CellAt(10), 0x1E41);
  EXPECT_EQ(video_.Page0Cell(0, 5), 0x1E41);

  // An odd store at the window's last byte pairs it with offset 0.
  video_.Store(65535, 0xABCD);
  EXPECT_EQ(video_.ByteAt(65535), 0xCD);
  EXPECT_EQ(video_.ByteAt(0), 0xAB);
  EXPECT_EQ(video_.ByteAt(1), 0x00);
  EXPECT_EQ(video_.CellAt(65535), 0xABCD);
  // One byte landing in a cell is enough to mark it as written.
  EXPECT_TRUE(video_.Page0Written(0, 0));
}

TEST_F(VideoMemoryTest, RunWrapsAtTheEndOfTheWindow) {
  // The four cells land at 65532, 65534, 0 and 2. Their neighbours at 4 and 65530 must stay zero.
  video_.StoreRun(65532, 0x0758, 4);
  EXPECT_EQ(video_.CellAt(65532), 0x0758);
  EXPECT_EQ(video_.CellAt(65534), 0x0758);
  EXPECT_EQ(video_.CellAt(0), 0x0758);
  EXPECT_EQ(video_.CellAt(2), 0x0758);
  EXPECT_EQ(video_.CellAt(4), 0x0000);
  EXPECT_EQ(video_.CellAt(65530), 0x0000);
}

TEST_F(VideoMemoryTest, WrittenFlagsFollowEveryWriterOfPage0) {
  for (int row = 0; row < 25; ++row) {
    for (int col = 0; col < 80; ++col) {
      ASSERT_FALSE(video_.Page0Written(row, col)) << row << "," << col;
    }
  }
  // A store of 0000h into a fresh cell still counts as written.
  video_.Store(Offset(3, 4), 0x0000);
  EXPECT_TRUE(video_.Page0Written(3, 4));
  EXPECT_FALSE(video_.Page0Written(3, 3));
  EXPECT_FALSE(video_.Page0Written(3, 5));
  // Page 1 is not page 0.
  video_.Store(4096, 0x0741);
  // 4000 is the first byte after page 0's last cell, in the gap before page 1 starts at 4096.
  video_.Store(4000, 0x0741);
  EXPECT_FALSE(video_.Page0Written(0, 0));
  // Out of range asks are answered "not written".
  EXPECT_FALSE(video_.Page0Written(25, 0));
  EXPECT_FALSE(video_.Page0Written(0, 80));
  EXPECT_FALSE(video_.Page0Written(-1, 0));

  // The arguments are lines, attribute, top, left, bottom and right, with both corners included.
  // Blanking counts as writing, so the flags change at both corners but not just outside them.
  video_.ScrollUp(0, 7, 10, 20, 11, 21);
  EXPECT_TRUE(video_.Page0Written(10, 20));
  EXPECT_TRUE(video_.Page0Written(11, 21));
  EXPECT_FALSE(video_.Page0Written(10, 22));
  EXPECT_FALSE(video_.Page0Written(12, 20));
}

TEST_F(VideoMemoryTest, ChangeCountGrowsOnlyOnPage0Changes) {
  // Only growth is compared, never an exact step, so one call may raise the count by more than
  // one.
  uint64_t before = video_.change_count();
  video_.Store(Offset(0, 0), 0x0741);
  EXPECT_GT(video_.change_count(), before);

  before = video_.change_count();
  video_.Store(Offset(0, 0), 0x0741);  // same cell again
  video_.Store(4000, 0x0741);          // beyond page 0's cells
  video_.Store(8192, 0x0741);
  video_.SetCursorPosition(1, 5, 5);   // another page's cursor
  video_.SetCursorPosition(0, 0, 0);   // unchanged position
  video_.SetCursorShape(VideoMemory::kInitialCursorShape);
  EXPECT_EQ(video_.change_count(), before);

  video_.SetCursorPosition(0, 1, 0);
  EXPECT_GT(video_.change_count(), before);
  before = video_.change_count();
  video_.SetCursorShape(0x2000);
  EXPECT_GT(video_.change_count(), before);
  before = video_.change_count();
  video_.Store(Offset(24, 79), 0x0700);  // only the attribute byte differs
  EXPECT_GT(video_.change_count(), before);
  before = video_.change_count();
  video_.Teletype(0x07);  // BEL
  EXPECT_EQ(video_.change_count(), before);
}

TEST_F(VideoMemoryTest, CursorPerPageAndShape) {
  // Starting from 9 shows that the zeros expected below were really stored by ReadCursor.
  uint8_t row = 9;
  uint8_t col = 9;
  uint16_t shape = 0;
  video_.ReadCursor(0, row, col, shape);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(shape, 0x0607);
  EXPECT_TRUE(video_.CursorVisible());

  video_.SetCursorPosition(2, 22, 0);
  video_.SetCursorPosition(7, 3, 79);
  // 0x2607 is the initial 0x0607 with bit 0x2000 added, which hides the cursor. The shape is
  // shared by the pages, while each page keeps its own position.
  video_.SetCursorShape(0x2607);
  EXPECT_FALSE(video_.CursorVisible());
  video_.ReadCursor(2, row, col, shape);
  EXPECT_EQ(row, 22);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(shape, 0x2607);
  video_.ReadCursor(7, row, col, shape);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(col, 79);
  video_.ReadCursor(0, row, col, shape);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 0);
  video_.SetCursorShape(0x0607);
  EXPECT_TRUE(video_.CursorVisible());
}

TEST_F(VideoMemoryTest, ScrollUpBlanksOrMovesOnlyTheWindow) {
  struct Case {
    uint8_t lines;
    const char* name;
  };
  // lines 0 and lines above the height blank the whole window.
  for (const Case& c : {Case{0, "zero"}, Case{3, "beyond the height"},
                        Case{2, "the height"}}) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so that blanks left by the one before cannot hide a scroll
    // that did nothing.
    video_ = VideoMemory();
    FillRows();
    video_.ScrollUp(c.lines, 0x1F, 4, 10, 5, 12);
    // The loops reach one cell beyond the window on each side, to catch a scroll that spills over
    // its edges.
    for (int row = 3; row <= 6; ++row) {
      for (int col = 9; col <= 13; ++col) {
        const bool inside = row >= 4 && row <= 5 && col >= 10 && col <= 12;
        EXPECT_EQ(video_.Page0Cell(row, col),
                  inside ? Cell(' ', 0x1F)
                         : Cell(static_cast<uint8_t>('A' + row), 7))
            << row << "," << col;
      }
    }
  }

  // A partial scroll moves rows up inside the window only.
  video_ = VideoMemory();
  FillRows();
  // The window is rows 2 to 5, columns 10 to 12. Rows 4 and 5 ('E' and 'F') move up to rows 2 and
  // 3, and rows 4 and 5 are blanked. The strings start at column 9, so their first and last
  // letters lie outside the window and keep the row's own letter.
  video_.ScrollUp(2, 0x4E, 2, 10, 5, 12);
  EXPECT_EQ(RowChars(2, 9, 5), "CEEEC");
  EXPECT_EQ(RowChars(3, 9, 5), "DFFFD");
  EXPECT_EQ(RowChars(4, 9, 5), "E   E");
  EXPECT_EQ(RowChars(5, 9, 5), "F   F");
  EXPECT_EQ(video_.Page0Cell(5, 10), Cell(' ', 0x4E));
  // Moved cells bring their attribute along; 0x4E applies to the blanked rows alone.
  EXPECT_EQ(video_.Page0Cell(2, 10), Cell('E', 7));
}

TEST_F(VideoMemoryTest, ScrollUpClipsCornersToThePage) {
  video_.StoreRun(4000, 0x0758, 48);  // bytes after page 0's cells
  // The corner 200, 200 is cut to row 24, column 79. Unclipped, the blanking would run into the 96
  // bytes filled above.
  video_.ScrollUp(0, 7, 23, 70, 200, 200);
  EXPECT_EQ(video_.Page0Cell(24, 79), Cell(' ', 7));
  EXPECT_EQ(video_.Page0Cell(23, 70), Cell(' ', 7));
  EXPECT_EQ(video_.Page0Cell(23, 69), 0);
  for (uint16_t offset = 4000; offset < 4096; offset += 2) {
    EXPECT_EQ(video_.CellAt(offset), 0x0758) << offset;
  }
  // A window that lies wholly below the page does nothing.
  const uint64_t before = video_.change_count();
  video_.ScrollUp(0, 7, 30, 0, 40, 79);
  EXPECT_EQ(video_.change_count(), before);
}

TEST_F(VideoMemoryTest, ScrollOverTheWholeWidthSetsTheRowsTails) {
  // -1 means that the row has no tail attribute yet.
  for (int row = 0; row < 25; ++row) EXPECT_EQ(video_.Page0RowTail(row), -1);
  // Not the whole width: no tails.
  video_.ScrollUp(0, 7, 0, 1, 23, 79);
  video_.ScrollUp(0, 7, 0, 0, 23, 78);
  for (int row = 0; row < 25; ++row) EXPECT_EQ(video_.Page0RowTail(row), -1);
  // Rows 0-23 over columns 0-79 (clipped from beyond): row 24 stays.
  video_.ScrollUp(0, 7, 0, 0, 23, 200);
  for (int row = 0; row < 24; ++row) EXPECT_EQ(video_.Page0RowTail(row), 7) << row;
  EXPECT_EQ(video_.Page0RowTail(24), -1);
  EXPECT_EQ(video_.Page0RowTail(25), -1);
  // A new attribute counts as a change; the same one again does not.
  uint64_t before = video_.change_count();
  // Both rows take the new tail, although only row 11 is blanked and row 10 receives what row 11
  // held.
  video_.ScrollUp(1, 0x1F, 10, 0, 11, 79);
  EXPECT_GT(video_.change_count(), before);
  EXPECT_EQ(video_.Page0RowTail(10), 0x1F);
  EXPECT_EQ(video_.Page0RowTail(11), 0x1F);
  EXPECT_EQ(video_.Page0RowTail(12), 7);
  before = video_.change_count();
  // Rows 0 to 9 are already blanks in attribute 7 with tail 7, so neither cells nor tails differ
  // and the count stays.
  video_.ScrollUp(0, 7, 0, 0, 9, 79);
  EXPECT_EQ(video_.change_count(), before);
  // The teletype's scroll on the last row takes the whole page, in the
  // attribute at the cursor.
  video_.Store(Offset(24, 0), Cell('z', 0x4E));
  video_.SetCursorPosition(0, 24, 0);
  Type("\n");
  for (int row = 0; row < 25; ++row) EXPECT_EQ(video_.Page0RowTail(row), 0x4E) << row;
}

TEST_F(VideoMemoryTest, TeletypeKeepsTheAttributesOfTheCells) {
  // A box edge in yellow and plain cells in other colours.
  video_.Store(Offset(1, 0), Cell(0xBA, 0x0E));
  video_.Store(Offset(1, 1), Cell('x', 0x4E));
  video_.Store(Offset(1, 2), Cell('y', 0x07));
  video_.SetCursorPosition(0, 1, 0);
  Type("Fil");
  EXPECT_EQ(video_.Page0Cell(1, 0), Cell('F', 0x0E));
  EXPECT_EQ(video_.Page0Cell(1, 1), Cell('i', 0x4E));
  EXPECT_EQ(video_.Page0Cell(1, 2), Cell('l', 0x07));
  int row = 0;
  int col = 0;
  CursorOf(video_, 0, row, col);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(col, 3);
}

TEST_F(VideoMemoryTest, TeletypeControlCharacters) {
  FillRows();
  video_.SetCursorPosition(0, 5, 3);
  // 'a' and 'b' fill columns 3 and 4 of row 5, CR returns to column 0, LF goes down to row 6, and
  // 'c' and 'd' leave the cursor at column 2.
  Type("ab\r\ncd");
  EXPECT_EQ(RowChars(5, 0, 6), "FFFabF");
  EXPECT_EQ(RowChars(6, 0, 3), "cdG");
  int row = 0;
  int col = 0;
  CursorOf(video_, 0, row, col);
  EXPECT_EQ(row, 6);
  EXPECT_EQ(col, 2);

  // LF alone keeps the column; BS stops at column 0; BEL moves nothing.
  Type("\n");
  CursorOf(video_, 0, row, col);
  EXPECT_EQ(row, 7);
  EXPECT_EQ(col, 2);
  // From column 2 the three backspaces give 1, 0 and 0. They move the cursor without erasing, so
  // the row still reads "HHH".
  Type("\b\b\b\a");
  CursorOf(video_, 0, row, col);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(RowChars(7, 0, 3), "HHH");
  Type("\bz");
  EXPECT_EQ(RowChars(7, 0, 2), "zH");
}

TEST_F(VideoMemoryTest, TeletypeWrapsAtTheEndOfARow) {
  FillRows();
  video_.SetCursorPosition(0, 3, 78);
  // 'Y' fills column 79 and the cursor moves on to row 4, where 'Z' lands in column 0.
  Type("XYZ");
  EXPECT_EQ(RowChars(3, 78, 2), "XY");
  EXPECT_EQ(RowChars(4, 0, 2), "ZE");
  int row = 0;
  int col = 0;
  CursorOf(video_, 0, row, col);
  EXPECT_EQ(row, 4);
  EXPECT_EQ(col, 1);
}

TEST_F(VideoMemoryTest, LineFeedOnTheLastRowScrollsThePage) {
  FillRows();
  // Only the cell under the cursor has 0x4E. The row scrolled in takes that attribute across all
  // 80 columns, not the 7 of the other cells.
  video_.Store(Offset(24, 10), Cell('Y', 0x4E));
  video_.Store(4000, 0x0758);  // beyond page 0's cells: not scrolled in
  video_.SetCursorPosition(0, 24, 10);
  Type("\n");
  EXPECT_EQ(RowChars(0, 0, 3), "BBB");
  EXPECT_EQ(RowChars(23, 9, 3), "YYY");
  EXPECT_EQ(video_.Page0Cell(23, 10), Cell('Y', 0x4E));
  for (int col = 0; col < 80; ++col) {
    EXPECT_EQ(video_.Page0Cell(24, col), Cell(' ', 0x4E)) << col;
  }
  EXPECT_EQ(video_.CellAt(4000), 0x0758);
  int row = 0;
  int col = 0;
  CursorOf(video_, 0, row, col);
  EXPECT_EQ(row, 24);
  EXPECT_EQ(col, 10);
}

TEST_F(VideoMemoryTest, WrapOnTheLastRowScrollsInTheAttributeOfColumn0) {
  FillRows();
  video_.Store(Offset(24, 0), Cell('Y', 0x1F));
  video_.Store(Offset(24, 79), Cell('Y', 0x2E));
  video_.SetCursorPosition(0, 24, 79);
  // 'Q' is stored first, keeping the cell's 0x2E, and then moves up to row 23 with the scroll. The
  // blank row takes 0x1F from column 0, where the wrap puts the cursor, and not 0x2E from the cell
  // just written.
  Type("Q");
  EXPECT_EQ(video_.Page0Cell(23, 79), Cell('Q', 0x2E));
  EXPECT_EQ(video_.Page0Cell(24, 0), Cell(' ', 0x1F));
  EXPECT_EQ(video_.Page0Cell(24, 79), Cell(' ', 0x1F));
  int row = 0;
  int col = 0;
  CursorOf(video_, 0, row, col);
  EXPECT_EQ(row, 24);
  EXPECT_EQ(col, 0);
}

}  // namespace
}  // namespace datwatch
