/*
 * Tests TextScreen against an in-memory machine: which cells DrawBox, PutText and WriteCells leave
 * in video memory, and which machine events they cause in which order. ScreenTest seeds four pages
 * with a marker cell, a test draws, and the result is read back through video() or from the event
 * log. The log grows through a whole test, so a test that wants the events of a later call clears
 * it first. The parameterised suites run one body over tables of box shapes and adapters, and
 * CgaTest reuses the fixture with the adapter whose stores wait for a retrace. Adapter detection
 * is done once per TextScreen, so the first drawing call logs more than later ones.
 */
#include "screen/screen.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/memory_platform.h"

namespace datwatch {
namespace {

using Kind = MachineEvent::Kind;

// The screen library touches no file; every call of these fails.
class NoFiles : public DosFiles {
 public:
  // The failing overrides leave their output parameters unwritten, so a caller has to look at the
  // returned error before it uses a handle or a count.
  DosError Open(const ByteString&, uint8_t, uint16_t&) override {
    return DosError::kFileNotFound;
  }
  DosError CreateNew(const ByteString&, uint16_t, uint16_t&) override {
    return DosError::kAccessDenied;
  }
  DosError Read(uint16_t, uint8_t*, uint16_t, uint16_t&) override {
    return DosError::kInvalidHandle;
  }
  DosError Write(uint16_t, const uint8_t*, uint16_t, uint16_t&) override {
    return DosError::kInvalidHandle;
  }
  DosError Seek(uint16_t, SeekOrigin, int32_t, uint32_t&) override {
    return DosError::kInvalidHandle;
  }
  DosError Close(uint16_t) override { return DosError::kInvalidHandle; }
  DosError ExtendedError() override { return DosError::kNone; }
  // Unlike the file calls this one gives a usable answer: whatever the handle, it is a console
  // device for both input and output.
  uint16_t DeviceInformation(uint16_t) override {
    return device_info::kCharacterDevice | device_info::kConsoleInput |
           device_info::kConsoleOutput;
  }
  void SetNameEncoding(NameEncoding) override {}
};

// A test must not draw '.' with attribute 7, because that cell could not be told from an untouched
// one.
constexpr uint16_t kMarker = 0x072E;  // '.' in light grey: "untouched"

// The character goes in the low byte and the attribute in the high byte: Cell(0xC9, 14) is 0x0EC9.
uint16_t Cell(uint8_t character, uint8_t attribute) {
  return static_cast<uint16_t>(character | attribute << 8);
}

// Offset of a 1-based position on an 80-column page 0.
uint16_t At(int row, int col) {
  // A cell takes two bytes and a row 160. Columns outside 1 to 80 run into the neighbouring rows,
  // so At(9, 0) is 1278, the same as At(8, 80). The cast wraps a negative result, so At(1, 0) is
  // 65534.
  return static_cast<uint16_t>((row - 1) * 160 + (col - 1) * 2);
}

// Common fixture: one machine and one screen per test, with the markers already in place. The
// defaults give an 80-column EGA; a derived fixture passes another adapter to the constructor.
class ScreenTest : public ::testing::Test {
 protected:
  explicit ScreenTest(
      MemoryPlatform::Adapter adapter = MemoryPlatform::Adapter::kColourEga,
      uint16_t width = 80)
      : machine_(files_, adapter, width), screen_(machine_) {
    // A page spans 4096 bytes, which is 2048 cells, though 25 rows of 80 show just 2000 of them.
    // Storing through video() adds nothing to the event log, which is why a test can still expect
    // an empty log after this.
    machine_.video().StoreRun(0, kMarker, 4 * 2048);  // pages 0 to 3
  }

  uint16_t CellAt(int row, int col) const {
    return machine_.video().CellAt(At(row, col));
  }
  // Cells of page 0 that no longer hold the marker.
  size_t ChangedCells() const {
    // Compares contents and not stores, so a cell written twice counts once. The scan ends at
    // offset 4000 and leaves out the 48 cells between the last visible row and page 1.
    size_t changed = 0;
    for (uint16_t offset = 0; offset < 4000; offset += 2) {
      if (machine_.video().CellAt(offset) != kMarker) ++changed;
    }
    return changed;
  }
  // Picks out both kinds of store, single cells and runs, in the order they happened. The events
  // are copied, so the result stays valid after ClearEvents().
  std::vector<MachineEvent> StoreEvents() const {
    std::vector<MachineEvent> stores;
    for (const MachineEvent& e : machine_.events()) {
      if (e.kind == Kind::kStoreCell || e.kind == Kind::kStoreCells) {
        stores.push_back(e);
      }
    }
    return stores;
  }

