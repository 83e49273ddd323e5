// dw_picture_floor [--7bit] [--stream OUT] RECORDING: the fewest bytes this
// tool finds that show a recorded run's pictures on xterm-256color, built
// as a stream and checked in libvterm.
//
// The pictures are those the user must see: page 0 (every cell the run
// wrote; the others, row 25 among them, stay as the terminal had them) at
// every point where the run waits for the user (a key wait or a read of
// standard input, as after a miss) and at its end; a picture equal to the
// one before counts once. Between two of them nothing need be shown.
//
// The terminal starts as a screen full of junk: every cell some glyph in
// some colours and attributes, the pen and the character set left anyhow
// and the cursor anywhere. The stream hides the cursor, draws the pictures
// one after the other and ends with the attributes reset, the cursor shown
// at column 1 of row 24, as the program leaves a terminal. It may use, in
// their terminfo strings: cursor address (cup), column and row address
// (hpa, vpa), cursor right (cuf), one row down from column 1 (cud1, a
// newline: 2 bytes on a pty that adds a carriage return), the wrap from
// the last column to column 1 of the next row (am), erase of
// characters and to the end of the line (ech, el; bce: erased cells take
// the background), sgr0, both colours to their defaults (op), setaf,
// setab, line drawing on and off (smacs, rmacs; 7-bit only), civis and
// cnorm. It does not use a repeat (rep), which mosh ignores; nor scrolling
// regions, insert or delete, tabs (their stops are the junk's) or clears
// of the screen (row 25 must stay).
//
// Each picture is built in two passes: first the blanks that an erase
// shows, every row in one pen (the terminal's foreground: a terminal may
// colour its cursor by the foreground of the cell it is on), choosing for
// each row the erase (none, ech or el from any changed blank) that makes
// the row cheapest; then the rest of each row by a search over the column,
// the pen (foreground and background, 17 x 17) and the character set that
// finds the cheapest way to draw it: a glyph per cell to draw, a move or
// re-sent cells over the ones to leave, and a blank drawn in any pen of
// its background.
//
// Prints: floor=<bytes> pictures=<n> checked=<yes|no>
// Exits 1 when the stream does not show the pictures in libvterm.
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bench/recording.h"
#include "platform/pc/cp437.h"

// The terminfo header defines a macro for every capability name; it comes
// last and nothing below uses such a name.
#include <term.h>

namespace {

constexpr int kRows = 25;
constexpr int kCols = 80;
constexpr int kLeaveRow = 23;  // where the program leaves the cursor
constexpr int kDefault = 16;   // the terminal's own colour
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kInfinity = std::numeric_limits<int>::max() / 4;

std::string Cap(const char* name) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return "";
  return value;
}

struct Terminal {
  std::string cup, hpa, vpa, cuf, ech, el, sgr0, op, setaf, setab, smacs,
      rmacs, civis, cnorm, home;
  std::string Cup(int row, int col) const { return tiparm(cup.c_str(), row, col); }
  std::string Hpa(int col) const { return tiparm(hpa.c_str(), col); }
  std::string Vpa(int row) const { return tiparm(vpa.c_str(), row); }
  std::string Cuf(int n) const { return tiparm(cuf.c_str(), n); }
  std::string Ech(int n) const { return tiparm(ech.c_str(), n); }
  std::string Fg(int colour) const { return tiparm(setaf.c_str(), colour); }
  std::string Bg(int colour) const { return tiparm(setab.c_str(), colour); }
};

int AnsiOf(int pc) { return kPcToAnsi[pc & 7] + (pc & 8); }

struct Cell {
  bool written = false;
  uint8_t code = 0;
  uint8_t attribute = 0;
  bool blank() const { return code == 0 || code == 0x20; }
  int fg() const { return AnsiOf(attribute & 0x0F); }
  int bg() const { return AnsiOf(attribute >> 4); }
  bool operator==(const Cell& o) const {
    return written == o.written && code == o.code && attribute == o.attribute;
  }
};
using Picture = std::array<Cell, kRows * kCols>;

