// The framed check run, end to end: the real binary in a pseudo-terminal,
// every listed directory holding its PCBOARD.DAT, and the final picture
// compared cell by cell (glyph and colour) with the frame of five boxes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

constexpr std::string_view kRow25 = "row 25 belongs to the shell $ datwatch";
constexpr int kRow25Attribute = 0x02;  // green on black, as prefilled

// One line of DATWATCH.LOC and where its PCBOARD.DAT lies on disk.
struct Entry {
  std::string line;  // as written in the list, without its CR LF
  std::string file;  // path of the file to create, relative to the fixture
};

// Lays out the list (CR LF line ends) and the files it names.
void WriteFixture(FixtureDir& dir, const std::vector<Entry>& entries) {
  std::string list;
  for (const Entry& e : entries) {
    list += e.line + "\r\n";
    dir.AddFile(e.file, "");
  }
  dir.AddFile("DATWATCH.LOC", list);
}

// What the terminal showed before the run: rows 1 to rows-1 full of blue
// junk the program has to clear, and a line of green text on row 25 that it
// must leave alone. The cursor ends after that text, like after a prompt.
std::string Prefill(int rows, int cols) {
  std::string bytes = "\x1b[0;37;44m";
  for (int r = 1; r <= rows && r <= 24; ++r) {
    bytes += "\x1b[" + std::to_string(r) + ";1H" + std::string(static_cast<size_t>(cols), '#');
  }
  bytes += "\x1b[0m";
  if (rows >= 25) bytes += "\x1b[25;1H\x1b[32m" + std::string(kRow25) + "\x1b[0m";
  return bytes;
}

// The all-found picture with row 25 showing the prefilled text.
Picture AllFoundWithRow25(const std::vector<std::string>& check_paths) {
  Picture p = AllFoundPicture(check_paths);
  p.Text(25, 1, kRow25, kRow25Attribute);
  return p;
}

// Three directories, one of them nested, one written in another case than on
// disk, one with '/' as separator; the check paths shrink from entry to
// entry so that the first ones leave their ends on row 9.
const std::vector<Entry> kThreeNodes = {
    {"MAIN\\NODES\\NODE1\\", "MAIN/NODES/NODE1/PCBOARD.DAT"},
    {"bbs\\Node22\\", "BBS/NODE22/pcboard.dat"},
    {"N3/", "N3/PCBOARD.DAT"},
};

std::vector<std::string> CheckPaths(const std::vector<Entry>& entries) {
  std::vector<std::string> paths;
  for (const Entry& e : entries) paths.push_back(e.line + "PCBOARD.DAT");
  return paths;
}

// Runs the binary to its end in the fixture and checks what every run that
// found all files ends with: exit code 0, no scrolling, no alternate screen.
void RunToEnd(PtyRun& run) {
  ASSERT_TRUE(run.Start()) << run.error();
  const ExitStatus status = run.WaitExit();
  EXPECT_EQ(status, ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(run.ScrolledLines(), 0) << "the terminal scrolled";
  EXPECT_FALSE(run.AltScreenUsed()) << "the final picture must stay on the primary screen";
}

void ExpectCursorVisibleAt24_1(const PtyRun& run) {
  EXPECT_TRUE(run.CursorVisible());
  EXPECT_EQ(run.CursorRow(), 24);
  EXPECT_EQ(run.CursorCol(), 1);
}

// The whole picture, on a terminal with 256 colours and on one with 8 where
// the bright colours come from bold.
class FramePictureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FramePictureTest, AllFoundRunLeavesTheFramedPicture) {
  FixtureDir dir;
  WriteFixture(dir, kThreeNodes);
  RunOptions options;
  options.cwd = dir.path();
  options.term = GetParam();
  options.prefill = Prefill(25, 80);
  PtyRun run(options);
  ASSERT_NO_FATAL_FAILURE(RunToEnd(run));

  const auto mismatches = ComparePicture(run, AllFoundWithRow25(CheckPaths(kThreeNodes)));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  ExpectCursorVisibleAt24_1(run);
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR")) << "no miss, so no error log";
}