  // The order of these three members matters: machine_ is constructed from files_ and screen_ from
  // machine_, and members are built from top to bottom.
  NoFiles files_;
  MemoryPlatform machine_;
  TextScreen screen_;
};

// --- DrawBox shapes -------------------------------------------------------

struct Span {
  // A horizontal run of count equal characters that starts at a 1-based position. Vertical edges
  // need a span for each row.
  int row;
  int col;
  uint8_t character;
  int count;
};

// One row of the shape table. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits or underscores.
struct BoxCase {
  const char* name;
  int16_t style;
  int16_t row1, col1, row2, col2;
  std::vector<Span> expected;  // every other cell of page 0 keeps the marker
};

// The double-line frame over rows 1 to 5 and the full 80 columns: a corner, 78 horizontals and a
// corner at top and bottom, with two verticals on each row between. Two cases share it to show
// that swapped corners draw the same box.
std::vector<Span> FullTitleBox() {
  std::vector<Span> spans = {{1, 1, 0xC9, 1}, {1, 2, 0xCD, 78}, {1, 80, 0xBB, 1}};
  for (int row = 2; row <= 4; ++row) {
    spans.push_back({row, 1, 0xBA, 1});
    spans.push_back({row, 80, 0xBA, 1});
  }
  spans.insert(spans.end(),
               {{5, 1, 0xC8, 1}, {5, 2, 0xCD, 78}, {5, 80, 0xBC, 1}});
  return spans;
}

std::vector<Span> AllFrameCells(uint8_t c) {
  // Rows 2-4, columns 3-6.
  return {{2, 3, c, 4}, {3, 3, c, 1}, {3, 6, c, 1}, {4, 3, c, 4}};
}

// Takes the marked page from ScreenTest and the box from the parameter, so each case starts with a
// fresh machine.
class BoxShapeTest : public ScreenTest,
                     public ::testing::WithParamInterface<BoxCase> {};

// Builds the whole expected page from the spans and compares all 2000 cells, so a cell too many
// fails just as a missing one does. Fill 0 leaves the interior alone, and the markers there must
// survive.
TEST_P(BoxShapeTest, DrawsExactlyTheFrameCells) {
  const BoxCase& c = GetParam();
  const int16_t fill = 0;
  const int16_t attribute = 14;
  const int16_t page = 0;
  screen_.DrawBox(fill, c.style, attribute, page, c.row1, c.col1, c.row2,
                  c.col2);

  std::vector<uint16_t> expected(2000, kMarker);
  size_t written = 0;
  for (const Span& span : c.expected) {
    for (int i = 0; i < span.count; ++i) {
      // Turns a 1-based position into an index of the page: row 2, column 3 is 1 * 80 + 3 - 1 =
      // 82.
      expected[static_cast<size_t>((span.row - 1) * 80 + span.col - 1 + i)] =
          Cell(span.character, 14);
      ++written;
    }
  }
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) {
      ASSERT_EQ(CellAt(row, col),
                expected[static_cast<size_t>((row - 1) * 80 + col - 1)])
          << "row " << row << " col " << col;
    }
  }
  // Also checks the table itself: if two spans of a case overlapped, written would be larger than
  // the number of changed cells.
  EXPECT_EQ(ChangedCells(), written);
}

// Styles 1 to 4 are the line-drawing sets: single, double, double horizontals with single
// verticals, and the reverse. With another style its low byte is the character of the whole frame:
// 257 is 0x0101 and draws 0x01, -254 is 0xFF02 and draws 0x02. A box of one row gets its top line
// alone, one of one column its left edge alone, and a single cell the upper-left corner.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BoxShapeTest,
    ::testing::Values(
        BoxCase{"TitleBox", 2, 1, 1, 5, 80, FullTitleBox()},
        BoxCase{"TitleBoxCornersReversed", 2, 5, 80, 1, 1, FullTitleBox()},
        BoxCase{"OneRowStyle1", 1, 3, 10, 3, 20,
                {{3, 10, 0xDA, 1}, {3, 11, 0xC4, 9}, {3, 20, 0xBF, 1}}},
        BoxCase{"OneColumn", 2, 2, 7, 6, 7,
                {{2, 7, 0xC9, 1},
                 {3, 7, 0xBA, 1},
                 {4, 7, 0xBA, 1},
                 {5, 7, 0xBA, 1},
                 {6, 7, 0xC8, 1}}},
        BoxCase{"OneCell", 2, 2, 7, 2, 7, {{2, 7, 0xC9, 1}}},
        BoxCase{"TwoColumnsStyle3", 3, 2, 10, 5, 11,
                {{2, 10, 0xD5, 1},
                 {2, 11, 0xB8, 1},
                 {3, 10, 0xB3, 2},
                 {4, 10, 0xB3, 2},
                 {5, 10, 0xD4, 1},
                 {5, 11, 0xBE, 1}}},
        BoxCase{"TwoRowsStyle4", 4, 10, 30, 11, 33,
                {{10, 30, 0xD6, 1},
                 {10, 31, 0xC4, 2},
                 {10, 33, 0xB7, 1},
                 {11, 30, 0xD3, 1},
                 {11, 31, 0xC4, 2},
                 {11, 33, 0xBD, 1}}},
        BoxCase{"RowsReversedOnly", 1, 8, 3, 6, 5,
                {{6, 3, 0xDA, 1},
                 {6, 4, 0xC4, 1},
                 {6, 5, 0xBF, 1},
                 {7, 3, 0xB3, 1},
                 {7, 5, 0xB3, 1},
                 {8, 3, 0xC0, 1},
                 {8, 4, 0xC4, 1},
                 {8, 5, 0xD9, 1}}},
        BoxCase{"Style0", 0, 2, 3, 4, 6, AllFrameCells(0x00)},
        BoxCase{"Style5", 5, 2, 3, 4, 6, AllFrameCells(0x05)},
        BoxCase{"Style257IsNotStyle1", 257, 2, 3, 4, 6, AllFrameCells(0x01)},
        BoxCase{"StyleMinus254", -254, 4, 6, 2, 3, AllFrameCells(0x02)}),
    [](const ::testing::TestParamInfo<BoxCase>& param) {
      return std::string(param.param.name);
    });