// What the terminal is known to show and how its pen stands.
struct State {
  // Per cell: -1 unknown, else what it shows (code | attribute << 8), or
  // kBlankOf + background for a blank erased in that background.
  std::array<int32_t, kRows * kCols> shown;
  int fg = -1, bg = -1;  // -1: unknown
  int acs = -1;          // line drawing: -1 unknown, 0 off, 1 on
  int row = -1, col = -1;
  // The row whose last column was written last: the next glyph lands on
  // column 1 of the row below (automatic margins); -1 none.
  int wrap_row = -1;
};
constexpr int32_t kBlankOf = 1 << 20;

class Builder {
 public:
  Builder(const Terminal& t, const datwatch::Cp437Renderer& glyphs)
      : t_(t), glyphs_(glyphs) {
    state_.shown.fill(-1);
  }

  // Whether the cell shows what it must.
  bool Correct(const State& s, int row, int col, const Cell& cell) const {
    const int32_t shown = s.shown[static_cast<size_t>(row * kCols + col)];
    if (shown < 0) return false;
    if (cell.blank()) {
      if (shown >= kBlankOf) return shown - kBlankOf == cell.bg();
      const Cell was{true, static_cast<uint8_t>(shown & 0xFF),
                     static_cast<uint8_t>(shown >> 8)};
      return was.blank() && was.bg() == cell.bg();
    }
    return shown == (cell.code | cell.attribute << 8);
  }

  void Picture(const ::Picture& target) {
    if (first_) {
      out_ += t_.civis;
      first_ = false;
    }
    std::array<bool, kRows> changed{};
    for (int row = 0; row < kRows; ++row) {
      for (int col = 0; col < kCols; ++col) {
        const Cell& cell = target[static_cast<size_t>(row * kCols + col)];
        if (cell.written && !Correct(state_, row, col, cell)) changed[row] = true;
      }
    }
    // Pass 1: the erases, chosen row by row.
    std::array<Erase, kRows> erases{};
    for (int row = 0; row < kRows; ++row) {
      if (changed[row]) erases[row] = ChooseErase(target, row);
    }
    for (int row = 0; row < kRows; ++row) {
      const Erase& e = erases[row];
      if (e.end <= e.start) continue;
      Emit(MoveString(state_, row, e.start));
      state_.row = row;
      state_.col = e.start;
      state_.wrap_row = -1;
      Emit(PenString(state_, kDefault, e.background, state_.acs, &state_));
      Emit(e.to_end ? t_.el : t_.Ech(e.end - e.start));
      ApplyErase(state_, row, e);
    }
    // Pass 2: the rest, row by row.
    for (int row = 0; row < kRows; ++row) {
      if (changed[row]) DrawRow(target, row, true);
    }
  }

  void End() {
    std::string move = MoveString(state_, kLeaveRow, 0);
    Emit(move + t_.cnorm + t_.sgr0);
  }

  const std::string& stream() const { return out_; }
  const std::vector<size_t>& picture_ends() const { return ends_; }
  void MarkPictureEnd() { ends_.push_back(out_.size()); }

 private:
  struct Erase {
    int start = 0, end = 0;  // cells [start, end) erased
    bool to_end = false;
    int background = 0;
  };

  void Emit(const std::string& text) { out_ += text; }

  // The cheapest move from the cursor to (row, col).
  std::string MoveString(const State& s, int row, int col) const {
    if (s.row == row && s.col == col) return "";
    std::string best = t_.Cup(row, col);
    auto consider = [&best](const std::string& other) {
      if (!other.empty() && other.size() < best.size()) best = other;
    };
    if (row == 0 && col == 0) consider(t_.home);
    if (s.row >= 0 && s.col >= 0) {
      if (s.row == row && !t_.hpa.empty()) consider(t_.Hpa(col));
      if (s.row == row && col > s.col && !t_.cuf.empty()) consider(t_.Cuf(col - s.col));
      if (s.col == col && !t_.vpa.empty()) consider(t_.Vpa(row));
      // A newline from column 1 to column 1 of the next row (with the
      // carriage return the pty adds).
      if (s.col == 0 && col == 0 && row == s.row + 1) consider("\r\n");
    }
    return best;
  }
  size_t MoveCost(const State& s, int row, int col) const {
    return MoveString(s, row, col).size();
  }

