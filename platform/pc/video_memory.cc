/*
 * Holds the text window's bytes and tracks what happens to page 0. Character output and scrolling
 * go through Store to StoreByte, which marks cells as written and raises change_count_; runs
 * beyond page 0 bypass that tracking. Changes of the page 0 cursor, the cursor shape and the row
 * tails raise the same count, so a differing count tells that page 0 or its cursor was touched.
 */
#include "platform/pc/video_memory.h"

namespace datwatch {

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kBottomRow = VideoMemory::kRows - 1;
constexpr uint8_t kLastColumn = VideoMemory::kColumns - 1;

uint16_t Page0Offset(int row, int col) {
  return static_cast<uint16_t>(row * VideoMemory::kRowBytes + col * 2);
}

bool OnPage0(int row, int col) {
  return row >= 0 && row < VideoMemory::kRows && col >= 0 &&
         col < VideoMemory::kColumns;
}

}  // namespace

// -1 lies outside the attribute range 0 to 255, so it can stand for a row that no full-width
// scroll has set.
VideoMemory::VideoMemory() { row_tail_.fill(-1); }

uint16_t VideoMemory::CellAt(uint16_t offset) const {
  // The cast wraps: the high byte of a cell at offset FFFFh comes from offset 0.
  const auto high = static_cast<uint16_t>(offset + 1);
  return static_cast<uint16_t>(bytes_[offset] | (bytes_[high] << 8));
}

void VideoMemory::Store(uint16_t offset, uint16_t cell) {
  StoreByte(offset, static_cast<uint8_t>(cell & 0xFF));
  StoreByte(static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(cell >> 8));
}

void VideoMemory::StoreRun(uint16_t offset, uint16_t cell, uint16_t count) {
  const auto low = static_cast<uint8_t>(cell & 0xFF);
  const auto high = static_cast<uint8_t>(cell >> 8);
  for (uint16_t i = 0; i < count; ++i) {
    // The last byte of the window is left to Store, whose second byte wraps to the start; offset +
    // 1 here would index past the end.
    if (offset >= kPage0Bytes && offset != kWindowBytes - 1) {
      // Both bytes lie beyond page 0: nothing to track.
      bytes_[offset] = low;
      bytes_[offset + 1] = high;
    } else {
      Store(offset, cell);
    }
    offset = static_cast<uint16_t>(offset + 2);
  }
}

void VideoMemory::StoreByte(uint16_t offset, uint8_t value) {
  if (offset < kPage0Bytes) {
    const int cell_index = offset / 2;
    // The first write to a cell counts even when the value is already there; later writes count
    // only when the byte differs.
    if (bytes_[offset] != value || !written_[cell_index]) ++change_count_;
    written_[cell_index] = true;
  }
  bytes_[offset] = value;
}

void VideoMemory::MarkWritten(int cell_index) {
  if (!written_[cell_index]) {
    written_[cell_index] = true;
    ++change_count_;
  }
}

uint16_t VideoMemory::Page0Cell(int row, int col) const {
  if (!OnPage0(row, col)) return 0;
  return CellAt(Page0Offset(row, col));
}

bool VideoMemory::Page0Written(int row, int col) const {
  if (!OnPage0(row, col)) return false;
  return written_[row * kColumns + col];
}

int VideoMemory::Page0RowTail(int row) const {
  if (!OnPage0(row, 0)) return -1;
  return row_tail_[static_cast<size_t>(row)];
}

void VideoMemory::ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                             uint16_t& shape) const {
  // A page out of range reads as row 0, column 0. The shape is shared by all pages.
  if (page < kPages) {
    row = cursor_[page].row;
    col = cursor_[page].col;
  } else {
    row = 0;
    col = 0;
  }
  shape = cursor_shape_;
}

void VideoMemory::SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) {
  if (page >= kPages) return;
  Position& position = cursor_[page];
  // Cursors of other pages move without raising the count.
  if (page == 0 && (position.row != row || position.col != col)) {
    ++change_count_;
  }
  position.row = row;
  position.col = col;
}

void VideoMemory::SetCursorShape(uint16_t shape) {
  if (shape != cursor_shape_) ++change_count_;
  cursor_shape_ = shape;
}

void VideoMemory::ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top,
                           uint8_t left, uint8_t bottom, uint8_t right) {
  if (bottom > kBottomRow) bottom = kBottomRow;
  if (right > kLastColumn) right = kLastColumn;
  if (top > bottom || left > right) return;
  const int height = bottom - top + 1;
  // Zero lines, or more than the window is high, clears the whole window.
  const int shift = (lines == 0 || lines > height) ? height : lines;
  const auto blank = static_cast<uint16_t>(kBlank | (attribute << 8));
  // Going from the top down reads each source row before it is overwritten. With rows 2 to 5 and a
  // shift of 1, row 2 takes row 3, and row 5, whose source 6 is below the window, becomes blank.
  for (int row = top; row <= bottom; ++row) {
    const int source = row + shift;
    for (int col = left; col <= right; ++col) {
      const uint16_t cell =
          source <= bottom ? CellAt(Page0Offset(source, col)) : blank;
      Store(Page0Offset(row, col), cell);
      MarkWritten(row * kColumns + col);
    }
    // Only a scroll over the full width sets the tail, and it does so for every row in the window,
    // not just the blanked ones.
    if (left == 0 && right == kLastColumn &&
        row_tail_[static_cast<size_t>(row)] != attribute) {
      row_tail_[static_cast<size_t>(row)] = attribute;
      ++change_count_;
    }
  }
}

void VideoMemory::Teletype(uint8_t character) {
  // Works on a copy that is stored once at the end, so a wrap with its line feed counts as one
  // cursor move.
  Position position = cursor_[0];
  const auto line_feed = [this, &position] {
    if (position.row < kBottomRow) {
      ++position.row;
      return;
    }
    position.row = kBottomRow;
    // The new bottom row takes the attribute of the cell at the cursor; after a wrap that is
    // column 0, as the column is reset first.
    const uint16_t at_cursor =
        CellAt(Page0Offset(position.row, position.col));
    ScrollUp(1, static_cast<uint8_t>(at_cursor >> 8), 0, 0, kBottomRow,
             kLastColumn);
  };
  switch (character) {
    case kCr:
      position.col = 0;
      break;
    case kLf:
      line_feed();
      break;
    case kBs:
      if (position.col > 0) --position.col;
      break;
    case kBel:
      break;
    default: {
      const uint16_t offset = Page0Offset(position.row, position.col);
      // Only the character byte changes: writing 42h over 0741h gives 0742h.
      const uint16_t kept = CellAt(offset) & 0xFF00;
      Store(offset, static_cast<uint16_t>(kept | character));
      if (position.col >= kLastColumn) {
        position.col = 0;
        line_feed();
      } else {
        ++position.col;
      }
      break;
    }
  }
  SetCursorPosition(0, position.row, position.col);
}

}  // namespace datwatch
