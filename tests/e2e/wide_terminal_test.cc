// A terminal wider than the frame, end to end: the clearing of rows 1-24
// at the start spans the terminal's whole width, so no text from before the
// run stays to the right of the boxes; row 25 and every row below it keep
// what they showed. Terminals that erase in the current colours (bce) and
// ones that do not, and one whose bottom-right cell must not be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

// What the terminal showed before the run, in every cell.
constexpr char32_t kOld = U'x';
constexpr int kOldAttribute = 0x12;  // green on blue

std::string OldTextBytes(int rows, int cols) {
  std::string bytes = "\x1b[32;44m";
  for (int r = 1; r <= rows; ++r) {
    bytes += "\x1b[" + std::to_string(r) + ";1H" +
             std::string(static_cast<size_t>(cols), static_cast<char>(kOld));
  }
  return bytes + "\x1b[m\x1b[H";
}

struct WideCase {
  const char* name;
  const char* term;
  int rows;
  int cols;
};

void PrintTo(const WideCase& c, std::ostream* out) { *out << c.name; }

class WideTerminalTest : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideTerminalTest, ClearedRowsSpanTheWholeWidth) {
  const WideCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  RunOptions options = OptionsIn(dir);
  options.term = c.term;
  options.rows = c.rows;
  options.cols = c.cols;
  options.prefill = OldTextBytes(c.rows, c.cols);
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();

  Picture expected(c.rows, c.cols);
  expected.Fill(1, 1, c.rows, c.cols, kOld, kOldAttribute);
  expected.Fill(1, 1, std::min(c.rows, 24), c.cols, U' ', 7);
  const Picture frame = AllFoundPicture({CheckPath("NODE1\\")});
  for (int row = 1; row <= std::min(c.rows, 24); ++row) {
    for (int col = 1; col <= 80; ++col) expected.at(row, col) = frame.at(row, col);
  }
  // Writing the bottom-right cell of a terminal with automatic margins and
  // no newline glitch would scroll it: that cell keeps its old text.
  const bool bottom_right_kept = std::string(c.term) == "ansi" && c.rows <= 24;
  if (bottom_right_kept) {
    expected.at(c.rows, c.cols) = ExpectedCell{true, kOld, 2, 1};
  }
  const auto mismatches = ComparePicture(run, expected);
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_EQ(run.ScrolledLines(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, WideTerminalTest,
    ::testing::Values(
        // Erases in the current colours: the rest of each row is erased.
        WideCase{"Xterm256colorOn30x100", "xterm-256color", 30, 100},
        // No bce: the rest of each row is written as blanks.
        WideCase{"Tmux256colorOn30x100", "tmux-256color", 30, 100},
        // No bce, no newline glitch, and row 24 is the last row.
        WideCase{"AnsiOn24x100", "ansi", 24, 100}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