  // The bytes that set the pen to (fg, bg) and line drawing to acs (-1:
  // either), and the state after them in *after.
  std::string PenString(const State& s, int fg, int bg, int acs,
                        State* after) const {
    std::string best;
    int best_acs = s.acs;
    bool found = false;
    // Three ways: as it stands, from op, from sgr0.
    for (int way = 0; way < 3; ++way) {
      std::string text;
      int cur_fg = s.fg, cur_bg = s.bg, cur_acs = s.acs;
      if (way == 1) {
        if (t_.op.empty()) continue;
        text += t_.op;
        cur_fg = cur_bg = kDefault;
      } else if (way == 2) {
        text += t_.sgr0;
        cur_fg = cur_bg = kDefault;
        cur_acs = 0;  // xterm's sgr0 leaves line drawing too
      }
      if (cur_fg != fg) {
        if (cur_fg < 0 && fg == kDefault) continue;
        if (fg == kDefault) continue;  // only op or sgr0 give it back
        text += t_.Fg(fg);
      }
      if (cur_bg != bg) {
        if (bg == kDefault) continue;
        text += t_.Bg(bg);
      }
      if (acs >= 0 && cur_acs != acs) {
        text += acs == 1 ? t_.smacs : t_.rmacs;
        cur_acs = acs;
      }
      if (way == 0 && (s.fg < 0 || s.bg < 0)) continue;  // unknown pen
      if (!found || text.size() < best.size()) {
        best = text;
        best_acs = cur_acs;
        found = true;
      }
    }
    if (after != nullptr) {
      after->fg = fg;
      after->bg = bg;
      after->acs = best_acs;
    }
    return best;
  }

  // Every erased cell shows a blank in the erase's background.
  static void ApplyErase(State& s, int row, const Erase& e) {
    for (int col = e.start; col < e.end; ++col) {
      s.shown[static_cast<size_t>(row * kCols + col)] = kBlankOf + e.background;
    }
  }

  // The erase that makes the row cheapest, counting the erase, its move
  // from the cell before, and the row's second pass after it.
  Erase ChooseErase(const ::Picture& target, int row) {
    Erase best;
    State none = state_;
    none.fg = none.bg = -1;
    none.row = row;
    none.col = -1;
    none.wrap_row = -1;
    long best_cost = DrawRowCost(target, row, none);
    for (int start = 0; start < kCols; ++start) {
      const Cell& first = target[static_cast<size_t>(row * kCols + start)];
      if (!first.written || !first.blank() ||
          Correct(state_, row, start, first)) {
        continue;
      }
      const int background = first.bg();
      // As far as every cell is to be drawn or is such a blank already.
      int reach = start;
      int last_blank = start;
      for (; reach < kCols; ++reach) {
        const Cell& cell = target[static_cast<size_t>(row * kCols + reach)];
        if (!cell.written) break;
        const bool blank_here = cell.blank() && cell.bg() == background;
        if (blank_here) {
          last_blank = reach;
          continue;
        }
        if (Correct(state_, row, reach, cell)) break;
      }
      for (int to_end = 0; to_end < 2; ++to_end) {
        if (to_end == 1 && reach != kCols) continue;
        Erase e;
        e.start = start;
        e.end = to_end == 1 ? kCols : last_blank + 1;
        e.to_end = to_end == 1;
        e.background = background;
        const std::string op = e.to_end ? t_.el : t_.Ech(e.end - e.start);
        State after = state_;
        after.fg = kDefault;
        after.bg = background;
        // The erase pass walks down the rows: about a row address to it.
        long cost = static_cast<long>(op.size()) +
                    (start == 0 ? 2 : static_cast<long>(t_.Cup(row, start).size() - 2));
        ApplyErase(after, row, e);
        after.row = row;
        after.col = -1;
        after.wrap_row = -1;
        after.fg = after.bg = -1;
        cost += DrawRowCost(target, row, after);
        if (cost < best_cost) {
          best_cost = cost;
          best = e;
        }
      }
    }
    return best;
  }

