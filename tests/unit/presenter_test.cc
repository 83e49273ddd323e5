// The terminal presenter, checked by feeding its output into libvterm and
// comparing the emulated screen with the video window.
#include "platform/posix/terminal/presenter.h"

#include <signal.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pc/cp437.h"
#include "platform/pc/video_memory.h"

namespace datwatch {
namespace {

// The row below the boxes of the frame the program hands its screen.
constexpr int kRowBelowFrame = 23;

constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

uint16_t Offset(int row, int col) {
  return static_cast<uint16_t>(row * 160 + col * 2);
}

uint16_t Cell(int character, int attribute) {
  return static_cast<uint16_t>((character & 0xFF) | (attribute & 0xFF) << 8);
}

// How libvterm shows the VT100 line-drawing characters.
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

// An emulated terminal.
class Emulator {
 public:
  Emulator(int rows, int cols, bool utf8) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, utf8 ? 1 : 0);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
      if (prop == VTERM_PROP_CURSORVISIBLE) {
        static_cast<Emulator*>(user)->cursor_visible_ = value->boolean != 0;
      }
      return 1;
    };
    callbacks_.sb_pushline = [](int, const VTermScreenCell*, void* user) {
      ++static_cast<Emulator*>(user)->scrolled_lines_;
      return 1;
    };
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { vterm_free(vt_); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void Write(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
  }
  // Fills the screen with one character (the terminal's earlier content).
  void Prefill(char c) {
    for (int row = 0; row < rows_; ++row) {
      Write("\x1b[" + std::to_string(row + 1) + ";1H");
      Write(std::string(static_cast<size_t>(cols_), c));
    }
    Write("\x1b[H");
  }
  VTermScreenCell At(int row, int col) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
    return cell;
  }
  uint32_t Char(int row, int col) const {
    const uint32_t c = At(row, col).chars[0];
    return c == 0 ? ' ' : c;
  }
  VTermPos Cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  bool cursor_visible() const { return cursor_visible_; }
  int scrolled_lines() const { return scrolled_lines_; }

 private:
  int rows_;
  int cols_;
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  bool cursor_visible_ = true;
  int scrolled_lines_ = 0;
};

int IndexOf(const VTermColor& colour) {
  if (!VTERM_COLOR_IS_INDEXED(&colour)) return -1;  // default or RGB
  return colour.indexed.idx;
}

// Checks the C0, DEL and C1 rules on raw output: only ESC of all C0
// controls (terminfo strings of these terminals use no other), no DEL, and
// in UTF-8 mode valid UTF-8 free of C1 code points, else 7-bit only.
void ExpectNoStrayControls(std::string_view bytes, bool utf8) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    ASSERT_FALSE((b < 0x20 && b != 0x1B) || b == 0x7F)
        << "control byte " << int{b} << " at " << i;
    if (b < 0x80) continue;
    ASSERT_TRUE(utf8) << "8-bit byte " << int{b} << " at " << i;
    int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    ASSERT_NE(length, 0) << "stray continuation byte at " << i;
    ASSERT_LE(i + static_cast<size_t>(length), bytes.size());
    uint32_t value = b & (0x7Fu >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(bytes[i + static_cast<size_t>(k)]);
      ASSERT_EQ(next & 0xC0, 0x80) << "broken UTF-8 at " << i;
      value = value << 6 | (next & 0x3Fu);
    }
    ASSERT_FALSE(value >= 0x80 && value <= 0x9F) << "C1 control at " << i;
    i += static_cast<size_t>(length - 1);
  }
}

// The counts of the repeat controls (REP, CSI n b: the preceding
// character n more times) in bytes, in order, as libvterm's parser sees them.
std::vector<long> RepeatCounts(std::string_view bytes, bool utf8) {
  std::vector<long> counts;
  VTerm* parser = vterm_new(25, 80);
  vterm_set_utf8(parser, utf8 ? 1 : 0);
  VTermParserCallbacks callbacks{};
  callbacks.csi = [](const char* leader, const long args[], int argcount,
                     const char* intermed, char command, void* user) {
    if (command == 'b' && leader == nullptr && intermed == nullptr) {
      static_cast<std::vector<long>*>(user)->push_back(
          argcount > 0 ? CSI_ARG_COUNT(args[0]) : 1);
    }
    return 1;
  };
  vterm_parser_set_callbacks(parser, &callbacks, &counts);
  vterm_input_write(parser, bytes.data(), bytes.size());
  vterm_free(parser);
  return counts;
}

