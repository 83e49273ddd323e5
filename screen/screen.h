// The text screen library: text and frames stored straight into the
// text-mode video buffer, cell by cell, without the BIOS's character output.
// It includes nothing but platform/platform.h.
//
// Contract:
//  - PutText and DrawBox take their arguments by reference and only read
//    them; they return nothing and report nothing.
//  - Positions are 1-based (row 1, column 1 is the top-left cell) and are
//    used as given: no bounds test, no clipping. Every offset is 16-bit and
//    wraps modulo 65536 within the video window.
//  - Only the low byte of an attribute argument is used.
//  - PutText's cell offset is page * 4096 + (row - 1) * 160 + (col - 1) * 2
//    whatever the screen mode; DrawBox's is page * 4096 + ((row - 1) *
//    columns + (col - 1)) * 2 with the screen width that the BIOS reports
//    at the time of the call.
//  - The cursor is never left anywhere but where it was: PutText calls no
//    cursor service; DrawBox reads the page's cursor first and sets it back
//    last.
//  - The video segment is detected once, at the first GetVideoSegment (the
//    first DrawBox, or the first PutText with a page of 0 to 3): monochrome
//    (equipment list bits 4-5 = 11b) gives B000h, colour B800h. Writes are
//    synchronised with the display retrace only on a colour adapter that
//    gives no answer to the EGA information query (a CGA): each such cell
//    waits for the status register's bit 0 to read 0, disables interrupts,
//    waits for bit 0 to read 1, stores the cell and enables interrupts.
//    The status register's port (CRT base + 6) is looked up anew in every
//    call that needs it.
#ifndef DATWATCH_SCREEN_SCREEN_H_
#define DATWATCH_SCREEN_SCREEN_H_

#include <cstdint>

#include "platform/platform.h"

namespace datwatch {

class TextScreen {
 public:
  // VideoSegment before detection.
  static constexpr uint16_t kNotDetected = 0x00FF;

  explicit TextScreen(PcVideo& video);

  TextScreen(const TextScreen&) = delete;
  TextScreen& operator=(const TextScreen&) = delete;

  // The video segment; the first call detects it and sets NoSnow.
  uint16_t GetVideoSegment();

  // Stores count cells (character, attribute) at offset, offset + 2, ... of
  // the video segment and returns the offset after the last one. Without
  // synchronisation the run goes out as one block store; with it, cell by
  // cell (the status port is looked up once for the run). count 0 stores
  // nothing. Detects the segment first if that has not happened yet.
  uint16_t WriteCells(uint16_t offset, uint8_t character, uint8_t attribute,
                      uint16_t count);

  // Writes text from (row, col) of page on, one cell per byte in attribute,
  // into consecutive cells in reading order; stops at a 00h byte. A page
  // outside 0 to 3 (as unsigned 16-bit, so negative pages too) writes
  // nothing and detects nothing; an empty text writes nothing.
  void PutText(const ByteString& text, const int16_t& page, const int16_t& row,
               const int16_t& col, const int16_t& attribute);

  // Draws the frame with corners (row1, col1) and (row2, col2), given in
  // either order (compared as unsigned 16-bit values), in style:
  // 1 single, 2 double, 3 double horizontal and single vertical, 4 single
  // horizontal and double vertical, any other 16-bit value its low byte for
  // all six frame characters. The interior becomes spaces in fill_attribute
  // unless its low byte is 0, when it is left as it is.
  void DrawBox(const int16_t& fill_attribute, const int16_t& style,
               const int16_t& attribute, const int16_t& page,
               const int16_t& row1, const int16_t& col1, const int16_t& row2,
               const int16_t& col2);

  // The library state: VideoSegment (00FFh until detected) and NoSnow
  // (1 = cells may be stored at any time).
  uint16_t video_segment() const { return video_segment_; }
  uint8_t no_snow() const { return no_snow_; }

 private:
  // WriteCells with a status port already looked up (used only when
  // synchronised).
  uint16_t WriteRun(uint16_t status_port, uint16_t offset, uint16_t cell,
                    uint16_t count);
  // One cell stored on the next retrace.
  void StoreSynchronised(uint16_t status_port, uint16_t offset,
                         uint16_t cell);

  PcVideo& video_;
  uint16_t video_segment_ = kNotDetected;
  uint8_t no_snow_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_SCREEN_SCREEN_H_
