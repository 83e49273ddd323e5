/*
 * Keeps a console window in step with page 0 of the video memory by comparing the page with a
 * model of what was last written. Flush rereads the window's place, marks the differing cells, has
 * PlanRectangles merge them, and writes the rectangles, then the row tails, then the cursor. The
 * window read has to come first, because later steps take their coordinates and limits from it and
 * it discards a model that belongs to another place. The write steps update the model as they go,
 * which is what lets the next Flush skip them.
 */
#include "platform/windows/console_screen.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace datwatch {
namespace {

constexpr int kRows = VideoMemory::kRows;
constexpr int kColumns = VideoMemory::kColumns;

// Corners are inclusive and are not checked against the page, so the caller must pass a rectangle
// inside it.
bool AllSet(const std::array<bool, kRows * kColumns>& flags,
            const CellRectangle& r) {
  for (int row = r.top; row <= r.bottom; ++row) {
    for (int col = r.left; col <= r.right; ++col) {
      if (!flags[row * kColumns + col]) return false;
    }
  }
  return true;
}

// The bounding box can cover cells that neither rectangle held: row 0 columns 5-9 with row 1
// columns 2-6 gives rows 0-1, columns 2-9. Hence the caller tests the result with AllSet before
// using it.
CellRectangle Union(const CellRectangle& a, const CellRectangle& b) {
  return {std::min(a.top, b.top), std::min(a.left, b.left),
          std::max(a.bottom, b.bottom), std::max(a.right, b.right)};
}

}  // namespace

std::vector<CellRectangle> PlanRectangles(
    const std::array<bool, kRows * kColumns>& changed,
    const std::array<bool, kRows * kColumns>& writable, int rows, int cols) {
  rows = std::clamp(rows, 0, kRows);
  cols = std::clamp(cols, 0, kColumns);
  std::vector<CellRectangle> plan;
  bool open = false;
  CellRectangle current;
  auto add = [&](const CellRectangle& run) {
    // Only the latest rectangle can still grow; once a run cannot join it, it is final. The rows
    // need not touch: a run in row 5 can join a rectangle ending in row 2 if all cells between are
    // writable. Unchanged cells inside the union are written again, in exchange for fewer calls.
    if (open) {
      const CellRectangle joined = Union(current, run);
      if (AllSet(writable, joined)) {
        current = joined;
        return;
      }
      plan.push_back(current);
    }
    current = run;
    open = true;
  };
  for (int row = 0; row < rows; ++row) {
    // Each stretch of writable cells that holds changes gives one run, from
    // its first changed cell to its last.
    int col = 0;
    while (col < cols) {
      if (!changed[row * kColumns + col]) {
        ++col;
        continue;
      }
      const int first = col;
      int last = col;
      ++col;
      // Unchanged writable cells are bridged, but trailing ones are left out. With changes at
      // columns 3 and 7 and columns 3-9 writable, the run is 3-7; if column 5 is not writable,
      // there are two runs, 3-3 and 7-7.
      while (col < cols && writable[row * kColumns + col]) {
        if (changed[row * kColumns + col]) last = col;
        ++col;
      }
      add({row, first, row, last});
    }
  }
  if (open) plan.push_back(current);
  return plan;
}

ConsoleScreen::ConsoleScreen(void* out, int leave_row, PcGlyphs glyphs)
    : out_(out), glyphs_(glyphs), leave_row_(std::max(leave_row, 0)) {
  // Zero is a valid attribute here, so unknown tails need -1.
  tail_shown_.fill(-1);
  CONSOLE_CURSOR_INFO cursor{};
  ++console_calls_;
  if (GetConsoleCursorInfo(out_, &cursor)) {
    cursor_size_ = cursor.dwSize;
    cursor_visible_before_ = cursor.bVisible != FALSE;
  }
  ReadWindow();
}

bool ConsoleScreen::ReadWindow() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ++console_calls_;
  ok_ = GetConsoleScreenBufferInfo(out_, &info) != 0;
  if (!ok_) return false;
  const int left = info.srWindow.Left;
  const int top = info.srWindow.Top;
  // The window's corners are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns.
  const int width = std::max(info.srWindow.Right - info.srWindow.Left + 1, 0);
  const int height = std::max(info.srWindow.Bottom - info.srWindow.Top + 1, 0);
  // Height is compared after the cut to 25 rows, so growing from 30 to 40 rows keeps the model.
  // Width is compared whole, because the tails reach to the right edge.
  if (left != window_left_ || top != window_top_ || width != window_width_ ||
      std::min(height, kRows) != window_rows_) {
    // Moved or resized: what the model knows was at the old place.
    WindowChanged();
  }
  window_left_ = left;
  window_top_ = top;
  window_width_ = width;
  window_rows_ = std::min(height, kRows);
  window_cols_ = std::min(width, kColumns);
  return true;
}

void ConsoleScreen::WindowChanged() {
  known_.fill(false);
  tail_shown_.fill(-1);
  cursor_row_ = -1;
  cursor_col_ = -1;
  cursor_shown_ = -1;
}