// DrawBox has to put reversed corners in order for itself. The frame must appear at (1, 1) and (5,
// 80) while the caller's variables keep their reversed values.
TEST_F(ScreenTest, DrawBoxLeavesTheCallersCornersAlone) {
  const int16_t fill = 0;
  const int16_t style = 2;
  const int16_t attribute = 14;
  const int16_t page = 0;
  int16_t row1 = 5;
  int16_t col1 = 80;
  int16_t row2 = 1;
  int16_t col2 = 1;
  screen_.DrawBox(fill, style, attribute, page, row1, col1, row2, col2);
  EXPECT_EQ(row1, 5);
  EXPECT_EQ(col1, 80);
  EXPECT_EQ(row2, 1);
  EXPECT_EQ(col2, 1);
  EXPECT_EQ(CellAt(1, 1), Cell(0xC9, 14));
  EXPECT_EQ(CellAt(5, 80), Cell(0xBC, 14));
}

// The low byte of fill decides both whether the interior is filled and with which attribute. 256
// has a low byte of 0, so the interior keeps its markers; 0x011F fills with 0x1F.
TEST_F(ScreenTest, FillAttributeUsesItsLowByteOnly) {
  struct Case {
    int16_t fill;
    uint16_t interior;
  };
  for (const Case& c : {Case{31, Cell(' ', 31)}, Case{256, kMarker},
                        Case{0x011F, Cell(' ', 0x1F)}}) {
    SCOPED_TRACE(c.fill);
    // The first case fills the interior, so without fresh markers the second, which expects an
    // untouched interior, would see the blanks of the first.
    machine_.video().StoreRun(0, kMarker, 2000);
    const int16_t style = 1;
    const int16_t attribute = 0x0E0E;  // low byte 0Eh
    const int16_t page = 0;
    const int16_t r1 = 2, c1 = 2, r2 = 6, c2 = 9;
    screen_.DrawBox(c.fill, style, attribute, page, r1, c1, r2, c2);
    for (int row = 3; row <= 5; ++row) {
      EXPECT_EQ(CellAt(row, 2), Cell(0xB3, 14));
      EXPECT_EQ(CellAt(row, 9), Cell(0xB3, 14));
      for (int col = 3; col <= 8; ++col) {
        EXPECT_EQ(CellAt(row, col), c.interior) << row << "," << col;
      }
    }
    // One cell right of the box and one row below it: the fill must not run past the frame.
    EXPECT_EQ(CellAt(4, 10), kMarker);
    EXPECT_EQ(CellAt(7, 3), kMarker);
  }
}

// At 40 columns a row is 80 bytes for DrawBox, so its row 2 starts at offset 80 and its row 3 at
// 160. PutText still counts 160 bytes to a row, so its row 2 lands on offset 160 and replaces the
// box's lower-left corner.
TEST_F(ScreenTest, DrawBoxUsesTheBiosWidthButPutTextAlways80) {
  MemoryPlatform narrow(files_, MemoryPlatform::Adapter::kColourEga, 40);
  TextScreen screen(narrow);
  const int16_t fill = 0, style = 1, attribute = 14, page = 0;
  const int16_t r1 = 2, c1 = 1, r2 = 3, c2 = 3;
  screen.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  EXPECT_EQ(narrow.video().CellAt(80), Cell(0xDA, 14));
  EXPECT_EQ(narrow.video().CellAt(84), Cell(0xBF, 14));
  EXPECT_EQ(narrow.video().CellAt(160), Cell(0xC0, 14));  // row 3 at 40 cols
  EXPECT_EQ(narrow.video().CellAt(164), Cell(0xD9, 14));

  const int16_t row = 2, col = 1, text_attribute = 7;
  screen.PutText("P", page, row, col, text_attribute);
  EXPECT_EQ(narrow.video().CellAt(160), Cell('P', 7));
  EXPECT_EQ(narrow.video().CellAt(80), Cell(0xDA, 14));
}