class PresenterTest : public ::testing::Test {
 protected:
  // Sets the presenter up on a string sink; skips when the terminal type
  // is not installed.
  bool Open(const std::string& term, bool utf8, int rows = 25, int cols = 80) {
    TerminalPresenter::Options options;
    options.term = term;
    options.utf8 = utf8;
    options.rows = rows;
    options.cols = cols;
    options.leave_row = kRowBelowFrame;
    std::string error;
    const bool ok = presenter_.Setup(
        [this](std::string_view bytes) {
          output_.append(bytes);
          ++sink_calls_;
          return true;
        },
        options, &error);
    if (!ok) ADD_FAILURE() << "setup of " << term << ": " << error;
    return ok;
  }
  // Flushes and returns what this flush sent.
  std::string Flush() {
    output_.clear();
    EXPECT_TRUE(presenter_.Flush(video_));
    EXPECT_EQ(presenter_.last_flush_bytes(), output_.size());
    flushed_bytes_ += output_.size();
    return output_;
  }
  void Put(int row, int col, int character, int attribute) {
    video_.Store(Offset(row, col), Cell(character, attribute));
  }
  void PutText(int row, int col, std::string_view text, int attribute) {
    for (char c : text) Put(row, col++, static_cast<uint8_t>(c), attribute);
  }
  // Every code and attribute somewhere: code = cell index, attributes
  // running through all 256 values.
  void FillAll() {
    for (int row = 0; row < 25; ++row) {
      for (int col = 0; col < 80; ++col) {
        const int index = row * 80 + col;
        Put(row, col, index & 0xFF, (index * 7 + row) & 0xFF);
      }
    }
  }

  // Compares one emulated cell with the video cell it shows.
  void ExpectCellShown(const Emulator& emulator, int row, int col) {
    SCOPED_TRACE("row " + std::to_string(row) + " col " + std::to_string(col));
    const uint16_t cell = video_.Page0Cell(row, col);
    const auto code = static_cast<uint8_t>(cell & 0xFF);
    const int fg = (cell >> 8) & 0x0F;
    const int bg = cell >> 12;
    const uint32_t shown = emulator.Char(row, col);
    if (presenter_.utf8()) {
      EXPECT_EQ(shown, static_cast<uint32_t>(Cp437ToUnicode(code)))
          << "code " << int{code};
    } else {
      const AsciiRendering ascii = Cp437ToAscii(code);
      const bool drawn = ascii.acs != 0 && DecGraphics().count(ascii.acs) &&
                         shown == DecGraphics().at(ascii.acs);
      EXPECT_TRUE(drawn || shown == static_cast<uint32_t>(ascii.fallback))
          << "code " << int{code} << " shows " << shown;
    }
    const VTermScreenCell got = emulator.At(row, col);
    // A blank shows only its background; its foreground may be any.
    const bool blank = code == 0x20 || code == 0x00;
    if (presenter_.colour_count() == 0) {
      if (!blank) {
        EXPECT_EQ(got.attrs.bold, (fg & 8) != 0 ? 1u : 0u);
      }
      EXPECT_EQ(got.attrs.reverse, (bg & 7) != 0 ? 1u : 0u);
    } else if (presenter_.colour_count() >= 16) {
      if (!blank) {
        EXPECT_EQ(IndexOf(got.fg), kPcToAnsi[fg & 7] + (fg & 8));
      }
      EXPECT_EQ(IndexOf(got.bg), kPcToAnsi[bg & 7] + (bg & 8));
      EXPECT_EQ(got.attrs.bold, 0u);
    } else {
      if (!blank) {
        EXPECT_EQ(IndexOf(got.fg), kPcToAnsi[fg & 7]);
      }
      EXPECT_EQ(IndexOf(got.bg), kPcToAnsi[bg & 7]);
      if (!blank) {
        EXPECT_EQ(got.attrs.bold, (fg & 8) != 0 ? 1u : 0u);
      }
    }
  }
  void ExpectFrameShown(const Emulator& emulator, int rows, int cols) {
    for (int row = 0; row < rows && row < 25; ++row) {
      for (int col = 0; col < cols && col < 80; ++col) {
        ExpectCellShown(emulator, row, col);
        if (HasFailure()) return;
      }
    }
  }

