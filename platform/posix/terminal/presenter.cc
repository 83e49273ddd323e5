#include "platform/posix/terminal/presenter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace datwatch {
namespace {

// Room for the largest repaint: every cell with a colour change and a
// cursor address, so that a flush never needs to grow the buffer.
constexpr size_t kOutputReserve = 128 * 1024;

// Page-0 cells and their written flags straight from the window (row and
// column inside the frame): the diff looks at every cell of a changed row.
inline uint16_t PageCell(const VideoMemory& video, int row, int col) {
  const uint8_t* cell = video.Page0Bytes() +
                        static_cast<size_t>(row * VideoMemory::kColumns + col) * 2;
  return static_cast<uint16_t>(cell[0] | cell[1] << 8);
}
inline bool PageWritten(const VideoMemory& video, int row, int col) {
  return video.Page0WrittenFlags()[row * VideoMemory::kColumns + col];
}

// A space or a NUL: a cell that shows only its background.
bool IsBlank(uint16_t cell) {
  const uint8_t code = static_cast<uint8_t>(cell & 0xFF);
  return code == 0x20 || code == 0x00;
}

bool WriteAll(int fd, const char* data, size_t size, size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd waiting{fd, POLLOUT, 0};
      if (poll(&waiting, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool TerminalPresenter::Setup(int fd, const Options& options,
                              std::string* error) {
  sink_ = nullptr;
  fd_ = fd;
  return SetupCommon(options, fd, error);
}

bool TerminalPresenter::Setup(Sink sink, const Options& options,
                              std::string* error) {
  sink_ = std::move(sink);
  fd_ = -1;
  return SetupCommon(options, -1, error);
}

bool TerminalPresenter::SetupCommon(const Options& options, int fd,
                                    std::string* error) {
  ready_ = false;
  if (!LoadTerminalDescription(options.term.c_str(), fd, terminal_, error)) {
    return false;
  }
  const TerminalDescription& t = terminal_;
  glyphs_ = options.utf8
                ? Cp437Renderer()
                : Cp437Renderer::SevenBit(
                      t.acsc, !t.smacs.empty() && !t.rmacs.empty());
  sgr0_leaves_line_drawing_ =
      !t.rmacs.empty() && t.sgr0.find(t.rmacs) != std::string::npos;

  const bool can_reset = !t.sgr0.empty();
  for (int attribute = 0; attribute < 256; ++attribute) {
    const int fg = attribute & 0x0F;
    const int bg = attribute >> 4;
    Pen pen;
    if (t.colour_count >= 16) {
      pen.fg = static_cast<int8_t>(kPcToAnsiColour[fg & 7] + (fg & 8));
      pen.bg = static_cast<int8_t>(kPcToAnsiColour[bg & 7] + (bg & 8));
    } else if (t.colour_count >= 8) {
      pen.fg = kPcToAnsiColour[fg & 7];
      pen.bg = kPcToAnsiColour[bg & 7];
      if ((fg & 8) != 0 && !t.bold.empty()) pen.attrs |= kBold;
    } else if (can_reset) {
      if ((fg & 8) != 0 && !t.bold.empty()) pen.attrs |= kBold;
      if ((bg & 7) != 0 && !t.reverse.empty()) pen.attrs |= kReverse;
    }
    pens_[static_cast<size_t>(attribute)] = pen;
  }

  out_.clear();
  out_.reserve(kOutputReserve);
  rows_ = std::max(options.rows, 0);
  cols_ = std::max(options.cols, 0);
  leave_row_ = std::max(options.leave_row, 0);
  bytes_written_ = 0;
  last_flush_bytes_ = 0;
  restore_row_ = restore_col_ = -2;
  Invalidate();
  UpdateRestoreSequence(-1, -1, false);
  ready_ = true;
  return true;
}

void TerminalPresenter::SetSize(int rows, int cols) {
  rows = std::max(rows, 0);
  cols = std::max(cols, 0);
  if (rows == rows_ && cols == cols_) return;
  rows_ = rows;
  cols_ = cols;
  Invalidate();
}

void TerminalPresenter::Invalidate() {
  shown_.fill(-1);
  tail_shown_.fill(-1);
  model_complete_ = false;
  pen_known_ = terminal_.sgr0.empty();
  pen_ = Pen{};
  line_drawing_ = LineDrawing::kUnknown;
  cursor_row_ = cursor_col_ = -1;
  wrap_row_ = -1;
  cursor_visible_ = -1;
  enacs_pending_ = true;
}

bool TerminalPresenter::Drawable(int row, int col) const {
  if (row >= std::min(rows_, kRows) || col >= std::min(cols_, kCols)) {
    return false;
  }
  // Writing the bottom-right cell of an auto-margin terminal without the
  // newline glitch scrolls the screen.
  return !(terminal_.am && !terminal_.xenl && row == rows_ - 1 &&
           col == cols_ - 1);
}

bool TerminalPresenter::PenMatches(const Pen& wanted) const {
  return pen_known_ && pen_.attrs == wanted.attrs &&
         (wanted.fg < 0 || pen_.fg == wanted.fg) &&
         (wanted.bg < 0 || pen_.bg == wanted.bg);
}

size_t TerminalPresenter::SetPen(const Pen& wanted, bool send) {
  if (PenMatches(wanted)) return 0;
  size_t size = 0;
  auto put = [&](const std::string& text) {
    size += text.size();
    if (send) out_ += text;
  };
  Pen pen = pen_;
  bool reset = !pen_known_ || (pen.attrs & ~wanted.attrs) != 0;
  if (reset) {
    // Attributes are only ever switched off all together.
    put(terminal_.sgr0);
    pen = Pen{};
    if (terminal_.colour_count > 0) pen.fg = pen.bg = kDefaultColour;
  } else if ((wanted.fg == kDefaultColour && pen.fg != kDefaultColour) ||
             (wanted.bg == kDefaultColour && pen.bg != kDefaultColour)) {
    // The terminal's own colours: both at once, or all of the pen.
    const bool both = !terminal_.default_colours.empty();
    put(both ? terminal_.default_colours : terminal_.sgr0);
    if (!both) {
      pen.attrs = 0;
      reset = true;
    }
    pen.fg = pen.bg = kDefaultColour;
  }
  if ((wanted.attrs & kBold) != 0 && (pen.attrs & kBold) == 0) {
    put(terminal_.bold);
    pen.attrs |= kBold;
  }
  if ((wanted.attrs & kReverse) != 0 && (pen.attrs & kReverse) == 0) {
    put(terminal_.reverse);
    pen.attrs |= kReverse;
  }
  if (wanted.fg >= 0 && pen.fg != wanted.fg) {
    put(terminal_.Foreground(wanted.fg));
    pen.fg = wanted.fg;
  }
  if (wanted.bg >= 0 && pen.bg != wanted.bg) {
    put(terminal_.Background(wanted.bg));
    pen.bg = wanted.bg;
  }
  if (send) {
    if (reset) {
      line_drawing_ = sgr0_leaves_line_drawing_ ? LineDrawing::kOff
                                                : LineDrawing::kUnknown;
    }
    pen_ = pen;
    pen_known_ = true;
  }
  return size;
}

TerminalPresenter::Pen TerminalPresenter::ErasePen(int attribute) const {
  Pen pen = pens_[static_cast<size_t>(attribute)];
  pen.fg = terminal_.colour_count > 0 ? kDefaultColour : -1;
  return pen;
}

void TerminalPresenter::SetLineDrawing(bool on) {
  if (!glyphs_.uses_line_drawing()) return;
  const LineDrawing wanted = on ? LineDrawing::kOn : LineDrawing::kOff;
  if (line_drawing_ == wanted) return;
  out_ += on ? terminal_.smacs : terminal_.rmacs;
  line_drawing_ = wanted;
}

std::string_view TerminalPresenter::Move(int row, int col) const {
  std::string_view best = terminal_.CursorAddress(row, col);
  auto consider = [&best](std::string_view other) {
    if (!other.empty() && other.size() < best.size()) best = other;
  };
  if (row == 0 && col == 0) consider(terminal_.home);
  // From column 0 a newline reaches column 0 of the next row, translated to
  // a carriage return and a newline or not; the target row is not the
  // last, so nothing scrolls.
  if (col == 0 && cursor_col_ == 0 && cursor_row_ >= 0 &&
      row == cursor_row_ + 1 && row < rows_) {
    consider(terminal_.down);
  }
  if (cursor_row_ == row && cursor_col_ >= 0) {
    consider(terminal_.column_moves[static_cast<size_t>(col)]);
  }
  if (cursor_col_ == col && cursor_row_ >= 0) {
    consider(terminal_.row_moves[static_cast<size_t>(row)]);
  }
  return best;
}

void TerminalPresenter::MoveTo(int row, int col) {
  if (cursor_row_ == row && cursor_col_ == col) return;
  wrap_row_ = -1;
  out_ += Move(row, col);
  cursor_row_ = row;
  cursor_col_ = col;
}

bool TerminalPresenter::BridgeTo(const VideoMemory& video, int row, int col) {
  if (cursor_row_ != row || cursor_col_ < 0 || cursor_col_ >= col) {
    return false;
  }
  const size_t address = Move(row, col).size();
  size_t cost = 0;
  for (int c = cursor_col_; c < col; ++c) {
    const int32_t shown = shown_[static_cast<size_t>(row * kCols + c)];
    if (shown < 0 || !PageWritten(video, row, c)) return false;
    const Glyph& glyph = glyphs_[static_cast<uint8_t>(shown & 0xFF)];
    if (!PenMatches(pens_[static_cast<size_t>(shown >> 8)])) return false;
    if (glyphs_.uses_line_drawing() &&
        line_drawing_ != (glyph.line_drawing ? LineDrawing::kOn
                                             : LineDrawing::kOff)) {
      return false;
    }
    cost += glyph.length;
    if (cost >= address) return false;
  }
  for (int c = cursor_col_; c < col; ++c) {
    const int32_t shown = shown_[static_cast<size_t>(row * kCols + c)];
    out_ += glyphs_[static_cast<uint8_t>(shown & 0xFF)].text();
  }
  cursor_col_ = col;
  return true;
}

void TerminalPresenter::PutCell(int row, int col, uint16_t cell) {
  const Glyph& glyph = glyphs_[static_cast<uint8_t>(cell & 0xFF)];
  SetPen(pens_[cell >> 8]);
  SetLineDrawing(glyph.line_drawing);
  out_ += glyph.text();
  shown_[static_cast<size_t>(row * kCols + col)] = cell;
  wrap_row_ = -1;
  if (col + 1 >= cols_) {
    // At the last column the terminal either wrapped or waits to: either
    // way, with automatic margins, the next glyph lands on column 1 of the
    // next row (not on the last row, where it would scroll).
    cursor_row_ = cursor_col_ = -1;
    if (terminal_.am && row + 1 < std::min(rows_, kRows)) wrap_row_ = row;
  } else {
    cursor_col_ = col + 1;
  }
}

bool TerminalPresenter::ErasesIn(const Pen& pen) const {
  // The erased cells show the current background only where the terminal
  // erases in it; reverse video does not carry over to erased cells.
  return (pen.attrs & kReverse) == 0 && (pen.bg < 0 || terminal_.bce);
}

bool TerminalPresenter::ErasableBlank(uint16_t cell) const {
  return IsBlank(cell) && ErasesIn(pens_[cell >> 8]);
}

void TerminalPresenter::EraseRow(const VideoMemory& video, int row,
                                 int last_col) {
  // What a jump over erased blanks costs the cells drawn after them: about
  // a column address.
  constexpr size_t kJump = 5;
  int col = 0;
  while (col < last_col) {
    // The first changed blank that an erase can show.
    int start = col;
    for (; start < last_col; ++start) {
      if (!Drawable(row, start) || !PageWritten(video, row, start)) continue;
      const uint16_t cell = PageCell(video, row, start);
      if (shown_[static_cast<size_t>(row * kCols + start)] != cell &&
          ErasableBlank(cell)) {
        break;
      }
    }
    if (start >= last_col) return;
    const int8_t background = pens_[PageCell(video, row, start) >> 8].bg;
    auto same_blank = [&](uint16_t cell) {
      return ErasableBlank(cell) && pens_[cell >> 8].bg == background;
    };
    // As far as every cell is to be drawn anyway or is such a blank already.
    int end = start;  // one past the last blank of the range
    size_t saving = 0;
    int run = 0;  // changed blanks since the last cell still to draw
    bool leading = true;
    int reach = start;
    for (; reach < last_col; ++reach) {
      if (!Drawable(row, reach) || !PageWritten(video, row, reach)) break;
      const uint16_t cell = PageCell(video, row, reach);
      const bool changed =
          shown_[static_cast<size_t>(row * kCols + reach)] != cell;
      if (same_blank(cell)) {
        if (changed) ++run;
        end = reach + 1;
        continue;
      }
      if (!changed) break;
      // A cell to draw after a run of erased blanks: the run saves its
      // glyphs, less the jump over it (none before the row's first glyph,
      // which needs a move anyway).
      const size_t glyphs = static_cast<size_t>(run);
      saving += leading ? glyphs : (glyphs > kJump ? glyphs - kJump : 0);
      leading = false;
      run = 0;
    }
    saving += static_cast<size_t>(run);  // trailing blanks: no jump after
    std::string_view erase =
        terminal_.blank_erases[static_cast<size_t>(end - start)];
    // Up to the terminal's own last column the end of the line may be
    // erased instead; on a wider terminal that would reach cells never
    // written.
    const bool to_end = reach == last_col && last_col == cols_ &&
                        cols_ == kCols && !terminal_.erase_to_end.empty();
    if (to_end && (erase.empty() || terminal_.erase_to_end.size() <= erase.size())) {
      erase = terminal_.erase_to_end;
    }
    const Pen pen = ErasePen(PageCell(video, row, start) >> 8);
    if (!erase.empty() &&
        Move(row, start).size() + erase.size() + SetPen(pen, false) < saving) {
      MoveTo(row, start);
      SetPen(pen);
      out_ += erase;
      const int erased_end =
          erase.data() == terminal_.erase_to_end.data() ? reach : end;
      for (int c = start; c < erased_end; ++c) {
        const uint16_t cell = PageCell(video, row, c);
        int32_t& shown = shown_[static_cast<size_t>(row * kCols + c)];
        // Blanks of the erase's background show as they should; anything
        // else there is drawn over by the next pass.
        shown = same_blank(cell) ? cell : kErased;
      }
    }
    col = std::max(reach, start + 1);
  }
}

int TerminalPresenter::EraseBlanks(const VideoMemory& video, int row,
                                   int col, int last_col) {
  const uint16_t first = PageCell(video, row, col);
  // A blank shows its background only; it is erased with the terminal's
  // own foreground.
  const Pen pen = ErasePen(first >> 8);
  if (!ErasesIn(pen)) return 0;
  auto blank = [&](uint16_t cell) { return IsBlank(cell) && (cell >> 8) == (first >> 8); };
  int end = col;
  while (end < last_col && Drawable(row, end) && PageWritten(video, row, end)) {
    const uint16_t cell = PageCell(video, row, end);
    if (!blank(cell) ||
        shown_[static_cast<size_t>(row * kCols + end)] == cell) {
      break;
    }
    ++end;
  }
  const int count = end - col;
  std::string_view erase = terminal_.blank_erases[static_cast<size_t>(count)];
  // Up to the terminal's own last column, the end of the line may be
  // erased instead; on a wider terminal that would reach cells never
  // written.
  if (end == cols_ && cols_ == kCols && !terminal_.erase_to_end.empty() &&
      (erase.empty() || terminal_.erase_to_end.size() < erase.size())) {
    erase = terminal_.erase_to_end;
  }
  if (erase.empty()) return 0;
  // Erasing leaves the cursor at the run's start; what follows on the row
  // then needs a move that writing the blanks would have saved.
  const size_t after = end < last_col ? Move(row, end).size() : 0;
  if (SetPen(pen, false) + erase.size() + after >=
      SetPen(pens_[first >> 8], false) + static_cast<size_t>(count)) {
    return 0;
  }
  SetPen(pen);
  out_ += erase;
  for (int c = col; c < end; ++c) {
    shown_[static_cast<size_t>(row * kCols + c)] = PageCell(video, row, c);
  }
  return count;
}

void TerminalPresenter::ClearTail(int row, int attribute) {
  const Pen& pen = pens_[static_cast<size_t>(attribute)];
  tail_shown_[static_cast<size_t>(row)] = static_cast<int16_t>(attribute);
  wrap_row_ = -1;
  if (!terminal_.erase_to_end.empty() && ErasesIn(pen)) {
    SetPen(ErasePen(attribute));
    out_ += terminal_.CursorAddress(row, kCols);
    out_ += terminal_.erase_to_end;
    cursor_row_ = row;
    cursor_col_ = kCols;
    return;
  }
  SetPen(pen);
  out_ += terminal_.CursorAddress(row, kCols);
  SetLineDrawing(false);
  // Up to the last column, but for the bottom-right cell where writing it
  // would scroll.
  const bool scrolls = terminal_.am && !terminal_.xenl && row == rows_ - 1;
  out_.append(static_cast<size_t>(cols_ - kCols - (scrolls ? 1 : 0)), ' ');
  // At the last column the terminal either wrapped or waits to.
  cursor_row_ = cursor_col_ = -1;
}

bool TerminalPresenter::Flush(const VideoMemory& video) {
  if (!ready_) return false;
  out_.clear();
  // Whatever came between two flushes (a signal's restore bytes) may have
  // moved the cursor.
  wrap_row_ = -1;
  const bool visible = video.CursorVisible();

  if (enacs_pending_) {
    if (glyphs_.uses_line_drawing()) out_ += terminal_.enacs;
    enacs_pending_ = false;
  }
  if (!visible && cursor_visible_ != 0) {
    // Hidden before drawing, so it does not wander over the screen.
    out_ += terminal_.civis;
    cursor_visible_ = 0;
  }

  const uint64_t changes = video.change_count();
  if (!model_complete_ || changes != seen_change_count_) {
    const int last_row = std::min(rows_, kRows);
    const int last_col = std::min(cols_, kCols);
    const uint8_t* bytes = video.Page0Bytes();
    const bool* written = video.Page0WrittenFlags();
    std::array<bool, kRows> row_changed{};
    for (int row = 0; row < last_row; ++row) {
      const size_t first_byte = static_cast<size_t>(row) * kCols * 2;
      const size_t first_cell = static_cast<size_t>(row) * kCols;
      // A row that is the same since the last diff needs no look.
      row_changed[static_cast<size_t>(row)] =
          !model_complete_ ||
          std::memcmp(bytes + first_byte, seen_bytes_.data() + first_byte,
                      kCols * 2) != 0 ||
          std::memcmp(written + first_cell, seen_written_.data() + first_cell,
                      kCols * sizeof(bool)) != 0;
    }
    // Blanks first, all rows in one pen where they can, then what is drawn
    // over and between them.
    for (int row = 0; row < last_row; ++row) {
      if (row_changed[static_cast<size_t>(row)]) EraseRow(video, row, last_col);
    }
    for (int row = 0; row < last_row; ++row) {
      if (!row_changed[static_cast<size_t>(row)]) continue;
      for (int col = 0; col < last_col; ++col) {
        if (!Drawable(row, col) || !PageWritten(video, row, col)) continue;
        const uint16_t cell = PageCell(video, row, col);
        if (shown_[static_cast<size_t>(row * kCols + col)] == cell) continue;
        if (col == 0 && wrap_row_ >= 0 && row == wrap_row_ + 1) {
          // Right after the last column of the row above: the glyph lands
          // here without a move (an erase would not).
          cursor_row_ = row;
          cursor_col_ = 0;
          PutCell(row, col, cell);
          continue;
        }
        if (!BridgeTo(video, row, col)) MoveTo(row, col);
        if (const int erased = EraseBlanks(video, row, col, last_col)) {
          col += erased - 1;
          continue;
        }
        PutCell(row, col, cell);
      }
    }
    if (cols_ > kCols) {
      for (int row = 0; row < last_row; ++row) {
        const int tail = video.Page0RowTail(row);
        if (tail >= 0 && tail_shown_[static_cast<size_t>(row)] != tail) {
          ClearTail(row, tail);
        }
      }
    }
    std::memcpy(seen_bytes_.data(), bytes, seen_bytes_.size());
    std::memcpy(seen_written_.data(), written,
                seen_written_.size() * sizeof(bool));
    seen_change_count_ = changes;
    model_complete_ = true;
  }

  if (rows_ > 0 && cols_ > 0) {
    uint8_t bios_row = 0;
    uint8_t bios_col = 0;
    uint16_t shape = 0;
    video.ReadCursor(0, bios_row, bios_col, shape);
    const int row = std::min<int>(bios_row, std::min(rows_, kRows) - 1);
    const int col = std::min<int>(bios_col, std::min(cols_, kCols) - 1);
    // A hidden cursor shows nothing where it is: it goes to the BIOS cursor
    // when it is shown (or cannot be hidden).
    if (visible || terminal_.civis.empty()) MoveTo(row, col);
  }
  if (visible && cursor_visible_ != 1) {
    out_ += terminal_.cnorm;
    cursor_visible_ = 1;
  }
  if (rows_ > 0 && cols_ > 0) {
    // The program's own cursor stays where the BIOS has it; a terminal
    // given back is left below the frame, where whatever comes next does
    // not cover it, with the cursor shown (unless it is already).
    UpdateRestoreSequence(std::min(rows_, leave_row_ + 1) - 1, 0,
                          cursor_visible_ == 1);
  }
  return Deliver();
}

void TerminalPresenter::UpdateRestoreSequence(int row, int col,
                                              bool cursor_shown) {
  if (row == restore_row_ && col == restore_col_ &&
      restore_cursor_shown_ == (cursor_shown ? 1 : 0)) {
    return;
  }
  const int next = 1 - restore_active_.load(std::memory_order_relaxed);
  char* buffer = restore_[next];
  size_t size = 0;
  auto append = [&](std::string_view part) {
    if (size + part.size() > kRestoreCapacity) return;
    std::memcpy(buffer + size, part.data(), part.size());
    size += part.size();
  };
  append(terminal_.sgr0);
  if (glyphs_.uses_line_drawing()) append(terminal_.rmacs);
  if (!cursor_shown) append(terminal_.cnorm);
  if (row >= 0 && col >= 0) append(terminal_.CursorAddress(row, col));
  restore_size_[next] = size;
  restore_active_.store(next, std::memory_order_release);
  restore_row_ = row;
  restore_col_ = col;
  restore_cursor_shown_ = cursor_shown ? 1 : 0;
}

std::string_view TerminalPresenter::RestoreSequence() const {
  const int active = restore_active_.load(std::memory_order_acquire);
  return {restore_[active], restore_size_[active]};
}

bool TerminalPresenter::Deliver() {
  last_flush_bytes_ = 0;
  if (out_.empty()) return true;
  bool ok;
  size_t written = 0;
  if (sink_) {
    ok = sink_(out_);
    written = ok ? out_.size() : 0;
  } else {
    ok = WriteAll(fd_, out_.data(), out_.size(), written);
  }
  last_flush_bytes_ = written;
  bytes_written_ += written;
  return ok;
}

}  // namespace datwatch