  // The search of a row's second pass. Node: the cursor at column c (all
  // cells before c done), pen (fg, bg) and line drawing.
  struct Node {
    int cost = kInfinity;
    int16_t from = -1;  // previous node index, -1 the start
    std::string text;   // the bytes from the previous node
  };
  static int Index(int col, int fg, int bg, int acs) {
    return ((col * 17 + fg) * 17 + bg) * 2 + acs;
  }

  long DrawRowCost(const ::Picture& target, int row, const State& s) {
    std::string text;
    State copy = s;
    if (!SearchRow(target, row, copy, &text, false)) return kInfinity;
    return static_cast<long>(text.size());
  }

  void DrawRow(const ::Picture& target, int row, bool emit) {
    std::string text;
    if (SearchRow(target, row, state_, &text, true) && emit) Emit(text);
  }

  // Finds the cheapest way to draw the cells of the row that are not yet
  // correct; with apply, leaves the state after it in s.
  bool SearchRow(const ::Picture& target, int row, State& s, std::string* out,
                 bool apply) {
    std::array<bool, kCols> need{};
    int first = -1, last = -1;
    for (int col = 0; col < kCols; ++col) {
      const Cell& cell = target[static_cast<size_t>(row * kCols + col)];
      need[col] = cell.written && !Correct(s, row, col, cell);
      if (need[col]) {
        if (first < 0) first = col;
        last = col;
      }
    }
    if (first < 0) {
      out->clear();
      return true;
    }
    // Nodes at columns first .. last + 1 (kCols + 1 slots).
    const size_t count = static_cast<size_t>((kCols + 1) * 17 * 17 * 2);
    std::vector<int> cost(count, kInfinity);
    std::vector<int> from(count, -1);
    std::vector<std::string> step(count);
    // The start: the move to the first cell (none right after the last
    // column of the row above), the pen as it is.
    const std::string move =
        first == 0 && s.wrap_row >= 0 && row == s.wrap_row + 1
            ? std::string()
            : MoveString(s, row, first);
    // An unknown pen or set: start nodes for every pen reached from it.
    struct Start {
      int fg, bg, acs;
    };
    std::vector<Start> starts;
    if (s.fg >= 0 && s.bg >= 0 && s.acs >= 0) {
      starts.push_back({s.fg, s.bg, s.acs});
    }
    const int start_base = -2;  // from value of a start node
    auto relax = [&](int index, int value, int previous, std::string text) {
      if (value < cost[static_cast<size_t>(index)]) {
        cost[static_cast<size_t>(index)] = value;
        from[static_cast<size_t>(index)] = previous;
        step[static_cast<size_t>(index)] = std::move(text);
      }
    };
    for (const Start& st : starts) {
      relax(Index(first, st.fg, st.bg, st.acs), static_cast<int>(move.size()),
            start_base, move);
    }
    int best_end = -1;
    for (int col = first; col <= last + 1; ++col) {
      for (int fg = 0; fg < 17; ++fg) {
        for (int bg = 0; bg < 17; ++bg) {
          for (int acs = 0; acs < 2; ++acs) {
            const int here = Index(col, fg, bg, acs);
            const int c = cost[static_cast<size_t>(here)];
            if (c >= kInfinity) continue;
            if (col > last) {
              if (best_end < 0 || c < cost[static_cast<size_t>(best_end)]) best_end = here;
              continue;
            }
            State pen = s;
            pen.fg = fg;
            pen.bg = bg;
            pen.acs = acs;
            const Cell& cell = target[static_cast<size_t>(row * kCols + col)];
            const bool may_write = cell.written && (need[col] || Correct(s, row, col, cell));
            if (may_write) WriteSteps(pen, cell, col, here, c, relax);
            if (!need[col]) {
              // Jump to the next cell to draw.
              int next = col + 1;
              while (next <= last && !need[next]) ++next;
              if (next > last) {
                relax(Index(last + 1, fg, bg, acs), c, here, "");
              } else {
                State at = s;
                at.row = row;
                at.col = col;
                const std::string jump = MoveString(at, row, next);
                relax(Index(next, fg, bg, acs), c + static_cast<int>(jump.size()),
                      here, jump);
              }
            }
          }
        }
      }
      if (col == first && starts.empty()) {
        // Seed: nothing was reachable without a pen; take every pen the
        // first cell can be drawn in, from the unknown pen.
        State unknown = s;
        const Cell& cell = target[static_cast<size_t>(row * kCols + col)];
        for (int fg = 0; fg < 17; ++fg) {
          for (int bg = 0; bg < 17; ++bg) {
            if (!cell.blank() && (fg != cell.fg() || bg != cell.bg())) continue;
            if (cell.blank() && bg != cell.bg()) continue;
            const datwatch::Glyph& glyph = glyphs_[cell.code];
            const int acs = cell.blank() ? -1 : (glyph.line_drawing ? 1 : 0);
            State after;
            const std::string pen = PenString(unknown, fg, bg, acs, &after);
            if (pen.empty() && (unknown.fg < 0 || unknown.bg < 0)) continue;
            const int next_acs = after.acs < 0 ? 0 : after.acs;
            const std::string text = move + pen + std::string(glyph.text());
            const int target_index = Index(col + 1 > last ? last + 1 : col + 1,
                                           fg, bg, next_acs);
            if (col == kCols - 1 && last > col) continue;
            relax(target_index, static_cast<int>(text.size()), start_base, text);
          }
        }
      }
    }
    if (best_end < 0) return false;
    // Walk back.
    std::vector<std::string> parts;
    int node = best_end;
    while (node >= 0) {
      parts.push_back(step[static_cast<size_t>(node)]);
      node = from[static_cast<size_t>(node)];
    }
    out->clear();
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) *out += *it;
    if (apply) {
      const int end_acs = best_end % 2;
      const int end_bg = (best_end / 2) % 17;
      const int end_fg = (best_end / 2 / 17) % 17;
      s.fg = end_fg;
      s.bg = end_bg;
      s.acs = end_acs;
      for (int col = 0; col < kCols; ++col) {
        const Cell& cell = target[static_cast<size_t>(row * kCols + col)];
        if (need[col]) s.shown[static_cast<size_t>(row * kCols + col)] =
                           cell.code | cell.attribute << 8;
      }
      // Where the row ended: after the last cell drawn; at the last
      // column the terminal waits to wrap, so unknown.
      s.row = row;
      s.col = last + 1 >= kCols ? -1 : last + 1;
      if (s.col < 0) s.row = -1;
      s.wrap_row = last + 1 >= kCols && row + 1 < kRows ? row : -1;
    }
    return true;
  }

  template <typename Relax>
  void WriteSteps(const State& pen, const Cell& cell, int col, int here, int c,
                  Relax& relax) {
    const datwatch::Glyph& glyph = glyphs_[cell.code];
    // After the last column the cursor waits to wrap: the search ends the
    // row there, as no cell to draw lies beyond it.
    const int next_col = col + 1;
    auto go = [&](int fg, int bg, int acs_wanted) {
      State after;
      const std::string text = PenString(pen, fg, bg, acs_wanted, &after);
      const int acs = after.acs < 0 ? pen.acs : after.acs;
      relax(Index(next_col, fg, bg, acs), c + static_cast<int>(text.size() + glyph.length),
            here, text + std::string(glyph.text()));
    };
    if (cell.blank()) {
      // Any pen of its background shows it.
      if (pen.bg == cell.bg()) {
        relax(Index(next_col, pen.fg, pen.bg, pen.acs), c + glyph.length, here,
              std::string(glyph.text()));
      } else {
        go(pen.fg, cell.bg(), -1);
        go(cell.fg(), cell.bg(), -1);
      }
      return;
    }
    go(cell.fg(), cell.bg(), glyph.line_drawing ? 1 : 0);
  }

  const Terminal& t_;
  const datwatch::Cp437Renderer& glyphs_;
  State state_;
  std::string out_;
  std::vector<size_t> ends_;
  bool first_ = true;
};

