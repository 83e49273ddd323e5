// Padding end to end. A terminfo delay ($<n>) asks for pad characters
// (NULs) only where the terminal cannot hold the sender back itself: a
// terminal with flow control (xon, as vt100 has) gets none, and neither does
// a line slower than the terminal's padding_baud_rate (pb). A terminal
// without either still gets its padding. The frame reaches the terminal the
// same either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

struct PaddingCase {
  const char* name;
  // False: the installed vt100 description. True: vt100 without xon, with
  // the capabilities `added`, compiled into a terminfo directory of the
  // fixture.
  bool without_xon;
  const char* added;
  bool padded;  // NULs expected
};

void PrintTo(const PaddingCase& c, std::ostream* out) { *out << c.name; }

// Compiles vt100 without xon plus `added` as terminal type dw-vt100 into
// dir/terminfo (ASSERT).
void CompileVt100WithoutXon(FixtureDir& dir, const std::string& added) {
  FILE* source = popen("infocmp -1 vt100", "r");
  ASSERT_NE(source, nullptr);
  std::string entry;
  char line[512];
  bool named = false;
  while (fgets(line, sizeof line, source) != nullptr) {
    const std::string text = line;
    if (text[0] == '#') continue;
    if (!named) {
      entry += "dw-vt100|vt100 without flow control,\n";
      named = true;
    } else if (text != "\txon,\n") {
      entry += text;
    }
  }
  ASSERT_EQ(pclose(source), 0);
  ASSERT_NE(entry.find("$<"), std::string::npos) << "vt100 has no delays\n" << entry;
  entry += "\t" + added + "\n";
  dir.AddFile("dw-vt100.src", entry);
  const std::string tic = "tic -o " + ShellQuote(dir.PathOf("terminfo")) + " " +
                          ShellQuote(dir.PathOf("dw-vt100.src")) + " 2>&1";
  ASSERT_EQ(std::system(tic.c_str()), 0) << tic;
}

class PaddingTest : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(PaddingTest, NulPaddingOnlyWhereTheTerminalNeedsIt) {
  const PaddingCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  RunOptions options = OptionsIn(dir);
  options.term = "vt100";
  if (c.without_xon) {
    ASSERT_NO_FATAL_FAILURE(CompileVt100WithoutXon(dir, c.added));
    options.term = "dw-vt100";
    options.extra_env.push_back("TERMINFO=" + dir.PathOf("terminfo"));
  }
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();

  const auto nuls = std::count(run.RawOutput().begin(), run.RawOutput().end(), '\0');
  if (c.padded) {
    EXPECT_GT(nuls, 0) << "no padding for a terminal that needs it";
  } else {
    EXPECT_EQ(nuls, 0) << "of " << run.RawOutput().size() << " bytes";
  }
  // Every glyph of the final picture (a terminal without colours: bold and
  // reverse stand for them, so only the glyphs are compared).
  const Picture expected = AllFoundPicture({CheckPath("NODE1\\")});
  for (int row = 1; row <= 24; ++row) {
    std::string want;
    for (int col = 1; col <= 80; ++col) want += Utf8(expected.at(row, col).ch);
    EXPECT_EQ(run.RowText(row), want) << "row " << row << "\n" << run.ScreenText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, PaddingTest,
    ::testing::Values(
        // vt100 has xon: its delays ($<2>, $<5>, ...) need no padding.
        PaddingCase{"Vt100WithXon", false, "", false},
        PaddingCase{"WithoutXon", true, "", true},
        // Padded only from a speed above anything the line runs at.
        PaddingCase{"WithoutXonBelowItsPaddingSpeed", true, "pb#1000000,", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