// Page 2 starts at 2 * 4096, and (2, 2) lies 162 bytes further on. The two pages have different
// cursors, so reading or restoring that of the wrong page would show up in the events.
TEST_F(ScreenTest, DrawBoxOnAnotherPageUsesThatPagesOffsetAndCursor) {
  machine_.video().SetCursorPosition(0, 1, 1);
  machine_.video().SetCursorPosition(2, 7, 9);
  const int16_t fill = 0, style = 2, attribute = 14, page = 2;
  const int16_t r1 = 1, c1 = 1, r2 = 2, c2 = 2;
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  EXPECT_EQ(machine_.video().CellAt(2 * 4096), Cell(0xC9, 14));
  EXPECT_EQ(machine_.video().CellAt(2 * 4096 + 162), Cell(0xBC, 14));
  EXPECT_EQ(ChangedCells(), 0u);
  // With detection, width, port and store events filtered out, exactly the cursor read and the
  // cursor restore should be left.
  const auto cursor = machine_.EventsWithout(
      {Kind::kEquipmentList, Kind::kEgaInformation, Kind::kScreenWidth,
       Kind::kCrtBasePort, Kind::kStoreCell, Kind::kStoreCells});
  ASSERT_EQ(cursor.size(), 2u);
  EXPECT_EQ(cursor[0].kind, Kind::kReadCursor);
  EXPECT_EQ(cursor[0].page, 2);
  EXPECT_EQ(cursor[1], (MachineEvent{.kind = Kind::kSetCursorPosition,
                                     .page = 2,
                                     .row = 7,
                                     .col = 9}));
}

TEST_F(ScreenTest, CursorIsWhereItWasAfterEitherOperation) {
  machine_.video().SetCursorPosition(0, 22, 0);
  machine_.video().SetCursorShape(0x2000);
  const int16_t fill = 31, style = 2, attribute = 14, page = 0;
  const int16_t r1 = 13, c1 = 5, r2 = 17, c2 = 21;
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  // DrawBox reads the cursor before its first store and sets it back after
  // its last one.
  const auto& events = machine_.events();
  ASSERT_GE(events.size(), 2u);
  // The log's size stands for "not found"; the assertion after the loop turns a missing read into
  // a failure.
  size_t read_at = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == Kind::kReadCursor) read_at = i;
  }
  ASSERT_LT(read_at, events.size());
  for (size_t i = 0; i < read_at; ++i) {
    // Looking for runs is enough here, because on the fixture's EGA DrawBox stores through
    // kStoreCells, even for single cells.
    EXPECT_NE(events[i].kind, Kind::kStoreCells) << i;
  }
  EXPECT_EQ(events.back(), (MachineEvent{.kind = Kind::kSetCursorPosition,
                                         .page = 0,
                                         .row = 22,
                                         .col = 0}));
  EXPECT_EQ(machine_.CountEvents(Kind::kSetCursorPosition), 1u);
  EXPECT_EQ(machine_.CountEvents(Kind::kReadCursor), 1u);

  machine_.ClearEvents();
  const int16_t row = 15, col = 10, text_attribute = 11;
  // PutText must leave the cursor alone altogether, with neither a read nor a restore. Clearing
  // the log first keeps DrawBox's own cursor events out of these counts.
  screen_.PutText(" FOUND ", page, row, col, text_attribute);
  EXPECT_EQ(machine_.CountEvents(Kind::kSetCursorPosition), 0u);
  EXPECT_EQ(machine_.CountEvents(Kind::kReadCursor), 0u);

  uint8_t cursor_row = 0, cursor_col = 0;
  uint16_t shape = 0;
  machine_.video().ReadCursor(0, cursor_row, cursor_col, shape);
  EXPECT_EQ(cursor_row, 22);
  EXPECT_EQ(cursor_col, 0);
  EXPECT_EQ(shape, 0x2000);
  EXPECT_EQ(machine_.CountEvents(Kind::kSetCursorShape), 0u);
}

// --- PutText --------------------------------------------------------------