void ConsoleScreen::WriteRectangle(const VideoMemory& video,
                                   const CellRectangle& r) {
  std::array<CHAR_INFO, kRows * kColumns> cells;
  const int width = r.right - r.left + 1;
  const int height = r.bottom - r.top + 1;
  for (int row = r.top; row <= r.bottom; ++row) {
    for (int col = r.left; col <= r.right; ++col) {
      const uint16_t cell = video.Page0Cell(row, col);
      // Cells are packed by the rectangle's own width, matching the size passed to the call. For
      // top 2, left 10, right 19, the cell at row 3, column 12 lands at index 12.
      CHAR_INFO& out = cells[(row - r.top) * width + (col - r.left)];
      out.Char.UnicodeChar =
          static_cast<WCHAR>(glyphs_[static_cast<uint8_t>(cell & 0xFF)]);
      out.Attributes = static_cast<WORD>(cell >> 8);
      shown_[row * kColumns + col] = cell;
      known_[row * kColumns + col] = true;
    }
  }
  SMALL_RECT region{static_cast<SHORT>(window_left_ + r.left),
                    static_cast<SHORT>(window_top_ + r.top),
                    static_cast<SHORT>(window_left_ + r.right),
                    static_cast<SHORT>(window_top_ + r.bottom)};
  ++console_calls_;
  WriteConsoleOutputW(out_, cells.data(),
                      COORD{static_cast<SHORT>(width), static_cast<SHORT>(height)},
                      COORD{0, 0}, &region);
}

void ConsoleScreen::WriteTails(const VideoMemory& video) {
  if (window_width_ <= kColumns) return;
  const int width = window_width_ - kColumns;
  // Keeps each call's buffer well below what a console takes in one write.
  constexpr int kMostCells = 8000;
  // A tail 1000 columns wide allows 8 rows per call; the lower bound of 1 keeps a very wide tail
  // moving forward.
  const int most_rows = std::max(kMostCells / width, 1);
  std::vector<CHAR_INFO> cells;
  int row = 0;
  while (row < window_rows_) {
    const int tail = video.Page0RowTail(row);
    // A negative tail means there is nothing to blank, and the row's recorded tail stays as it
    // was.
    if (tail < 0 || tail_shown_[row] == tail) {
      ++row;
      continue;
    }
    // The run of rows below with the same tail to write, as one rectangle.
    int last = row;
    while (last + 1 < window_rows_ && last + 1 - row < most_rows &&
           video.Page0RowTail(last + 1) == tail && tail_shown_[last + 1] != tail) {
      ++last;
    }
    const int height = last - row + 1;
    CHAR_INFO blank{};
    blank.Char.UnicodeChar = L' ';
    blank.Attributes = static_cast<WORD>(tail);
    cells.assign(static_cast<size_t>(width) * height, blank);
    SMALL_RECT region{static_cast<SHORT>(window_left_ + kColumns),
                      static_cast<SHORT>(window_top_ + row),
                      static_cast<SHORT>(window_left_ + window_width_ - 1),
                      static_cast<SHORT>(window_top_ + last)};
    ++console_calls_;
    WriteConsoleOutputW(out_, cells.data(),
                        COORD{static_cast<SHORT>(width), static_cast<SHORT>(height)},
                        COORD{0, 0}, &region);
    for (int r = row; r <= last; ++r) tail_shown_[r] = tail;
    row = last + 1;
  }
}

void ConsoleScreen::Flush(const VideoMemory& video) {
  if (!ReadWindow()) return;
  std::array<bool, kCells> changed{};
  std::array<bool, kCells> writable{};
  bool any = false;
  for (int row = 0; row < window_rows_; ++row) {
    for (int col = 0; col < window_cols_; ++col) {
      const int i = row * kColumns + col;
      if (!video.Page0Written(row, col)) continue;
      writable[i] = true;
      // WindowChanged clears only the known flags, so an old shown value counts only while its
      // flag is set.
      if (!known_[i] || shown_[i] != video.Page0Cell(row, col)) {
        changed[i] = true;
        any = true;
      }
    }
  }
  if (any) {
    for (const CellRectangle& r :
         PlanRectangles(changed, writable, window_rows_, window_cols_)) {
      WriteRectangle(video, r);
    }
  }
  WriteTails(video);

  uint8_t row = 0;
  uint8_t col = 0;
  uint16_t shape = 0;
  video.ReadCursor(0, row, col, shape);
  if (window_rows_ > 0 && window_cols_ > 0) {
    // A cursor at row 24 in a 20-row window goes to row 19; placing it outside the window would
    // make the console scroll.
    const int want_row = std::min<int>(row, window_rows_ - 1);
    const int want_col = std::min<int>(col, window_cols_ - 1);
    if (want_row != cursor_row_ || want_col != cursor_col_) {
      ++console_calls_;
      SetConsoleCursorPosition(
          out_, COORD{static_cast<SHORT>(window_left_ + want_col),
                      static_cast<SHORT>(window_top_ + want_row)});
      cursor_row_ = want_row;
      cursor_col_ = want_col;
    }
  }
  const int shown = video.CursorVisible() ? 1 : 0;
  if (shown != cursor_shown_) {
    // The call sets size and visibility together, so the size from before the run is passed along.
    const CONSOLE_CURSOR_INFO cursor{cursor_size_, shown != 0 ? TRUE : FALSE};
    ++console_calls_;
    SetConsoleCursorInfo(out_, &cursor);
    cursor_shown_ = shown;
  }
}

void ConsoleScreen::Restore() {
  if (!ReadWindow()) return;
  if (window_rows_ > 0) {
    const int row = std::min(leave_row_, window_rows_ - 1);
    ++console_calls_;
    SetConsoleCursorPosition(out_, COORD{static_cast<SHORT>(window_left_),
                                         static_cast<SHORT>(window_top_ + row)});
    cursor_row_ = row;
    cursor_col_ = 0;
  }
  const int shown_before = cursor_visible_before_ ? 1 : 0;
  // If the window has just moved, the recorded visibility is -1 and matches neither state, so the
  // call is made.
  if (cursor_shown_ == shown_before) return;  // as it was already
  const CONSOLE_CURSOR_INFO cursor{cursor_size_,
                                   cursor_visible_before_ ? TRUE : FALSE};
  ++console_calls_;
  SetConsoleCursorInfo(out_, &cursor);
  cursor_shown_ = shown_before;
}

}  // namespace datwatch