// ---------------------------------------------------------------- checking

const std::map<char, uint32_t>& DecGraphics() {
  static const std::map<char, uint32_t> table = {
      {'`', 0x25C6}, {'a', 0x2592}, {'f', 0x00B0}, {'g', 0x00B1},
      {'j', 0x2518}, {'k', 0x2510}, {'l', 0x250C}, {'m', 0x2514},
      {'n', 0x253C}, {'q', 0x2500}, {'t', 0x251C}, {'u', 0x2524},
      {'v', 0x2534}, {'w', 0x252C}, {'x', 0x2502}, {'y', 0x2A7D},
      {'z', 0x2A7E}, {'{', 0x03C0}, {'}', 0x00A3}, {'~', 0x00B7},
  };
  return table;
}

// The character a cell must show.
uint32_t Expected(const datwatch::Cp437Renderer& glyphs, const Cell& cell) {
  if (cell.blank()) return ' ';
  if (glyphs.utf8()) return static_cast<uint32_t>(datwatch::Cp437ToUnicode(cell.code));
  const datwatch::Glyph& glyph = glyphs[cell.code];
  const char c = glyph.bytes[0];
  if (glyph.line_drawing && DecGraphics().count(c) != 0) return DecGraphics().at(c);
  return static_cast<uint32_t>(static_cast<uint8_t>(c));
}

