// Shows page 0 of the video window (rows 1-25) on a terminal.
//
// Only terminfo strings reach the terminal; no curses screen, no alternate
// screen, and the terminal is never cleared: cells the program never wrote
// are never sent, so whatever the terminal showed there stays. The
// presenter keeps a model of what the terminal shows and each Flush() sends
// only the cells that changed since, in one write. Every glyph goes in
// full: no picture depends on the terminal's repeat (rep), which some
// terminals that advertise it ignore (mosh) or carry out for one-byte
// characters only (tmux). Each flush first erases (ech, el) the changed
// blanks of every row where that is cheaper than drawing them, in the
// terminal's own foreground (a blank shows only its background, but some
// terminals colour the cursor by the foreground of the cell it is on), then
// draws the rest over and between them. A move from column 1 to column 1
// of the next row is one row down (cud1); after the last column of a row
// the next row's first glyph needs no move on a terminal with automatic
// margins (am). A hidden cursor is not moved; a
// shown one is at the BIOS cursor after every flush.
//
// Colours: the PC attribute (foreground low nibble, background high nibble,
// PC colour order) is mapped to ANSI colours; bright colours are colours
// 8-15 on terminals with 16 colours or more, bold with the base colour on
// 8-colour terminals; a black background is set explicitly. A terminal
// without colours gets bold for bright foregrounds and reverse video for a
// non-black background.
//
// Size: the frame is drawn at the top-left corner; on a smaller terminal it
// is clipped. On a wider terminal a row that a BIOS scroll blanked or moved
// over its whole width goes on blank to the terminal's right edge
// (VideoMemory::Page0RowTail), erased (el) where the terminal erases in the
// row's colours, written as blanks otherwise. On a terminal with automatic
// margins and no newline glitch, the bottom-right cell is never written
// (writing it would scroll).
#ifndef DATWATCH_PLATFORM_POSIX_TERMINAL_PRESENTER_H_
#define DATWATCH_PLATFORM_POSIX_TERMINAL_PRESENTER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/pc/cp437.h"
#include "platform/posix/terminal/terminfo.h"
#include "platform/pc/video_memory.h"

namespace datwatch {

class TerminalPresenter {
 public:
  // The frame: the PC screen.
  static constexpr int kRows = VideoMemory::kRows;
  static constexpr int kCols = VideoMemory::kColumns;
  // Receives the bytes of one flush; returns false when they could not be
  // delivered.
  using Sink = std::function<bool(std::string_view bytes)>;

  struct Options {
    std::string term;  // terminal type; empty: $TERM
    bool utf8 = true;  // UTF-8 text; false: 7-bit with line drawing
    int rows = kRows;  // terminal size, until SetSize says otherwise
    int cols = kCols;
    // Where the terminal's cursor is left when the terminal is given back
    // (0-based): column 1 of this row, or of the last row of a shorter
    // terminal. The program hands its frame's row below the boxes; without
    // one the cursor is left on the last row.
    int leave_row = kRows - 1;
  };

  TerminalPresenter() = default;
  TerminalPresenter(const TerminalPresenter&) = delete;
  TerminalPresenter& operator=(const TerminalPresenter&) = delete;

  // Reads the terminal description (setupterm on fd) and sends the output
  // of every flush to fd with write(). Returns false, with a message in
  // *error when error is not null, when the terminal type is unknown or
  // cannot address the cursor.
  bool Setup(int fd, const Options& options, std::string* error = nullptr);
  // The same, with the output handed to sink instead.
  bool Setup(Sink sink, const Options& options, std::string* error = nullptr);

  // The terminal's size in rows and columns. A change forgets the model
  // (the next flush repaints every written cell).
  void SetSize(int rows, int cols);
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Forgets what the terminal shows: the next flush repaints every written
  // cell, the colours, the cursor position and its visibility.
  void Invalidate();

  // Sends what changed since the last flush, then puts the terminal cursor
  // at the page-0 BIOS cursor, shown or hidden like it. Returns false when
  // the output could not be written.
  bool Flush(const VideoMemory& video);

  // Bytes that leave the terminal usable: attributes reset, line drawing
  // left, cursor shown (unless the last flush showed it) and, once a flush
  // has drawn, at column 1 of the row
  // Options::leave_row (of the last row of a shorter terminal), below the
  // picture, whatever the BIOS cursor; before any flush it stays. The bytes
  // live in storage of the presenter that a flush never frees or changes in
  // place, so a signal handler may write them (async-signal-safe).
  std::string_view RestoreSequence() const;

  // Bytes written so far and by the last flush.
  uint64_t bytes_written() const { return bytes_written_; }
  uint64_t last_flush_bytes() const { return last_flush_bytes_; }

  // What the setup found.
  bool utf8() const { return glyphs_.utf8(); }
  int colour_count() const { return terminal_.colour_count; }
  bool uses_line_drawing() const { return glyphs_.uses_line_drawing(); }

