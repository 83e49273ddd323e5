// Shows page 0 of the video window in a Windows console.
//
// The frame is shown in the console's visible window from its top-left
// cell; a window narrower or lower than 80 x 25 shows what fits. Each
// Flush() first reads where the window is (the user may have resized or
// scrolled it without the console saying so); when its place or size
// changed, everything is written again at the new place. The screen keeps a
// model of what the console shows and each Flush() writes only what changed
// since: the changed cells are gathered into rectangles of cells that the
// program has written (a cell it never wrote, such as row 25, still shows
// what the console showed before and is never written), and each rectangle
// is one WriteConsoleOutputW. A flush that finds nothing changed makes no
// call beyond that read. On a window wider than 80 columns, a row that a
// BIOS scroll blanked or moved over its whole width (VideoMemory::
// Page0RowTail) goes on blank to the window's right edge, in the scroll's
// attribute; rows of one such tail are one WriteConsoleOutputW.
//
// Characters go through a PcGlyphs table to UTF-16: bytes 00h-7Fh are the PC
// pictures, bytes 80h-FFh the characters of the system's OEM code page (the
// one in which names are read), so a name shows what it opens. The PC
// attribute byte is the console's attribute as it is (same bits, same
// colour order). The console's own cursor follows the BIOS cursor of page 0,
// its position and whether it is shown.
//
// Restore() leaves the console for the user at the end of a run: the cursor
// at column 1 of the leave row (the first row below the program's boxes; on a
// lower window its last row) and shown as it was before the run. The picture
// stays.
#ifndef DATWATCH_PLATFORM_WINDOWS_CONSOLE_SCREEN_H_
#define DATWATCH_PLATFORM_WINDOWS_CONSOLE_SCREEN_H_

#include <array>
#include <cstdint>
#include <vector>

#include "platform/pc/video_memory.h"
#include "platform/windows/pc_glyphs.h"

namespace datwatch {

// A rectangle of page-0 cells, corners included, 0-based.
struct CellRectangle {
  int top = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;

  bool operator==(const CellRectangle&) const = default;
};

// The rectangles that one flush writes. changed and writable hold one flag
// per cell of the 25 x 80 page (row after row): changed cells must be
// written, writable ones may be written along with them; a changed cell is
// writable. Only the top-left rows x cols cells are shown. Each rectangle
// holds writable cells only; rows are taken top to bottom, each row's run
// of changed cells joining the rectangle above it when the union holds
// writable cells only.
std::vector<CellRectangle> PlanRectangles(
    const std::array<bool, VideoMemory::kRows * VideoMemory::kColumns>& changed,
    const std::array<bool, VideoMemory::kRows * VideoMemory::kColumns>& writable,
    int rows, int cols);

class ConsoleScreen {
 public:
  // out: a handle of the console's screen buffer (CONOUT$), opened for
  // reading and writing. Reads the visible window and the cursor.
  // leave_row (0-based): where Restore() leaves the cursor; the program
  // hands its frame's row below the boxes. glyphs: the characters shown for
  // the PC codes.
  ConsoleScreen(void* out, int leave_row, PcGlyphs glyphs = PcGlyphs::ForOemCodePage());

  ConsoleScreen(const ConsoleScreen&) = delete;
  ConsoleScreen& operator=(const ConsoleScreen&) = delete;

  // Whether the handle is a console screen buffer.
  bool ok() const { return ok_; }

  // Forgets what the console shows (its size changed); the next flush
  // writes every written cell.
  void WindowChanged();

  // Writes what changed since the last flush and moves or shows the cursor
  // as the BIOS cursor of page 0 says.
  void Flush(const VideoMemory& video);

  // Leaves the console as the run ends (see the top).
  void Restore();

  // Console calls made so far (reads of the window included).
  uint64_t console_calls() const { return console_calls_; }

 private:
  static constexpr int kCells = VideoMemory::kRows * VideoMemory::kColumns;

  // Reads where the visible window is; forgets the model when its place or
  // size changed. False when the handle is no console (any more).
  bool ReadWindow();
  void WriteRectangle(const VideoMemory& video, const CellRectangle& r);
  // Blanks the rows' tails right of the frame where they changed.
  void WriteTails(const VideoMemory& video);

  void* out_;
  PcGlyphs glyphs_;
  int leave_row_;
  bool ok_ = false;
  // The visible window in buffer coordinates, its size (rows and columns of
  // the frame that it shows, at most 25 x 80) and its whole width.
  int window_left_ = 0;
  int window_top_ = 0;
  int window_rows_ = 0;
  int window_cols_ = 0;
  int window_width_ = 0;
  // The cursor as it was before the run: size and visibility.
  uint32_t cursor_size_ = 25;
  bool cursor_visible_before_ = true;

  // The model: what each cell shows, when known.
  std::array<uint16_t, kCells> shown_{};
  std::array<bool, kCells> known_{};
  int cursor_row_ = -1;  // -1: unknown
  int cursor_col_ = -1;
  int cursor_shown_ = -1;  // -1 unknown, 0 hidden, 1 shown
  // The attribute of each row's tail right of column 80, -1 unknown.
  std::array<int, VideoMemory::kRows> tail_shown_{};

  uint64_t console_calls_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_CONSOLE_SCREEN_H_