int Index(const VTermColor& colour) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
    return kDefault;
  }
  return VTERM_COLOR_IS_INDEXED(&colour) ? colour.indexed.idx : -1;
}

// A screen full of junk, the pen and the character set left anyhow.
void FillWithJunk(VTerm* vt, bool utf8) {
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  const char* glyphs_utf8[] = {"x", "#", "\xC3\xA9", "\xE2\x96\x88", "q", "7", " "};
  const char* glyphs_ascii[] = {"x", "#", "q", "7", " ", "@"};
  std::string junk;
  for (int row = 0; row < kRows; ++row) {
    junk += "\x1b[" + std::to_string(row + 1) + ";1H";
    for (int col = 0; col < kCols; ++col) {
      junk += "\x1b[0;" + std::to_string(30 + next() % 8) + ";" +
              std::to_string(40 + next() % 8) + (next() % 3 == 0 ? ";1" : "") +
              (next() % 5 == 0 ? ";4" : "") + (next() % 7 == 0 ? ";7" : "") + "m";
      junk += utf8 ? glyphs_utf8[next() % 7] : glyphs_ascii[next() % 6];
    }
  }
  junk += "\x1b[1;4;7;35;42m\x1b(0\x1b[12;40H";
  vterm_input_write(vt, junk.data(), junk.size());
}