 private:
  // The terminal's drawing state; fg/bg are ANSI indexes, kDefaultColour
  // the terminal's own colour (after sgr0), -1 unknown or not used.
  static constexpr int8_t kDefaultColour = 16;
  struct Pen {
    int8_t fg = -1;
    int8_t bg = -1;
    uint8_t attrs = 0;  // kBold | kReverse
  };
  static constexpr uint8_t kBold = 1;
  static constexpr uint8_t kReverse = 2;
  enum class LineDrawing : int8_t { kUnknown, kOff, kOn };

  bool SetupCommon(const Options& options, int fd, std::string* error);
  bool Drawable(int row, int col) const;
  bool PenMatches(const Pen& wanted) const;
  // Sets the pen; with send false only says how many bytes that takes.
  size_t SetPen(const Pen& wanted, bool send = true);
  // The pen in which blanks of the attribute are erased: its background,
  // the terminal's own foreground (a terminal may colour its cursor by the
  // foreground of the cell it is on).
  Pen ErasePen(int attribute) const;
  void SetLineDrawing(bool on);
  // The shortest string that takes the cursor from where it is to (row,
  // col): cursor address, home, or a column or row address when the
  // cursor's row or column stays.
  std::string_view Move(int row, int col) const;
  void MoveTo(int row, int col);
  // Whether re-sending the cells from the cursor up to col on the cursor's
  // row is cheaper than a cursor address, and possible without changing
  // attributes. Sends them when it is.
  bool BridgeTo(const VideoMemory& video, int row, int col);
  void PutCell(int row, int col, uint16_t cell);
  // Whether an erase in the pen shows its background: the terminal erases
  // in the current background (or the pen has none), and no reverse video.
  bool ErasesIn(const Pen& pen) const;
  // Whether an erase shows the cell (a blank) as it is: its background is
  // the one the terminal erases in.
  bool ErasableBlank(uint16_t cell) const;
  // Before anything is drawn on the row: erases the changed blanks where
  // that is cheaper than drawing them, with the row's cells up to the
  // erase's end drawn over by the next pass where they are no such blank.
  void EraseRow(const VideoMemory& video, int row, int last_col);
  // With the cursor at (row, col), a changed blank: when the changed blanks
  // of its attribute from there on the row are cheaper erased (ech) than
  // written, erases them and returns how many; otherwise 0.
  int EraseBlanks(const VideoMemory& video, int row, int col, int last_col);
  // Blanks the row from column kCols to the terminal's right edge in the
  // attribute.
  void ClearTail(int row, int attribute);
  void UpdateRestoreSequence(int row, int col, bool cursor_shown);
  bool Deliver();

  TerminalDescription terminal_;
  Cp437Renderer glyphs_;
  std::array<Pen, 256> pens_{};  // wanted pen of each PC attribute
  int fd_ = -1;
  Sink sink_;
  bool ready_ = false;
  bool sgr0_leaves_line_drawing_ = false;

  int rows_ = kRows;
  int cols_ = kCols;
  int leave_row_ = kRows - 1;

  // The model: what each cell of the frame shows, -1 when unknown,
  // kErased when erased in another background.
  static constexpr int32_t kErased = -2;
  std::array<int32_t, kRows * kCols> shown_{};
  // The attribute each row's tail right of the frame shows in, -1 unknown.
  std::array<int16_t, kRows> tail_shown_{};
  bool model_complete_ = false;  // every drawable written cell is known
  // Page 0 (bytes and written flags) as the last complete diff saw it: a
  // row that is the same since needs no look at its cells.
  std::array<uint8_t, kRows * kCols * 2> seen_bytes_{};
  std::array<bool, kRows * kCols> seen_written_{};
  uint64_t seen_change_count_ = 0;
  bool pen_known_ = false;
  Pen pen_;
  LineDrawing line_drawing_ = LineDrawing::kUnknown;
  int cursor_row_ = -1;  // -1: position unknown
  int cursor_col_ = -1;
  // The row whose last column was the last thing written: the next glyph
  // lands on column 1 of the row below; -1 none.
  int wrap_row_ = -1;
  int cursor_visible_ = -1;  // -1 unknown, 0 hidden, 1 shown
  bool enacs_pending_ = false;

  std::string out_;
  uint64_t bytes_written_ = 0;
  uint64_t last_flush_bytes_ = 0;

  // Two buffers for the restore sequence; a flush fills the one not in use
  // and then switches.
  static constexpr size_t kRestoreCapacity = 160;
  char restore_[2][kRestoreCapacity] = {};
  size_t restore_size_[2] = {0, 0};
  std::atomic<int> restore_active_{0};
  int restore_row_ = -1;
  int restore_col_ = -1;
  int restore_cursor_shown_ = -1;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_TERMINAL_PRESENTER_H_
