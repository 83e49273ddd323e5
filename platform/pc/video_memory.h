// The video state of the machine, shared by every back end: the 64 KiB text
// video window, the BIOS cursor of each page, the cursor shape, the BIOS
// window scroll and the console's teletype output.
//
// One window serves both video segments: a back end stores into it whatever
// reaches the segment of its adapter. Page 0 (offsets 0 to 3999, 25 rows of
// 80 cells) is what a presenter shows.
//
// Offsets are 16-bit and wrap modulo 65536, so nothing outside the window is
// ever touched. A cell is little-endian: character at the offset, attribute
// at offset + 1. A store at an odd offset puts the character byte at the odd
// offset and the attribute byte at the following even offset (offset 65535
// pairs with offset 0); it thus changes half of each of two cells.
//
// Rows and columns are 0-based here, as in the BIOS registers DH/DL.
#ifndef DATWATCH_PLATFORM_PC_VIDEO_MEMORY_H_
#define DATWATCH_PLATFORM_PC_VIDEO_MEMORY_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace datwatch {

class VideoMemory {
 public:
  static constexpr size_t kWindowBytes = 65536;
  static constexpr int kRows = kScreenRows;
  static constexpr int kColumns = kScreenColumns;
  static constexpr int kRowBytes = kColumns * 2;
  static constexpr int kPage0Bytes = kRows * kRowBytes;  // 4000
  static constexpr int kPages = 8;
  // Cursor shape at power-on: lines 6 to 7, visible.
  static constexpr uint16_t kInitialCursorShape = 0x0607;
  // Shape bit (bit 5 of the start line) that hides the cursor.
  static constexpr uint16_t kHiddenBit = kCursorHidden;

  VideoMemory();

  // --- The window -------------------------------------------------------
  // The cell at offset: byte offset in the low half, byte offset + 1 (mod
  // 65536) in the high half.
  uint16_t CellAt(uint16_t offset) const;
  // The byte at offset.
  uint8_t ByteAt(uint16_t offset) const { return bytes_[offset]; }
  // The whole window in bulk: its kWindowBytes bytes.
  const uint8_t* WindowBytes() const { return bytes_.data(); }
  // Stores one cell at offset (see the header comment for odd offsets).
  void Store(uint16_t offset, uint16_t cell);
  // Stores count equal cells at offset, offset + 2, ... wrapping within the
  // window (a count above 32768 therefore comes round and overwrites cells
  // of the same run).
  void StoreRun(uint16_t offset, uint16_t cell, uint16_t count);

  // --- Page 0 as a presenter sees it ------------------------------------
  // The cell at row, col of page 0; 0 outside 25 x 80.
  uint16_t Page0Cell(int row, int col) const;
  // Whether anything ever stored into the cell (a byte of it), blanked it
  // or scrolled it. A cell that was never written is not to be shown: it
  // still shows what the terminal showed before. False outside 25 x 80.
  bool Page0Written(int row, int col) const;
  // Grows at every change of page 0 (a cell's content or written flag), of
  // the page-0 cursor position or of the cursor shape. Stores that change
  // nothing leave it as it is.
  uint64_t change_count() const { return change_count_; }
  // Page 0 in bulk, for a presenter that compares whole rows: its
  // kPage0Bytes bytes (row after row, cell by cell) and the written flag of
  // each of its kRows * kColumns cells.
  const uint8_t* Page0Bytes() const { return bytes_.data(); }
  const bool* Page0WrittenFlags() const { return written_.data(); }
  // How a row of page 0 goes on to the right of column 79 on a wider
  // display: a BIOS scroll over the row's whole width (columns 0-79) blanks
  // or moves the whole row, so the rest of it is blank in the scroll's
  // attribute, which this returns; -1 while no such scroll touched the row.
  // Counts in change_count() like a cell.
  int Page0RowTail(int row) const;

  // --- BIOS cursor --------------------------------------------------------
  // Position of page (0-7) and the shape. A page above 7 reads as row 0,
  // column 0.
  void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                  uint16_t& shape) const;
  // Sets the position of page (0-7); a page above 7 is ignored. The values
  // are kept as given, also beyond the screen.
  void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col);
  void SetCursorShape(uint16_t shape);
  bool CursorVisible() const { return (cursor_shape_ & kHiddenBit) == 0; }

  // --- BIOS services on page 0 -------------------------------------------
  // INT 10h AH=06h on page 0: scrolls the window (0-based, inclusive
  // corners, clipped to 25 x 80) up by lines; the rows that come free are
  // blanked (space in attribute). lines 0, or lines above the window's
  // height, blanks the whole window. A window whose corners are crossed
  // after clipping is left alone. Every cell of the window counts as
  // written; a window of the whole width sets the rows' tails
  // (Page0RowTail).
  void ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                uint8_t bottom, uint8_t right);

  // DOS console output on page 0, as the BIOS teletype does it:
  //  - CR: column 0.
  //  - LF: next row; on row 24 (or beyond) rows 0-24 scroll up by one and
  //    the new bottom row is blanked in the attribute of the cell at the
  //    cursor; the cursor stays on row 24.
  //  - BS: one column left unless at column 0.
  //  - BEL: nothing.
  //  - any other byte: stored as the character of the cell at the cursor,
  //    keeping that cell's attribute; then the cursor advances, and at the
  //    end of the row it goes to column 0 and then down as for LF (so the
  //    scroll takes the attribute of row 24, column 0).
  void Teletype(uint8_t character);

 private:
  void StoreByte(uint16_t offset, uint8_t value);
  void MarkWritten(int cell_index);

  std::array<uint8_t, kWindowBytes> bytes_{};
  std::array<bool, kRows * kColumns> written_{};
  std::array<int16_t, kRows> row_tail_;
  struct Position {
    uint8_t row = 0;
    uint8_t col = 0;
  };
  std::array<Position, kPages> cursor_{};
  uint16_t cursor_shape_ = kInitialCursorShape;
  uint64_t change_count_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_VIDEO_MEMORY_H_
