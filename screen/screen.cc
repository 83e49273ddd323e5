/*
 * Draws text, runs of cells and framed boxes by computing byte offsets into PC text memory and
 * storing character and attribute pairs through PcVideo. GetVideoSegment finds the segment once
 * and sets no_snow_, which decides whether cells are stored directly or one by one in step with
 * the retrace. WriteRun and StoreSynchronised use the cached segment, so each public drawing path
 * calls GetVideoSegment before its first store. Offsets are 16-bit and wrap within the segment;
 * rows and columns count from 1 and are not clipped.
 */
#include "screen/screen.h"

namespace datwatch {

namespace {

constexpr uint16_t kPageBytes = 4096;
constexpr uint16_t kPutTextRowBytes = 160;
constexpr uint8_t kBlank = 0x20;

struct FrameCharacters {
  uint8_t top_left;
  uint8_t top_right;
  uint8_t bottom_left;
  uint8_t bottom_right;
  uint8_t horizontal;
  uint8_t vertical;
};

// The whole 16-bit style is matched, but the fallback keeps only its low byte as the character for
// all six parts: style 2Ah draws a box of asterisks, and 0101h draws with character 01h instead of
// choosing frame 1.
FrameCharacters FrameFor(uint16_t style) {
  switch (style) {
    case 1:
      return {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3};
    case 2:
      return {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA};
    case 3:
      return {0xD5, 0xB8, 0xD4, 0xBE, 0xCD, 0xB3};
    case 4:
      return {0xD6, 0xB7, 0xD3, 0xBD, 0xC4, 0xBA};
    default: {
      const auto c = static_cast<uint8_t>(style & 0xFF);
      return {c, c, c, c, c, c};
    }
  }
}

uint16_t LowByte(int16_t value) {
  return static_cast<uint16_t>(static_cast<uint16_t>(value) & 0xFF);
}

// The character goes in the low byte and the attribute in the high byte: 41h with attribute 1Fh
// gives 1F41h.
uint16_t MakeCell(uint8_t character, uint8_t attribute) {
  return static_cast<uint16_t>(character | (attribute << 8));
}

}  // namespace

TextScreen::TextScreen(PcVideo& video) : video_(video) {}

uint16_t TextScreen::GetVideoSegment() {
  if (video_segment_ != kNotDetected) return video_segment_;
  uint16_t segment = kColourSegment;
  if ((video_.EquipmentList() & kEquipmentVideoMode) == kEquipmentVideoMode) {
    segment = kMonoSegment;
    no_snow_ = 1;
  } else {
    no_snow_ = 0;
    // An answer equal to the query leaves no_snow_ at 0, so stores wait for the retrace; a changed
    // answer permits direct stores.
    if (video_.EgaInformation(kEgaInformationQuery) != kEgaInformationQuery) {
      no_snow_ = 1;
    }
  }
  video_segment_ = segment;
  return video_segment_;
}

void TextScreen::StoreSynchronised(uint16_t status_port, uint16_t offset,
                                   uint16_t cell) {
  // Lets a retrace already under way run out, so that the store falls at the start of the next one
  // and not at the tail of this one.
  while ((video_.ReadPort(status_port) & kStatusRetrace) != 0) {
  }
  // With interrupts off, no handler can run between seeing the retrace begin and storing the cell,
  // which would use up the short interval.
  video_.DisableInterrupts();
  while ((video_.ReadPort(status_port) & kStatusRetrace) == 0) {
  }
  video_.StoreCell(video_segment_, offset, cell);
  video_.EnableInterrupts();
}

// Returns the offset just past the run, so that callers can chain runs along a row; a count of 0
// stores nothing and returns the offset unchanged. status_port is read only when no_snow_ is 0.
uint16_t TextScreen::WriteRun(uint16_t status_port, uint16_t offset,
                              uint16_t cell, uint16_t count) {
  if (count == 0) return offset;
  if (no_snow_ != 0) {
    video_.StoreCells(video_segment_, offset, cell, count);
    return static_cast<uint16_t>(offset + count * 2);
  }
  for (uint16_t i = 0; i < count; ++i) {
    StoreSynchronised(status_port, offset, cell);
    offset = static_cast<uint16_t>(offset + 2);
  }
  return offset;
}

uint16_t TextScreen::WriteCells(uint16_t offset, uint8_t character,
                                uint8_t attribute, uint16_t count) {
  GetVideoSegment();
  uint16_t status_port = 0;
  if (no_snow_ == 0 && count != 0) {
    status_port =
        static_cast<uint16_t>(video_.CrtBasePort() + kCrtStatusOffset);
  }
  return WriteRun(status_port, offset, MakeCell(character, attribute), count);
}

void TextScreen::PutText(const ByteString& text, const int16_t& page,
                         const int16_t& row, const int16_t& col,
                         const int16_t& attribute) {
  // Rows are always 160 bytes here, whatever the screen width. Row 2, column 3 gives 160 + 4 =
  // 164, and page 1 moves that to 4260.
  uint16_t offset = static_cast<uint16_t>(
      (static_cast<uint16_t>(row) - 1) * kPutTextRowBytes +
      (static_cast<uint16_t>(col) - 1) * 2);
  const auto page_value = static_cast<uint16_t>(page);
  // The comparison is unsigned, so negative pages are refused along with those above 3, before the
  // video hardware is touched.
  if (page_value > 3) return;
  offset = static_cast<uint16_t>(offset + page_value * kPageBytes);
  const uint16_t segment = GetVideoSegment();
  const auto status_port =
      static_cast<uint16_t>(video_.CrtBasePort() + kCrtStatusOffset);
  if (text.empty()) return;
  const bool synchronised = segment == kColourSegment && no_snow_ == 0;
  const auto cell_attribute = static_cast<uint8_t>(LowByte(attribute));
  for (const char byte : text) {
    const auto character = static_cast<uint8_t>(byte);
    // A NUL byte ends the text even when more bytes follow.
    if (character == 0) break;
    const uint16_t cell = MakeCell(character, cell_attribute);
    if (synchronised) {
      StoreSynchronised(status_port, offset, cell);
    } else {
      video_.StoreCell(segment, offset, cell);
    }
    offset = static_cast<uint16_t>(offset + 2);
  }
}

void TextScreen::DrawBox(const int16_t& fill_attribute, const int16_t& style,
                         const int16_t& attribute, const int16_t& page,
                         const int16_t& row1, const int16_t& col1,
                         const int16_t& row2, const int16_t& col2) {
  // Working copies; the caller's variables are never written.
  const auto fill = static_cast<uint8_t>(LowByte(fill_attribute));
  const auto style_value = static_cast<uint16_t>(style);
  const auto frame_attribute = static_cast<uint8_t>(LowByte(attribute));
  const auto page_value = static_cast<uint16_t>(page);
  auto top = static_cast<uint16_t>(row1);
  auto left = static_cast<uint16_t>(col1);
  auto bottom = static_cast<uint16_t>(row2);
  auto right = static_cast<uint16_t>(col2);

  const auto cursor_page = static_cast<uint8_t>(page_value & 0xFF);
  uint8_t cursor_row = 0;
  uint8_t cursor_col = 0;
  uint16_t cursor_shape = 0;
  video_.ReadCursor(cursor_page, cursor_row, cursor_col, cursor_shape);

  // Corners may come in either order: rows 10 and 5 become top 5 and bottom 10. The comparison is
  // unsigned, so a negative coordinate counts as a large one.
  if (top >= bottom) {
    const uint16_t swap = top;
    top = bottom;
    bottom = swap;
  }
  if (left >= right) {
    const uint16_t swap = left;
    left = right;
    right = swap;
  }

  const uint16_t columns = video_.ScreenWidth();
  const auto stride = static_cast<uint16_t>(columns * 2);
  // Unsigned 32-bit arithmetic, of which the low 16 bits are the offset.
  const uint32_t top_index = static_cast<uint16_t>(top - 1);
  const uint32_t left_index = static_cast<uint16_t>(left - 1);
  // Unlike PutText, this follows the reported screen width. With 80 columns, row 2, column 3 on
  // page 1 gives (80 + 2) * 2 + 4096 = 4260.
  const auto start = static_cast<uint16_t>(
      (top_index * columns + left_index) * 2u +
      uint32_t{page_value} * kPageBytes);
  const FrameCharacters chars = FrameFor(style_value);
  // A box one column wide draws only its left-hand characters. Testing this first also keeps right
  // - left - 1 from going below zero; adjacent columns give an inner width of 0.
  const bool wide = right != left;
  const auto inner = static_cast<uint16_t>(wide ? right - left - 1 : 0);

  GetVideoSegment();
  uint16_t status_port = 0;
  if (no_snow_ == 0) {
    status_port =
        static_cast<uint16_t>(video_.CrtBasePort() + kCrtStatusOffset);
  }
  const auto frame = [&](uint16_t offset, uint8_t character, uint16_t count) {
    return WriteRun(status_port, offset,
                    MakeCell(character, frame_attribute), count);
  };

  // Top line.
  uint16_t offset = frame(start, chars.top_left, 1);
  if (wide) {
    offset = frame(offset, chars.horizontal, inner);
    frame(offset, chars.top_right, 1);
  }

  // A box of one row is finished after its top line.
  if (bottom != top) {
    uint16_t row_start = start;
    const auto middle_rows = static_cast<uint16_t>(bottom - top - 1);
    for (uint16_t r = 0; r < middle_rows; ++r) {
      row_start = static_cast<uint16_t>(row_start + stride);
      offset = frame(row_start, chars.vertical, 1);
      if (wide) {
        if (fill != 0) {
          offset = WriteRun(status_port, offset, MakeCell(kBlank, fill), inner);
        } else {
          // Fill attribute 0 leaves the interior as it was and only steps over it to reach the
          // right edge.
          offset = static_cast<uint16_t>(offset + inner * 2);
        }
        frame(offset, chars.vertical, 1);
      }
    }
    // Bottom line.
    row_start = static_cast<uint16_t>(row_start + stride);
    offset = frame(row_start, chars.bottom_left, 1);
    if (wide) {
      offset = frame(offset, chars.horizontal, inner);
      frame(offset, chars.bottom_right, 1);
    }
  }

  // Puts the cursor back at the position read before drawing, on the low byte of the page number;
  // the shape read with it is not used.
  video_.SetCursorPosition(cursor_page, cursor_row, cursor_col);
}

}  // namespace datwatch