bool Check(const datwatch::Cp437Renderer& glyphs,
           const std::vector<Picture>& pictures, const Builder& builder) {
  const bool utf8 = glyphs.utf8();
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, utf8 ? 1 : 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  FillWithJunk(vt, utf8);
  std::vector<VTermScreenCell> junk(kRows * kCols);
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kCols; ++col) {
      vterm_screen_get_cell(screen, VTermPos{row, col},
                            &junk[static_cast<size_t>(row * kCols + col)]);
    }
  }
  // The stream with each newline as the pty delivers it.
  const std::string& stream = builder.stream();
  bool ok = true;
  size_t done = 0;
  for (size_t i = 0; i < pictures.size() && ok; ++i) {
    const size_t end = builder.picture_ends()[i];
    vterm_input_write(vt, stream.data() + done, end - done);
    done = end;
    for (int row = 0; row < kRows && ok; ++row) {
      for (int col = 0; col < kCols && ok; ++col) {
        const Cell& cell = pictures[i][static_cast<size_t>(row * kCols + col)];
        VTermScreenCell got;
        vterm_screen_get_cell(screen, VTermPos{row, col}, &got);
        const uint32_t ch = got.chars[0] == 0 ? ' ' : got.chars[0];
        if (!cell.written) {
          const VTermScreenCell& was = junk[static_cast<size_t>(row * kCols + col)];
          const uint32_t was_ch = was.chars[0] == 0 ? ' ' : was.chars[0];
          if (ch != was_ch) {
            std::fprintf(stderr, "picture %zu: cell %d,%d not kept\n", i, row, col);
            ok = false;
          }
          continue;
        }
        const bool attrs_clear = got.attrs.bold == 0 && got.attrs.underline == 0 &&
                                 got.attrs.reverse == 0 && got.attrs.blink == 0;
        const bool right =
            ch == Expected(glyphs, cell) && Index(got.bg) == cell.bg() &&
            (cell.blank() ? got.attrs.reverse == 0 : attrs_clear && Index(got.fg) == cell.fg());
        if (!right) {
          std::fprintf(stderr,
                       "picture %zu: cell %d,%d shows U+%04X fg %d bg %d, wants "
                       "U+%04X fg %d bg %d\n",
                       i, row, col, ch, Index(got.fg), Index(got.bg),
                       Expected(glyphs, cell), cell.fg(), cell.bg());
          ok = false;
        }
      }
    }
  }
  if (ok) {
    vterm_input_write(vt, stream.data() + done, stream.size() - done);
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    if (pos.row != kLeaveRow || pos.col != 0) {
      std::fprintf(stderr, "end: cursor at %d,%d\n", pos.row, pos.col);
      ok = false;
    }
  }
  vterm_free(vt);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool utf8 = true;
  std::string stream_path, recording;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--7bit") {
      utf8 = false;
    } else if (arg == "--stream" && i + 1 < argc) {
      stream_path = argv[++i];
    } else {
      recording = arg;
    }
  }
  if (recording.empty()) {
    std::fprintf(stderr, "usage: dw_picture_floor [--7bit] [--stream OUT] RECORDING\n");
    return 2;
  }
  int status = 0;
  if (setupterm("xterm-256color", -1, &status) != 0) return 2;
  Terminal t;
  t.cup = Cap("cup");
  t.hpa = Cap("hpa");
  t.vpa = Cap("vpa");
  t.cuf = Cap("cuf");
  t.ech = Cap("ech");
  t.el = Cap("el");
  t.sgr0 = Cap("sgr0");
  t.op = Cap("op");
  t.setaf = Cap("setaf");
  t.setab = Cap("setab");
  t.smacs = Cap("smacs");
  t.rmacs = Cap("rmacs");
  t.civis = Cap("civis");
  t.cnorm = Cap("cnorm");
  t.home = Cap("home");
  const datwatch::Cp437Renderer glyphs =
      utf8 ? datwatch::Cp437Renderer()
           : datwatch::Cp437Renderer::SevenBit(Cap("acsc"), true);

  std::vector<Picture> pictures;
  datwatch::VideoMemory video;
  const bool read_ok = dwbench::ReplayPoints(
      recording, video, [&](const datwatch::VideoMemory& v, const std::string& what) {
        if (what != "key" && what != "read" && what != "end") return;
        Picture p;
        for (int row = 0; row < kRows; ++row) {
          for (int col = 0; col < kCols; ++col) {
            Cell& cell = p[static_cast<size_t>(row * kCols + col)];
            cell.written = v.Page0Written(row, col);
            const uint16_t value = v.Page0Cell(row, col);
            cell.code = static_cast<uint8_t>(value & 0xFF);
            cell.attribute = static_cast<uint8_t>(value >> 8);
          }
        }
        if (pictures.empty() || !(pictures.back() == p)) pictures.push_back(p);
      });
  if (!read_ok || pictures.empty()) {
    std::fprintf(stderr, "dw_picture_floor: bad recording %s\n", recording.c_str());
    return 2;
  }
  Builder builder(t, glyphs);
  for (const Picture& p : pictures) {
    builder.Picture(p);
    builder.MarkPictureEnd();
  }
  builder.End();
  const bool checked = Check(glyphs, pictures, builder);
  if (!stream_path.empty()) std::ofstream(stream_path) << builder.stream();
  std::printf("floor=%zu pictures=%zu checked=%s\n", builder.stream().size(),
              pictures.size(), checked ? "yes" : "no");
  return checked ? 0 : 1;
}