INSTANTIATE_TEST_SUITE_P(Terminals, FramePictureTest,
                         ::testing::Values("xterm-256color", "xterm"),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// Where the check path lands on row 9 (and beyond) for its length; the
// last path of each list stays on the final picture over the frame.
struct PlacementCase {
  const char* name;
  std::vector<Entry> entries;
};

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class CheckPathPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(CheckPathPlacementTest, FinalPictureShowsThePathWhereItsLengthPutsIt) {
  FixtureDir dir;
  WriteFixture(dir, GetParam().entries);
  RunOptions options;
  options.cwd = dir.path();
  options.prefill = Prefill(25, 80);
  PtyRun run(options);
  ASSERT_NO_FATAL_FAILURE(RunToEnd(run));

  const auto mismatches =
      ComparePicture(run, AllFoundWithRow25(CheckPaths(GetParam().entries)));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  ExpectCursorVisibleAt24_1(run);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CheckPathPlacementTest,
    ::testing::Values(
        // "PCBOARD.DAT" alone, columns 34-44, looked for in the current
        // directory.
        PlacementCase{"EmptyEntry", {{"", "PCBOARD.DAT"}}},
        // 77 characters: from column 1, over the left edge of the box.
        PlacementCase{"Length77", {{Repeat("DIR45678\\", 7) + "AB\\",
                                     Repeat("DIR45678/", 7) + "AB/PCBOARD.DAT"}}},
        // 100 characters: from row 8, column 70, over the box's right edge,
        // across row 9 and into row 10.
        PlacementCase{"Length100", {{Repeat("DIR45678\\", 8) + "ABCDEFGHIJKLMNOP\\",
                                      Repeat("DIR45678/", 8) + "ABCDEFGHIJKLMNOP/PCBOARD.DAT"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FrameTest, ControlBytesInAnEntryShowAsGlyphsAndNeverReachTheTerminal) {
  // A directory whose name holds ESC sequences (clear screen, a title), BEL,
  // BS, TAB, VT, FF, SO (charset shift), DEL, the 8-bit CSI 9Bh followed by
  // an SGR, and bytes from 80h to FFh.
  const std::string name =
      "\x1b[2J\x07\x08\x09\x0b\x0c\x0e\x1b]0;T\x07\x9b" "31m\x7f\x80\xb0\xdb\xe9\xff";
  const std::vector<Entry> entries = {
      {"NODE1\\", "NODE1/PCBOARD.DAT"},
      {name + "\\", name + "/PCBOARD.DAT"},
  };
  FixtureDir dir;
  WriteFixture(dir, entries);
  RunOptions options;
  options.cwd = dir.path();
  options.prefill = Prefill(25, 80);
  PtyRun run(options);
  ASSERT_NO_FATAL_FAILURE(RunToEnd(run));

  // The expected row 9 holds the PC glyphs of those bytes: a left arrow for
  // ESC, a bullet for BEL, and so on.
  const auto mismatches = ComparePicture(run, AllFoundWithRow25(CheckPaths(entries)));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_EQ(run.BellCount(), 0);
  ExpectCursorVisibleAt24_1(run);
  EXPECT_NE(run.RowText(9).find(Cp437ToUtf8(name)), std::string::npos) << run.RowText(9);
}

TEST(FrameTest, NonUtf8LocaleGetsSevenBitOutputAndStillAFrame) {
  FixtureDir dir;
  WriteFixture(dir, kThreeNodes);
  RunOptions options;
  options.cwd = dir.path();
  options.locale = "C";
  options.prefill = Prefill(25, 80);
  PtyRun run(options);
  ASSERT_NO_FATAL_FAILURE(RunToEnd(run));

  const std::string& raw = run.RawOutput();
  for (size_t i = 0; i < raw.size(); ++i) {
    ASSERT_LT(static_cast<unsigned char>(raw[i]), 0x80)
        << "8-bit byte at offset " << i << " of the output under LANG=C";
  }
  CompareOptions lenient;
  lenient.lenient_frame = true;  // line drawing (DEC graphics) or + - = |
  const auto mismatches =
      ComparePicture(run, AllFoundWithRow25(CheckPaths(kThreeNodes)), lenient);
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  ExpectCursorVisibleAt24_1(run);
}

TEST(FrameTest, AllFoundRunWritesNothingToStandardOutput) {
  FixtureDir dir;
  WriteFixture(dir, kThreeNodes);
  RunOptions options;
  options.cwd = dir.path();
  options.stdout_path = dir.PathOf("stdout.txt");
  options.prefill = Prefill(25, 80);
  PtyRun run(options);
  ASSERT_NO_FATAL_FAILURE(RunToEnd(run));

  EXPECT_TRUE(dir.Exists("stdout.txt"));
  EXPECT_EQ(dir.ReadFile("stdout.txt"), "");
  // The frame went to the terminal all the same.
  const auto mismatches = ComparePicture(run, AllFoundWithRow25(CheckPaths(kThreeNodes)));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  ExpectCursorVisibleAt24_1(run);
}

TEST(FrameTest, BiggerTerminalGetsTheFrameAtTheTopLeft) {
  FixtureDir dir;
  WriteFixture(dir, kThreeNodes);
  RunOptions options;
  options.cwd = dir.path();
  options.rows = 30;
  options.cols = 100;
  options.prefill = Prefill(30, 100);
  PtyRun run(options);
  ASSERT_NO_FATAL_FAILURE(RunToEnd(run));

  // Compared over rows 1-25, columns 1-80.
  const auto mismatches = ComparePicture(run, AllFoundWithRow25(CheckPaths(kThreeNodes)));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  ExpectCursorVisibleAt24_1(run);
}

TEST(FrameTest, SmallerTerminalIsClippedWithoutScrolling) {
  FixtureDir dir;
  WriteFixture(dir, kThreeNodes);
  RunOptions options;
  options.cwd = dir.path();
  options.rows = 20;
  options.cols = 60;
  options.prefill = Prefill(20, 60);
  PtyRun run(options);
  ASSERT_NO_FATAL_FAILURE(RunToEnd(run));

  // Compared over the visible rows 1-20, columns 1-60: row 1 still shows
  // the top of the title box, nothing wrapped into a wrong place.
  const auto mismatches = ComparePicture(run, AllFoundWithRow25(CheckPaths(kThreeNodes)));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_EQ(run.CellAt(1, 1).ch, U'\u2554');
  EXPECT_TRUE(run.CursorVisible());
}

}  // namespace
}  // namespace dwtest