  VideoMemory video_;
  TerminalPresenter presenter_;
  std::string output_;
  int sink_calls_ = 0;
  uint64_t flushed_bytes_ = 0;
};

struct TerminalCase {
  const char* term;
  bool utf8;
};

class PresenterFrameTest : public PresenterTest,
                           public ::testing::WithParamInterface<TerminalCase> {};

// Every code page 437 code in every attribute reaches the terminal as the
// right picture in the right colours, with nothing that acts as a control.
TEST_P(PresenterFrameTest, FullFrameMatchesVideoMemory) {
  const TerminalCase& terminal = GetParam();
  // One row and column more than the frame: the bottom-right corner of the
  // terminal is the clipping test's matter.
  if (!Open(terminal.term, terminal.utf8, 26, 81)) return;
  FillAll();
  video_.SetCursorPosition(0, 22, 0);
  const std::string bytes = Flush();
  EXPECT_EQ(sink_calls_, 1);
  ExpectNoStrayControls(bytes, terminal.utf8);

  Emulator emulator(26, 81, terminal.utf8);
  emulator.Write(bytes);
  ExpectFrameShown(emulator, 25, 80);
  EXPECT_EQ(emulator.scrolled_lines(), 0);
  EXPECT_EQ(emulator.Cursor().row, 22);
  EXPECT_EQ(emulator.Cursor().col, 0);

  // Nothing changed: nothing is sent.
  EXPECT_EQ(Flush(), "");
  EXPECT_EQ(sink_calls_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, PresenterFrameTest,
    ::testing::Values(TerminalCase{"xterm-256color", true},
                      TerminalCase{"xterm-256color", false},
                      TerminalCase{"xterm", true},
                      TerminalCase{"ansi", false}),
    [](const ::testing::TestParamInfo<TerminalCase>& param_info) {
      std::string name = param_info.param.term;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name + (param_info.param.utf8 ? "_utf8" : "_7bit");
    });

// The bytes with every repeat control (CSI n b) taken out: what a terminal
// that advertises rep but ignores it (mosh) carries out.
std::string WithoutRepeats(std::string_view bytes) {
  return std::regex_replace(std::string(bytes), std::regex("\x1b\\[[0-9;]*b"), "");
}

struct RepeatCase {
  const char* name;
  const char* term;
  bool utf8;
  int cols;
  bool bottom_right_kept;  // auto margins without the newline glitch
};

void PrintTo(const RepeatCase& c, std::ostream* out) { *out << c.name; }

class PresenterRepeatTest : public PresenterTest,
                            public ::testing::WithParamInterface<RepeatCase> {
 protected:
  // Every written cell that fits is shown, every other cell is as the
  // terminal had it.
  void ExpectScreen(const Emulator& emulator, int cols, bool bottom_right_kept) {
    for (int row = 0; row < 25; ++row) {
      for (int col = 0; col < cols; ++col) {
        const bool kept = bottom_right_kept && row == 24 && col == cols - 1;
        if (video_.Page0Written(row, col) && !kept) {
          ExpectCellShown(emulator, row, col);
        } else {
          EXPECT_EQ(emulator.Char(row, col), static_cast<uint32_t>('.'))
              << row << "," << col;
        }
        if (HasFailure()) return;
      }
    }
  }
};

// Runs of one glyph in one pen, of one byte and of several, plain and line
// drawing, up to the right edge, the clipping edge and the bottom-right
// cell, go glyph by glyph on every terminal that advertises rep: the
// picture is right on a terminal that ignores the repeat, first drawn and
// after a change, and the model stays exact (nothing more to send).
TEST_P(PresenterRepeatTest, PictureNeedsNoRepeat) {
  const RepeatCase& c = GetParam();
  if (!Open(c.term, c.utf8, 25, c.cols)) return;
  Put(0, 0, 0xC9, 0x1F);  // a box top: corner, 78 double lines, corner
  for (int col = 1; col < 79; ++col) Put(0, col, 0xCD, 0x1F);
  Put(0, 79, 0xBB, 0x1F);
  for (int col = 50; col < 80; ++col) Put(1, col, 0xCD, 0x1F);  // to the edge
  Put(2, 0, 'X', 0x07);
  for (int col = 0; col < 60; ++col) {  // one line in two colours
    Put(3, col, 0xC4, col < 30 ? 0x1F : 0x4E);
  }
  PutText(4, 10, std::string(20, 'a') + "b", 0x07);  // 'b' right after
  PutText(5, 0, "|" + std::string(15, ' ') + "|", 0x0E);  // blanks between
  for (int col = 60; col < 80; ++col) Put(24, col, 0xCD, 0x1F);
  video_.SetCursorPosition(0, 10, 0);

  Emulator emulator(25, c.cols, c.utf8);
  emulator.Prefill('.');
  std::string bytes = Flush();
  ExpectNoStrayControls(bytes, c.utf8);
  EXPECT_EQ(RepeatCounts(bytes, c.utf8), std::vector<long>{});
  emulator.Write(WithoutRepeats(bytes));
  EXPECT_EQ(emulator.scrolled_lines(), 0);
  ExpectScreen(emulator, c.cols, c.bottom_right_kept);
  EXPECT_EQ(emulator.Cursor().row, 10);
  EXPECT_EQ(emulator.Cursor().col, 0);
  EXPECT_EQ(Flush(), "");

  // The box top turns single, but for one cell that stays: two runs.
  for (int col = 1; col < 79; ++col) {
    if (col != 40) Put(0, col, 0xC4, 0x1F);
  }
  PutText(4, 10, std::string(20, 'c'), 0x07);
  bytes = Flush();
  EXPECT_EQ(RepeatCounts(bytes, c.utf8), std::vector<long>{});
  emulator.Write(WithoutRepeats(bytes));
  ExpectScreen(emulator, c.cols, c.bottom_right_kept);
  EXPECT_EQ(Flush(), "");

  // A repaint, as after a resize or a continue: every written cell again.
  presenter_.Invalidate();
  bytes = Flush();
  EXPECT_EQ(RepeatCounts(bytes, c.utf8), std::vector<long>{});
  emulator.Write(WithoutRepeats(bytes));
  ExpectScreen(emulator, c.cols, c.bottom_right_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, PresenterRepeatTest,
    ::testing::Values(
        // Each of these advertises rep.
        RepeatCase{"xterm_256color_utf8", "xterm-256color", true, 80, false},
        RepeatCase{"xterm_256color_7bit", "xterm-256color", false, 80, false},
        // ASCII stand-ins for the lines. No newline glitch: the bottom-right
        // cell is never written.
        RepeatCase{"ansi_7bit", "ansi", false, 80, true},
        // Clipped at 60 columns.
        RepeatCase{"ansi_7bit_60_columns", "ansi", false, 60, true}),
    [](const ::testing::TestParamInfo<RepeatCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(PresenterTest, LineDrawingUsedWhereTerminfoOffersIt) {
  // xterm maps the VT100 line set to printable characters; ansi maps it to
  // PC bytes above 7Fh, which a 7-bit terminal never gets.
  struct Case {
    const char* term;
    bool line_drawing;
  };
  for (const Case& c : {Case{"xterm-256color", true}, Case{"ansi", false}}) {
    SCOPED_TRACE(c.term);
    VideoMemory fresh;
    video_ = fresh;
    if (!Open(c.term, false)) continue;
    EXPECT_EQ(presenter_.uses_line_drawing(), c.line_drawing);
    // A double box corner and line, a single tee.
    Put(0, 0, 0xC9, 7);
    Put(0, 1, 0xCD, 7);
    Put(0, 2, 0xC3, 7);
    Put(0, 3, 'A', 7);
    Emulator emulator(25, 80, false);
    emulator.Write(Flush());
    if (c.line_drawing) {
      EXPECT_EQ(emulator.Char(0, 0), 0x250Cu);
      EXPECT_EQ(emulator.Char(0, 1), 0x2500u);
      EXPECT_EQ(emulator.Char(0, 2), 0x251Cu);
    } else {
      EXPECT_EQ(emulator.Char(0, 0), static_cast<uint32_t>('+'));
      EXPECT_EQ(emulator.Char(0, 1), static_cast<uint32_t>('='));
      EXPECT_EQ(emulator.Char(0, 2), static_cast<uint32_t>('+'));
    }
    // Plain text after line drawing is plain again.
    EXPECT_EQ(emulator.Char(0, 3), static_cast<uint32_t>('A'));
  }
}

// Video bytes that are terminal controls, including a complete erase
// sequence, are shown as pictures.
TEST_F(PresenterTest, ControlCodesInCellsArePictures) {
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf8" : "7-bit");
    VideoMemory fresh;
    video_ = fresh;
    if (!Open("xterm-256color", utf8)) return;
    const std::string nasty = std::string("\x1b[2J\x1b[H\r\n\b\a\x7f\x9b\x84\x85\x8d\xff\x00\x0e", 18);
    PutText(3, 10, nasty, 0x07);
    Put(3, 9, 'x', 0x07);
    Emulator emulator(25, 80, utf8);
    emulator.Prefill('.');
    const std::string bytes = Flush();
    ExpectNoStrayControls(bytes, utf8);
    emulator.Write(bytes);
    for (size_t i = 0; i < nasty.size(); ++i) {
      ExpectCellShown(emulator, 3, 10 + static_cast<int>(i));
    }
    EXPECT_EQ(emulator.Char(3, 9), static_cast<uint32_t>('x'));
    // Nothing was erased or moved.
    EXPECT_EQ(emulator.Char(0, 0), static_cast<uint32_t>('.'));
    EXPECT_EQ(emulator.Char(3, 8), static_cast<uint32_t>('.'));
    EXPECT_EQ(emulator.Char(4, 0), static_cast<uint32_t>('.'));
    EXPECT_EQ(emulator.Char(3, 10 + static_cast<int>(nasty.size())),
              static_cast<uint32_t>('.'));
  }
}

TEST_F(PresenterTest, NeverWrittenCellsAreLeftAsTheTerminalHadThem) {
  if (!Open("xterm-256color", true)) return;
  PutText(5, 10, "FOUND", 0x0B);
  PutText(20, 70, "end", 0x4E);
  Emulator emulator(25, 80, true);
  emulator.Prefill('.');
  emulator.Write(Flush());
  for (int row = 0; row < 25; ++row) {
    for (int col = 0; col < 80; ++col) {
      if (video_.Page0Written(row, col)) {
        ExpectCellShown(emulator, row, col);
      } else {
        ASSERT_EQ(emulator.Char(row, col), static_cast<uint32_t>('.'))
            << row << "," << col;
      }
    }
  }
  // Written blanks are sent (they are cells the program wrote).
  video_.StoreRun(Offset(7, 0), Cell(' ', 0x07), 3);
  emulator.Write(Flush());
  EXPECT_EQ(emulator.Char(7, 0), static_cast<uint32_t>(' '));
  EXPECT_EQ(emulator.Char(7, 3), static_cast<uint32_t>('.'));
}

TEST_F(PresenterTest, SendsOnlyWhatChanged) {
  if (!Open("xterm-256color", true)) return;
  FillAll();
  Emulator emulator(25, 80, true);
  emulator.Write(Flush());
  const uint64_t full = presenter_.bytes_written();
  EXPECT_GT(full, 2000u);

  EXPECT_EQ(Flush(), "");
  EXPECT_EQ(presenter_.last_flush_bytes(), 0u);

  // Storing what a cell already holds changes nothing.
  video_.Store(Offset(10, 10), video_.Page0Cell(10, 10));
  EXPECT_EQ(Flush(), "");

  // One changed cell: a cursor move, perhaps a colour, the character and
  // the way back to the BIOS cursor.
  Put(12, 40, 'Z', 0x0E);
  std::string bytes = Flush();
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_LT(bytes.size(), 40u);
  emulator.Write(bytes);
  ExpectCellShown(emulator, 12, 40);

  // A run of changes in one colour on one row: one cursor move, one colour.
  PutText(14, 20, "abcdefghijklmnopqrst", 0x0E);
  bytes = Flush();
  EXPECT_LT(bytes.size(), 20u + 40u);
  emulator.Write(bytes);
  ExpectFrameShown(emulator, 25, 80);
  EXPECT_EQ(presenter_.bytes_written(), flushed_bytes_);
}

TEST_F(PresenterTest, SmallGapsAreBridgedNotAddressed) {
  // Two changes two cells apart in one colour: re-sending the two cells in
  // between is cheaper than a cursor address and leaves them as they are.
  if (!Open("xterm-256color", true)) return;
  PutText(2, 0, "0123456789", 0x07);
  Emulator emulator(25, 80, true);
  emulator.Write(Flush());
  Put(2, 3, 'X', 0x07);
  Put(2, 6, 'Y', 0x07);
  const std::string bytes = Flush();
  emulator.Write(bytes);
  for (int col = 0; col < 10; ++col) ExpectCellShown(emulator, 2, col);
  EXPECT_NE(bytes.find("X45Y"), std::string::npos) << bytes;
}

TEST_F(PresenterTest, ClipsToASmallerTerminalWithoutScrolling) {
  struct Case {
    const char* term;  // xterm-256color: am + xenl; ansi: am only
    int rows;
    int cols;
  };
  for (const Case& c :
       {Case{"xterm-256color", 20, 60}, Case{"xterm-256color", 25, 80},
        Case{"ansi", 20, 60}, Case{"ansi", 25, 80}}) {
    SCOPED_TRACE(std::string(c.term) + " " + std::to_string(c.rows) + "x" +
                 std::to_string(c.cols));
    VideoMemory fresh;
    video_ = fresh;
    if (!Open(c.term, true, c.rows, c.cols)) continue;
    FillAll();
    video_.SetCursorPosition(0, 24, 79);
    Emulator emulator(c.rows, c.cols, true);
    emulator.Prefill('.');
    const std::string bytes = Flush();
    emulator.Write(bytes);
    EXPECT_EQ(emulator.scrolled_lines(), 0);
    const bool bottom_right_unsafe = std::string(c.term) == "ansi";
    for (int row = 0; row < c.rows; ++row) {
      for (int col = 0; col < c.cols; ++col) {
        if (bottom_right_unsafe && row == c.rows - 1 && col == c.cols - 1) {
          EXPECT_EQ(emulator.Char(row, col), static_cast<uint32_t>('.'));
        } else {
          ExpectCellShown(emulator, row, col);
        }
        if (HasFailure()) return;
      }
    }
    // The cursor is clipped into the terminal.
    EXPECT_EQ(emulator.Cursor().row, c.rows - 1);
    EXPECT_EQ(emulator.Cursor().col, c.cols - 1);
    EXPECT_EQ(Flush(), "");
  }
}

TEST_F(PresenterTest, LargerTerminalGetsTheFrameTopLeft) {
  if (!Open("xterm-256color", true, 30, 100)) return;
  FillAll();
  Emulator emulator(30, 100, true);
  emulator.Prefill('.');
  emulator.Write(Flush());
  ExpectFrameShown(emulator, 25, 80);
  EXPECT_EQ(emulator.Char(0, 80), static_cast<uint32_t>('.'));
  EXPECT_EQ(emulator.Char(25, 0), static_cast<uint32_t>('.'));
  EXPECT_EQ(emulator.Char(29, 99), static_cast<uint32_t>('.'));
}

// Rows that a scroll blanked over the whole width go on blank to the right
// edge of a wider terminal, in the scroll's colours, once, and again after
// the terminal forgot its picture; the rows below and an 80-column
// terminal get nothing of it.
TEST_F(PresenterTest, RowsBlankedOverTheWholeWidthReachTheRightEdge) {
  struct Case {
    const char* term;  // xterm-256color erases in the colours; tmux-256color does not
    int cols;
  };
  for (const Case& c : {Case{"xterm-256color", 100}, Case{"tmux-256color", 100},
                        Case{"xterm-256color", 80}}) {
    SCOPED_TRACE(std::string(c.term) + " " + std::to_string(c.cols));
    VideoMemory fresh;
    video_ = fresh;
    if (!Open(c.term, true, 30, c.cols)) continue;
    video_.ScrollUp(0, 0x1F, 0, 0, 23, 79);  // white on blue, rows 0-23
    video_.ScrollUp(0, 0x07, 5, 0, 5, 40);   // not the whole width
    Emulator emulator(30, c.cols, true);
    emulator.Prefill('.');
    emulator.Write(Flush());
    auto expect_tails = [&] {
      for (int row = 0; row < 30; ++row) {
        for (int col = 80; col < c.cols; ++col) {
          SCOPED_TRACE("row " + std::to_string(row) + " col " + std::to_string(col));
          if (row >= 24) {
            ASSERT_EQ(emulator.Char(row, col), static_cast<uint32_t>('.'));
            continue;
          }
          const VTermScreenCell cell = emulator.At(row, col);
          ASSERT_EQ(emulator.Char(row, col), static_cast<uint32_t>(' '));
          ASSERT_EQ(IndexOf(cell.bg), 4);  // blue
        }
      }
      ExpectFrameShown(emulator, 24, 80);
    };
    expect_tails();
    EXPECT_EQ(emulator.scrolled_lines(), 0);
    EXPECT_EQ(Flush(), "");

    presenter_.Invalidate();
    emulator.Prefill('.');
    emulator.Write(Flush());
    expect_tails();
  }
}

TEST_F(PresenterTest, InvalidateAndResizeRepaintEveryWrittenCell) {
  if (!Open("xterm-256color", true, 20, 60)) return;
  FillAll();
  Flush();
  EXPECT_EQ(Flush(), "");

  // After a suspend the terminal may show anything.
  presenter_.Invalidate();
  Emulator cleared(20, 60, true);
  cleared.Write(Flush());
  ExpectFrameShown(cleared, 20, 60);

  // Growing the window shows the cells that did not fit before.
  presenter_.SetSize(25, 80);
  Emulator grown(25, 80, true);
  grown.Write(Flush());
  ExpectFrameShown(grown, 25, 80);
  presenter_.SetSize(25, 80);
  EXPECT_EQ(Flush(), "");
}

TEST_F(PresenterTest, CursorFollowsTheBiosCursorAndItsShape) {
  if (!Open("xterm-256color", true)) return;
  Emulator emulator(25, 80, true);
  PutText(0, 0, "x", 0x07);
  video_.SetCursorShape(VideoMemory::kInitialCursorShape | VideoMemory::kHiddenBit);
  video_.SetCursorPosition(0, 8, 30);
  emulator.Write(Flush());
  EXPECT_FALSE(emulator.cursor_visible());

  // A hidden cursor shows nothing where it is: a move of it alone sends
  // nothing.
  video_.SetCursorPosition(0, 3, 3);
  EXPECT_EQ(Flush(), "");

  // Shown, it is where the BIOS has it, after any drawing.
  PutText(15, 5, "text", 0x0F);
  video_.SetCursorPosition(0, 22, 0);
  video_.SetCursorShape(VideoMemory::kInitialCursorShape);
  const std::string bytes = Flush();
  EXPECT_LT(bytes.size(), 60u);
  emulator.Write(bytes);
  EXPECT_TRUE(emulator.cursor_visible());
  EXPECT_EQ(emulator.Cursor().row, 22);
  EXPECT_EQ(emulator.Cursor().col, 0);
  EXPECT_EQ(Flush(), "");
  video_.SetCursorPosition(0, 8, 30);
  emulator.Write(Flush());
  EXPECT_EQ(emulator.Cursor().row, 8);
  EXPECT_EQ(emulator.Cursor().col, 30);
}

// The restore bytes reset the attributes, leave line drawing, show the
// cursor and put it at column 1 of row 24 (below the boxes), or of the last
// row of a shorter terminal, wherever the BIOS cursor is.
TEST_F(PresenterTest, RestoreSequenceResetsAttributesAndLeavesTheCursorBelowTheFrame) {
  struct Case {
    int rows;
    int cols;
    int leave_row;  // 0-based
  };
  for (const Case& c : {Case{25, 80, 23}, Case{30, 100, 23}, Case{20, 60, 19}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    VideoMemory fresh;
    video_ = fresh;
    if (!Open("xterm-256color", false, c.rows, c.cols)) continue;
    Emulator emulator(c.rows, c.cols, false);
    // Before anything is drawn the cursor is left where it is.
    emulator.Write("\x1b[3;5H");
    emulator.Write(presenter_.RestoreSequence());
    EXPECT_EQ(emulator.Cursor().row, 2);
    EXPECT_EQ(emulator.Cursor().col, 4);

    Put(0, 0, 0xC9, 0x4E);  // line drawing in yellow on red
    video_.SetCursorShape(VideoMemory::kInitialCursorShape | VideoMemory::kHiddenBit);
    video_.SetCursorPosition(0, 8, 30);
    emulator.Write(Flush());
    ASSERT_FALSE(emulator.cursor_visible());

    const std::string_view restore = presenter_.RestoreSequence();
    ExpectNoStrayControls(restore, false);
    emulator.Write("\x1b[1;1H");  // the cursor anywhere
    emulator.Write(restore);
    EXPECT_TRUE(emulator.cursor_visible());
    EXPECT_EQ(emulator.Cursor().row, c.leave_row);
    EXPECT_EQ(emulator.Cursor().col, 0);
    emulator.Write("q");
    const VTermScreenCell after = emulator.At(c.leave_row, 0);
    EXPECT_EQ(after.chars[0], static_cast<uint32_t>('q'));  // not a line
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&after.fg));
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&after.bg));
  }
}