TEST_F(ScreenTest, PutTextOutsidePages0To3WritesAndDetectsNothing) {
  // The page is checked before anything else happens, so a refused call does not even trigger
  // detection. The values are the first page too high, the nearest one too low and the lowest an
  // int16_t can hold.
  for (const int16_t page : {int16_t{4}, int16_t{-1}, int16_t{-32768}}) {
    SCOPED_TRACE(page);
    const int16_t row = 1, col = 1, attribute = 7;
    screen_.PutText("ABC", page, row, col, attribute);
    EXPECT_TRUE(machine_.events().empty());
    EXPECT_EQ(screen_.video_segment(), TextScreen::kNotDetected);
  }
  // 16384 bytes are the four seeded pages of 4096 bytes each.
  for (uint16_t offset = 0; offset < 16384; offset += 2) {
    ASSERT_EQ(machine_.video().CellAt(offset), kMarker) << offset;
  }
}

// The counterpart of the refused page: with a valid page, detection runs before the text is looked
// at, even if there is no character to store.
TEST_F(ScreenTest, EmptyTextDetectsButWritesNothing) {
  const int16_t page = 3, row = 1, col = 1, attribute = 7;
  screen_.PutText("", page, row, col, attribute);
  EXPECT_EQ(screen_.video_segment(), kColourSegment);
  EXPECT_EQ(screen_.no_snow(), 1);
  EXPECT_TRUE(StoreEvents().empty());
}

TEST_F(ScreenTest, PutTextStopsAtANulByte) {
  const int16_t page = 0, row = 4, col = 1, attribute = 12;
  // The explicit length keeps the NUL and "CD" in the string; built from the literal alone it
  // would end after "AB" and the test would show nothing.
  screen_.PutText(std::string("AB\0CD", 5), page, row, col, attribute);
  EXPECT_EQ(CellAt(4, 1), Cell('A', 12));
  EXPECT_EQ(CellAt(4, 2), Cell('B', 12));
  EXPECT_EQ(CellAt(4, 3), kMarker);
  EXPECT_EQ(CellAt(4, 4), kMarker);
  EXPECT_EQ(StoreEvents().size(), 2u);
}

