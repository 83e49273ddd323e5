// dw_lower_bound RECORDING: the bytes that any presenter needs at least to
// show a recorded run on xterm-256color, from the recording alone.
//
// At every flush point the cells that changed since the previous one (every
// written cell at the first) are sent once each as their UTF-8 glyph. Each
// run of changed cells on a row costs one cursor address (cup of its first
// cell), each change of attribute along the way one colour change (setaf
// when the foreground differs, setab when the background does). The cursor
// costs what the run asks of it: civis/cnorm when its visibility changes,
// and a cup to the BIOS cursor when drawing did not leave it there.
//
// Prints: lower_bound=<bytes> cells=<n> runs=<n> colour_changes=<n>
#include <array>
#include <cstdio>
#include <string>

#include "bench/recording.h"
#include "platform/pc/cp437.h"

// The terminfo header defines a macro for every capability name; it comes
// last.
#include <term.h>

namespace {

constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

size_t Length(const char* s) { return s == nullptr ? 0 : std::string(s).size(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dw_lower_bound RECORDING\n");
    return 2;
  }
  int status = 0;
  if (setupterm("xterm-256color", -1, &status) != 0) return 2;
  char* cup = tigetstr("cup");
  char* setaf = tigetstr("setaf");
  char* setab = tigetstr("setab");
  const size_t civis = Length(tigetstr("civis"));
  const size_t cnorm = Length(tigetstr("cnorm"));
  auto cup_length = [&](int row, int col) {
    return Length(tiparm(cup, row, col));
  };

  std::array<int32_t, 25 * 80> shown;
  shown.fill(-1);
  int fg = -1, bg = -1, visible = -1;
  int cur_row = -1, cur_col = -1;
  size_t bytes = 0, cells = 0, runs = 0, colour_changes = 0;
  datwatch::VideoMemory video;
  const bool ok = dwbench::Replay(
      argv[1], video, [&](const datwatch::VideoMemory& v) {
        const int want = v.CursorVisible() ? 1 : 0;
        if (want == 0 && visible != 0) bytes += civis;
        for (int row = 0; row < 25; ++row) {
          for (int col = 0; col < 80; ++col) {
            if (!v.Page0Written(row, col)) continue;
            const uint16_t cell = v.Page0Cell(row, col);
            int32_t& last = shown[static_cast<size_t>(row * 80 + col)];
            if (last == cell) continue;
            last = cell;
            if (cur_row != row || cur_col != col) {
              bytes += cup_length(row, col);
              ++runs;
            }
            const int attribute = cell >> 8;
            const int want_fg = kPcToAnsi[attribute & 7] + (attribute & 8);
            const int want_bg =
                kPcToAnsi[(attribute >> 4) & 7] + ((attribute >> 4) & 8);
            if (want_fg != fg || want_bg != bg) ++colour_changes;
            if (want_fg != fg) bytes += Length(tiparm(setaf, want_fg));
            if (want_bg != bg) bytes += Length(tiparm(setab, want_bg));
            fg = want_fg;
            bg = want_bg;
            char utf8[4];
            bytes += datwatch::EncodeUtf8(
                datwatch::Cp437ToUnicode(static_cast<uint8_t>(cell)), utf8);
            ++cells;
            cur_row = row;
            cur_col = col + 1;  // past the last column: unknown to a move
          }
        }
        uint8_t row = 0, col = 0;
        uint16_t shape = 0;
        v.ReadCursor(0, row, col, shape);
        const int r = std::min<int>(row, 24), c = std::min<int>(col, 79);
        if (r != cur_row || c != cur_col) {
          bytes += cup_length(r, c);
          cur_row = r;
          cur_col = c;
        }
        if (want == 1 && visible != 1) bytes += cnorm;
        visible = want;
      });
  if (!ok) {
    std::fprintf(stderr, "dw_lower_bound: bad recording %s\n", argv[1]);
    return 1;
  }
  std::printf("lower_bound=%zu cells=%zu runs=%zu colour_changes=%zu\n", bytes,
              cells, runs, colour_changes);
  return 0;
}