size_t Occurrences(std::string_view bytes, std::string_view part) {
  size_t count = 0;
  for (size_t at = bytes.find(part); at != std::string_view::npos;
       at = bytes.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// At the end of a run: every blank shows the terminal's own foreground or
// its own attribute's, never the colour of what was drawn before it (some
// terminals colour the cursor by the cell's foreground), and the cursor is
// shown once, by the last flush or by the restore bytes, not by both
// (TERM=linux's cnorm also asks for a cursor shape, which some terminals
// answer).
TEST_F(PresenterTest, BlanksKeepTheirOwnForegroundAndTheCursorIsShownOnce) {
  struct Case {
    const char* term;
    const char* cnorm;
  };
  for (const Case& c : {Case{"xterm-256color", "\x1b[?25h"},
                        Case{"linux", "\x1b[?25h\x1b[?0c"},
                        Case{"screen-256color", "\x1b[34h\x1b[?25h"}}) {
    SCOPED_TRACE(c.term);
    VideoMemory fresh;
    video_ = fresh;
    if (!Open(c.term, true)) continue;
    Emulator emulator(25, 80, true);
    emulator.Prefill('.');
    // The cleared screen, then a yellow box with blanks inside and a text.
    for (int row = 0; row < 24; ++row) PutText(row, 0, std::string(80, ' '), 0x07);
    PutText(0, 0, "\xC9" + std::string(78, '\xCD') + "\xBB", 0x0E);
    for (int row = 1; row < 4; ++row) {
      Put(row, 0, 0xBA, 0x0E);
      Put(row, 79, 0xBA, 0x0E);
    }
    PutText(2, 30, " All Files Exist ", 0x0F);
    PutText(4, 0, "\xC8" + std::string(78, '\xCD') + "\xBC", 0x0E);
    video_.SetCursorShape(VideoMemory::kInitialCursorShape | VideoMemory::kHiddenBit);
    emulator.Write(Flush());
    // The end: the cursor shown at the summary, then the terminal given back.
    video_.SetCursorPosition(0, 22, 0);
    video_.SetCursorShape(VideoMemory::kInitialCursorShape);
    std::string end = Flush();
    end += presenter_.RestoreSequence();
    emulator.Write(end);
    EXPECT_EQ(Occurrences(end, c.cnorm), 1u) << "cnorm " << c.cnorm;
    EXPECT_TRUE(emulator.cursor_visible());
    EXPECT_EQ(emulator.Cursor().row, kRowBelowFrame);
    ExpectFrameShown(emulator, 24, 80);
    for (int row = 0; row < 24; ++row) {
      for (int col = 0; col < 80; ++col) {
        const uint16_t cell = video_.Page0Cell(row, col);
        if ((cell & 0xFF) != ' ') continue;
        const VTermScreenCell got = emulator.At(row, col);
        const int bright = presenter_.colour_count() >= 16 ? (cell >> 8) & 8 : 0;
        const int own = kPcToAnsi[(cell >> 8) & 7] + bright;
        EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&got.fg) || IndexOf(got.fg) == own)
            << row << "," << col << " fg " << IndexOf(got.fg);
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(PresenterTest, WritesToAFileDescriptorInOneGo) {
  // A write to a pipe without reader fails instead of killing the test.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  sigaction(SIGPIPE, &ignore, &previous);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  TerminalPresenter::Options options;
  options.term = "xterm-256color";
  TerminalPresenter on_fd;
  ASSERT_TRUE(on_fd.Setup(pipe_fds[1], options));
  if (!Open("xterm-256color", true)) return;
  PutText(1, 1, "hello", 0x0C);
  ASSERT_TRUE(on_fd.Flush(video_));
  const std::string expected = Flush();
  std::string got(expected.size() + 16, '\0');
  const ssize_t n = read(pipe_fds[0], got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(on_fd.bytes_written(), expected.size());
  close(pipe_fds[0]);
  // A terminal that is gone makes the flush fail.
  close(pipe_fds[1]);
  PutText(2, 1, "more", 0x0C);
  EXPECT_FALSE(on_fd.Flush(video_));
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(PresenterTest, UnknownTerminalTypeFailsSetup) {
  TerminalPresenter::Options options;
  options.term = "no-such-terminal-type";
  std::string error;
  EXPECT_FALSE(presenter_.Setup([](std::string_view) { return true; },
                                options, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(presenter_.Flush(video_));
}

}  // namespace
}  // namespace datwatch