// Positions are plain offset arithmetic modulo 65536, with no clipping at a row, a page or the
// window. Row 410, column 48 gives 409 * 160 + 47 * 2 = 65534, and the next character goes to 0.
// From row 25, column 80 the text runs on from 3998 to 4000, past the last visible cell.
TEST_F(ScreenTest, PutTextPlacesTextInReadingOrder) {
  struct Case {
    const char* name;
    int16_t page, row, col;
    std::vector<uint16_t> offsets;  // of the characters, in order
  };
  const Case cases[] = {
      {"WrapsAtRowEnd", 0, 1, 79, {At(1, 79), At(1, 80), At(2, 1), At(2, 2)}},
      {"Column0", 0, 9, 0, {At(8, 80), At(9, 1), At(9, 2), At(9, 3)}},
      {"ColumnMinus9", 0, 9, -9, {At(8, 71), At(8, 72), At(8, 73), At(8, 74)}},
      {"IntoTheNextPage", 0, 25, 80, {3998, 4000, 4002, 4004}},
      {"Page3", 3, 2, 3, {12288 + 164, 12288 + 166, 12288 + 168, 12288 + 170}},
      {"WrapsAtWindowEnd", 0, 410, 48, {65534, 0, 2, 4}},
      {"BeforeRow1Col1", 0, 1, 0, {65534, 0, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 32768 cells cover the whole 64 KB window, not just the four pages, since some cases store at
    // its far end. The log is cleared as well, because each case expects exactly four stores.
    machine_.video().StoreRun(0, kMarker, 32768);
    machine_.ClearEvents();
    const int16_t attribute = 0x0F;
    screen_.PutText("wxyz", c.page, c.row, c.col, attribute);
    const auto stores = StoreEvents();
    ASSERT_EQ(stores.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(stores[i].offset, c.offsets[i]) << i;
      EXPECT_EQ(machine_.video().CellAt(c.offsets[i]),
                Cell(static_cast<uint8_t>("wxyz"[i]), 0x0F))
          << i;
    }
    size_t changed = 0;
    // The counter is 32 bits wide because a uint16_t would wrap to 0 before it reached 65536 and
    // the loop would never end.
    for (uint32_t offset = 0; offset < 65536; offset += 2) {
      if (machine_.video().CellAt(static_cast<uint16_t>(offset)) != kMarker) {
        ++changed;
      }
    }
    EXPECT_EQ(changed, 4u);
  }
}

TEST_F(ScreenTest, AttributeUsesItsLowByteOnly) {
  const int16_t page = 0, row = 1, col = 1, attribute = 0x714E;
  screen_.PutText("Q", page, row, col, attribute);
  EXPECT_EQ(CellAt(1, 1), Cell('Q', 0x4E));
}

TEST_F(ScreenTest, DrawBoxWrapsAtTheWindowEnd) {
  // Column 0 of row 1 is the last cell of the window.
  const int16_t fill = 0, style = 1, attribute = 14, page = 0;
  // The left edge in column 0 falls two bytes before its row: at 65534 for row 1 and at 158 for
  // row 2.
  const int16_t r1 = 1, c1 = 0, r2 = 2, c2 = 2;
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  EXPECT_EQ(machine_.video().CellAt(65534), Cell(0xDA, 14));
  EXPECT_EQ(CellAt(1, 1), Cell(0xC4, 14));
  EXPECT_EQ(CellAt(1, 2), Cell(0xBF, 14));
  EXPECT_EQ(machine_.video().CellAt(158), Cell(0xC0, 14));  // row 1, col 80
  EXPECT_EQ(CellAt(2, 1), Cell(0xC4, 14));
  EXPECT_EQ(CellAt(2, 2), Cell(0xD9, 14));
  // Six cells were drawn, but the one at 65534 lies outside page 0 and is not counted.
  EXPECT_EQ(ChangedCells(), 5u);
}

// The corners are ordered as unsigned numbers, which makes -1 the right edge and 3 the left one.
TEST_F(ScreenTest, NegativeCornerCountsAsAVeryLargeOne) {
  // col1 = -1 is 65535 unsigned: left becomes 3 and right 65535, so the top
  // line runs 65531 horizontals from column 4 on, round the whole window.
  const int16_t fill = 0, style = 1, attribute = 14, page = 0;
  const int16_t r1 = 1, c1 = -1, r2 = 1, c2 = 3;
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  const auto stores = StoreEvents();
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_EQ(stores[0].offset, At(1, 3));
  EXPECT_EQ(stores[0].cell, Cell(0xDA, 14));
  EXPECT_EQ(stores[1].offset, At(1, 4));
  // Columns 4 to 65534 make 65531 cells, nearly twice the 32768 of the window. The run therefore
  // passes over column 3 again, and the right corner lands at (65535 - 1) * 2 modulo 65536 =
  // 65532.
  EXPECT_EQ(stores[1].count, 65531);
  EXPECT_EQ(stores[2].offset, 65532);
  EXPECT_EQ(stores[2].cell, Cell(0xBF, 14));
  EXPECT_EQ(machine_.video().CellAt(65532), Cell(0xBF, 14));
  EXPECT_EQ(CellAt(1, 3), Cell(0xC4, 14));  // the run came round over it
}

// --- Detection and the cell write rule --------------------------------------

struct AdapterCase {
  const char* name;
  MemoryPlatform::Adapter adapter;
  uint16_t segment;
  uint8_t no_snow;
  size_t ega_queries;
};

// Keeps its own members instead of using ScreenTest, because the adapter comes from the test
// parameter. Nothing is seeded, so the test looks just at cells it has drawn.
class DetectionTest : public ::testing::TestWithParam<AdapterCase> {
 protected:
  DetectionTest() : machine_(files_, GetParam().adapter), screen_(machine_) {}
  NoFiles files_;
  MemoryPlatform machine_;
  TextScreen screen_;
};

TEST_P(DetectionTest, DetectsOnceAndStoresIntoTheSegment) {
  const AdapterCase& c = GetParam();
  // Constructing the screen detects nothing: until the first drawing call the segment holds a
  // placeholder and no_snow is 0.
  EXPECT_EQ(screen_.video_segment(), 0x00FF);
  EXPECT_EQ(screen_.no_snow(), 0);

  const int16_t fill = 31, style = 2, attribute = 14, page = 0;
  const int16_t r1 = 1, c1 = 1, r2 = 4, c2 = 6;
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  EXPECT_EQ(screen_.video_segment(), c.segment);
  EXPECT_EQ(screen_.no_snow(), c.no_snow);
  EXPECT_EQ(machine_.CountEvents(Kind::kEquipmentList), 1u);
  EXPECT_EQ(machine_.CountEvents(Kind::kEgaInformation), c.ega_queries);
  for (const MachineEvent& e : machine_.events()) {
    if (e.kind == Kind::kEgaInformation) {
      EXPECT_EQ(e.value, 0x10);
    }
  }

  const int16_t row = 2, col = 2, text_attribute = 15;
  // Further drawing and GetVideoSegment() must use the stored result, so the query counts below
  // have to stay where the first DrawBox left them.
  screen_.PutText("Hi", page, row, col, text_attribute);
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  EXPECT_EQ(screen_.GetVideoSegment(), c.segment);
  EXPECT_EQ(machine_.CountEvents(Kind::kEquipmentList), 1u);
  EXPECT_EQ(machine_.CountEvents(Kind::kEgaInformation), c.ega_queries);

  EXPECT_EQ(machine_.stray_stores(), 0u);
  for (const MachineEvent& e : machine_.events()) {
    if (e.kind == Kind::kStoreCell || e.kind == Kind::kStoreCells) {
      EXPECT_EQ(e.segment, c.segment) << e;
    }
  }
  EXPECT_EQ(machine_.video().CellAt(At(1, 1)), Cell(0xC9, 14));
  EXPECT_EQ(machine_.video().CellAt(At(3, 3)), Cell(' ', 31));

  // Only a synchronised adapter reads the status register or masks
  // interrupts.
  const bool synchronised = c.no_snow == 0;
  // The two ways of storing exclude each other: a synchronised adapter gets single cells, each
  // after a wait, and the others get runs without port reads or masked interrupts.
  EXPECT_EQ(machine_.CountEvents(Kind::kReadPort) > 0, synchronised);
  EXPECT_EQ(machine_.CountEvents(Kind::kDisableInterrupts) > 0, synchronised);
  EXPECT_EQ(machine_.CountEvents(Kind::kStoreCells) > 0, !synchronised);
  // Each masked stretch must have been ended again by the time the calls return.
  EXPECT_FALSE(machine_.interrupts_disabled());
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, DetectionTest,
    ::testing::Values(
        AdapterCase{"Monochrome", MemoryPlatform::Adapter::kMonochrome,
                    0xB000, 1, 0},
        AdapterCase{"Ega", MemoryPlatform::Adapter::kColourEga, 0xB800, 1, 1},
        AdapterCase{"Cga", MemoryPlatform::Adapter::kColourCga, 0xB800, 0, 1}),
    [](const ::testing::TestParamInfo<AdapterCase>& param) {
      return std::string(param.param.name);
    });

// Runs the screen on the adapter that needs synchronised stores and supplies the exact events
// expected for one of them.
class CgaTest : public ScreenTest {
 protected:
  CgaTest() : ScreenTest(MemoryPlatform::Adapter::kColourCga) {}

  // The five steps of one synchronised store with the status pattern
  // 1, 1, 0 | 0, 1 (drawn after two retrace reads, then a retrace after one
  // more read).
  static std::vector<MachineEvent> Synchronised(uint16_t offset,
                                                uint16_t cell) {
    const auto read = [](uint8_t result) {
      return MachineEvent{
          .kind = Kind::kReadPort, .port = 0x3DA, .result = result};
    };
    // Three reads wait for a running retrace to end, with interrupts still on. Then interrupts go
    // off and two more reads wait for the next one to begin. The store so falls at the start of a
    // retrace and not at its tail, and no interrupt can come between the last read and the store.
    return {read(1),
            read(1),
            read(0),
            {.kind = Kind::kDisableInterrupts},
            read(0),
            read(1),
            {.kind = Kind::kStoreCell,
             .segment = 0xB800,
             .offset = offset,
             .cell = cell,
             .count = 1},
            {.kind = Kind::kEnableInterrupts}};
  }
};

TEST_F(CgaTest, PutTextWaitsForARetraceBeforeEveryCell) {
  // Each cell uses up the five values, three before the interrupts are masked and two after, so
  // the pattern starts over exactly at the next cell.
  machine_.SetStatusPattern({1, 1, 0, 0, 1});
  const int16_t page = 0, row = 2, col = 5, attribute = 14;
  screen_.PutText("OK", page, row, col, attribute);

  // Detection comes first and the port look-up last, once for the call and not for each cell. The
  // EGA query brings back the 0x10 it was asked with, and the synchronised path follows.
  std::vector<MachineEvent> expected = {
      {.kind = Kind::kEquipmentList, .value = MemoryPlatform::kColourEquipment},
      {.kind = Kind::kEgaInformation, .value = 0x10, .result = 0x10},
      {.kind = Kind::kCrtBasePort, .value = 0x3D4}};
  for (const auto& e : Synchronised(At(2, 5), Cell('O', 14))) {
    expected.push_back(e);
  }
  for (const auto& e : Synchronised(At(2, 6), Cell('K', 14))) {
    expected.push_back(e);
  }
  EXPECT_THAT(machine_.events(), ::testing::ElementsAreArray(expected));
}

TEST_F(CgaTest, DrawBoxStoresEveryCellOnItsOwnRetrace) {
  machine_.SetStatusPattern({1, 1, 0, 0, 1});
  const int16_t fill = 31, style = 1, attribute = 14, page = 0;
  const int16_t r1 = 1, c1 = 1, r2 = 3, c2 = 4;
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);

  // Row by row from left to right, with the fill between the two edges of its row. A run is split
  // into single cells here, each with a wait of its own.
  const std::vector<std::pair<uint16_t, uint16_t>> cells = {
      {At(1, 1), Cell(0xDA, 14)}, {At(1, 2), Cell(0xC4, 14)},
      {At(1, 3), Cell(0xC4, 14)}, {At(1, 4), Cell(0xBF, 14)},
      {At(2, 1), Cell(0xB3, 14)}, {At(2, 2), Cell(' ', 31)},
      {At(2, 3), Cell(' ', 31)},  {At(2, 4), Cell(0xB3, 14)},
      {At(3, 1), Cell(0xC0, 14)}, {At(3, 2), Cell(0xC4, 14)},
      {At(3, 3), Cell(0xC4, 14)}, {At(3, 4), Cell(0xD9, 14)},
  };
  std::vector<MachineEvent> expected;
  for (const auto& [offset, cell] : cells) {
    for (const auto& e : Synchronised(offset, cell)) expected.push_back(e);
  }
  // Detection, the width, the cursor and one look-up of the status port
  // come before the first cell; the cursor is put back after the last.
  const auto writes = machine_.EventsWithout(
      {Kind::kEquipmentList, Kind::kEgaInformation, Kind::kScreenWidth,
       Kind::kCrtBasePort, Kind::kReadCursor, Kind::kSetCursorPosition});
  EXPECT_THAT(writes, ::testing::ElementsAreArray(expected));
  EXPECT_EQ(machine_.CountEvents(Kind::kCrtBasePort), 1u);
  EXPECT_EQ(machine_.events().back().kind, Kind::kSetCursorPosition);
}

// DrawBox asks for the port when the adapter needs it, while PutText asks on each call, even for
// an empty text; hence two look-ups after two calls.
TEST_F(ScreenTest, StatusPortIsLookedUpAnewOnlyWhereNeeded) {
  // EGA: DrawBox needs no status port; PutText looks it up every call.
  const int16_t fill = 0, style = 2, attribute = 14, page = 0;
  const int16_t r1 = 1, c1 = 1, r2 = 3, c2 = 3;
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  EXPECT_EQ(machine_.CountEvents(Kind::kCrtBasePort), 0u);
  const int16_t row = 1, col = 1;
  screen_.PutText("a", page, row, col, attribute);
  screen_.PutText("", page, row, col, attribute);
  EXPECT_EQ(machine_.CountEvents(Kind::kCrtBasePort), 2u);
}

// Each row goes out as three runs: left edge, the eight cells of columns 2 to 9, right edge. Edges
// are runs of length 1, so they are logged as kStoreCells too.
TEST_F(ScreenTest, UnsynchronisedRunsGoOutAsBlockStores) {
  const int16_t fill = 31, style = 2, attribute = 14, page = 0;
  const int16_t r1 = 1, c1 = 1, r2 = 3, c2 = 10;
  screen_.DrawBox(fill, style, attribute, page, r1, c1, r2, c2);
  const auto stores = StoreEvents();
  const std::vector<MachineEvent> expected = {
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(1, 1),
       .cell = Cell(0xC9, 14), .count = 1},
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(1, 2),
       .cell = Cell(0xCD, 14), .count = 8},
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(1, 10),
       .cell = Cell(0xBB, 14), .count = 1},
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(2, 1),
       .cell = Cell(0xBA, 14), .count = 1},
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(2, 2),
       .cell = Cell(' ', 31), .count = 8},
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(2, 10),
       .cell = Cell(0xBA, 14), .count = 1},
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(3, 1),
       .cell = Cell(0xC8, 14), .count = 1},
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(3, 2),
       .cell = Cell(0xCD, 14), .count = 8},
      {.kind = Kind::kStoreCells, .segment = 0xB800, .offset = At(3, 10),
       .cell = Cell(0xBC, 14), .count = 1},
  };
  EXPECT_THAT(stores, ::testing::ElementsAreArray(expected));
}

TEST_F(ScreenTest, WriteCellsReturnsTheOffsetAfterTheRun) {
  // Five cells from 65530 take 65530, 65532, 65534, 0 and 2, and the offset after them is 65540
  // modulo 65536 = 4.
  EXPECT_EQ(screen_.WriteCells(65530, 'r', 7, 5), 4);
  EXPECT_EQ(machine_.video().CellAt(65530), Cell('r', 7));
  EXPECT_EQ(machine_.video().CellAt(2), Cell('r', 7));
  EXPECT_EQ(machine_.video().CellAt(4), kMarker);
  // An empty run returns its own offset and stores nothing, so the log still holds the single
  // event of the first run.
  EXPECT_EQ(screen_.WriteCells(100, 'r', 7, 0), 100);
  EXPECT_EQ(StoreEvents().size(), 1u);
}

}  // namespace
}  // namespace datwatch
