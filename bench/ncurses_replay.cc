// dw_ncurses_replay RECORDING: draws the screen changes of a recorded
// DatWatch run through ncurses, with a refresh at every point where
// DatWatch brings its terminal up to date. The reference for the byte
// counts of the presenter.
//
// Every page-0 cell that the run has written and that differs from what
// was last handed to ncurses is put with mvadd_wch in the colour pair of
// its PC attribute (pair = attribute + 1, ANSI colours 0-15); in a locale
// that is not UTF-8, as the program's own 7-bit glyph, a
// line-drawing one in the alternate character set (A_ALTCHARSET); the cursor
// goes to the BIOS cursor and is hidden or shown like it; then refresh().
//
// Start-up (initscr, start_color, the pairs, a first empty refresh) and
// shut-down (endwin) lie outside two marks sent to dw_pty (see
// pty_driver.cc), so only the drawing is counted.
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <ncursesw/curses.h>

#include "bench/recording.h"
#include "platform/pc/cp437.h"

namespace {

constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void Mark() {
  const char* sync = std::getenv("DW_SYNC_FD");
  const char* ack = std::getenv("DW_ACK_FD");
  if (sync == nullptr || ack == nullptr) return;
  const char byte = 'M';
  if (write(std::atoi(sync), &byte, 1) != 1) return;
  char answer;
  if (read(std::atoi(ack), &answer, 1) != 1) return;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dw_ncurses_replay RECORDING\n");
    return 2;
  }
  std::setlocale(LC_ALL, "");
  const bool utf8 = datwatch::EnvironmentLocaleIsUtf8();
  initscr();
  // The 7-bit glyphs of the program's own renderer, which takes what
  // terminfo's acsc maps.
  const char* acsc = tigetstr("acsc");
  const datwatch::Cp437Renderer seven_bit = datwatch::Cp437Renderer::SevenBit(
      acsc != nullptr && acsc != reinterpret_cast<char*>(-1) ? acsc : "", true);
  start_color();
  for (int attribute = 0; attribute < 256; ++attribute) {
    const int fg = attribute & 0x0F;
    const int bg = attribute >> 4;
    init_pair(static_cast<short>(attribute + 1),
              static_cast<short>(kPcToAnsi[fg & 7] + (fg & 8)),
              static_cast<short>(kPcToAnsi[bg & 7] + (bg & 8)));
  }
  refresh();
  Mark();

  std::array<int32_t, 25 * 80> put;
  put.fill(-1);
  int visible = -1;
  datwatch::VideoMemory video;
  const bool ok = dwbench::Replay(
      argv[1], video, [&](const datwatch::VideoMemory& v) {
        for (int row = 0; row < 25; ++row) {
          for (int col = 0; col < 80; ++col) {
            if (!v.Page0Written(row, col)) continue;
            const uint16_t cell = v.Page0Cell(row, col);
            int32_t& last = put[static_cast<size_t>(row * 80 + col)];
            if (last == cell) continue;
            last = cell;
            if (!utf8) {
              const datwatch::Glyph& glyph =
                  seven_bit[static_cast<uint8_t>(cell & 0xFF)];
              const wchar_t text[2] = {
                  static_cast<wchar_t>(static_cast<uint8_t>(glyph.bytes[0])), 0};
              cchar_t narrow;
              setcchar(&narrow, text, glyph.line_drawing ? A_ALTCHARSET : A_NORMAL,
                       static_cast<short>((cell >> 8) + 1), nullptr);
              mvadd_wch(row, col, &narrow);
              continue;
            }
            wchar_t text[2] = {
                static_cast<wchar_t>(
                    datwatch::Cp437ToUnicode(static_cast<uint8_t>(cell))),
                0};
            cchar_t wide;
            setcchar(&wide, text, A_NORMAL, static_cast<short>((cell >> 8) + 1),
                     nullptr);
            mvadd_wch(row, col, &wide);
          }
        }
        uint8_t row = 0, col = 0;
        uint16_t shape = 0;
        v.ReadCursor(0, row, col, shape);
        const int want = v.CursorVisible() ? 1 : 0;
        if (want != visible) {
          curs_set(want);
          visible = want;
        }
        move(std::min<int>(row, 24), std::min<int>(col, 79));
        refresh();
      });
  Mark();
  endwin();
  if (!ok) {
    std::fprintf(stderr, "dw_ncurses_replay: bad recording %s\n", argv[1]);
    return 1;
  }
  return 0;
}
