// A controlling terminal that cannot be drawn on: a terminal type terminfo
// does not know, one that cannot address the cursor, no TERM at all. The
// program says so on standard error, runs the checks without the screen,
// and a fatal report still reaches the terminal as text. No controlling
// terminal at all while standard error is a terminal (setsid, su -c): the
// program says that too.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

struct UnusableTerminal {
  const char* name;
  const char* term;
  const char* reason;  // as the notice gives it
};

void PrintTo(const UnusableTerminal& t, std::ostream* out) { *out << t.name; }

const UnusableTerminal kUnusable[] = {
    {"unknown", "no-such-terminal-type", "unknown terminal type 'no-such-terminal-type'"},
    {"dumb", "dumb", "terminal type 'dumb' cannot address the cursor"},
    {"unset", "", "TERM is not set"},
};

// The whole terminal as one string, rows run together, so that a text the
// terminal wrapped reads as written.
std::string AllCells(const PtyRun& run) {
  std::string out;
  for (int row = 1; row <= run.rows(); ++row) out += run.RowText(row);
  return out;
}

std::string Collapse(std::string text) {
  return std::regex_replace(text, std::regex(" +"), " ");
}

class UnusableTerminalTest : public ::testing::TestWithParam<UnusableTerminal> {};

TEST_P(UnusableTerminalTest, FatalReportReachesTheTerminalAsTextWithoutAWait) {
  FixtureDir dir;  // no DATWATCH.LOC
  RunOptions options = OptionsIn(dir);
  options.term = GetParam().term;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  // No key is sent: the report does not wait for one.
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1));
  const std::string cells = AllCells(run);
  EXPECT_NE(Collapse(cells).find(std::string("datwatch: ") + GetParam().reason +
                                 "; the checks run without the screen"),
            std::string::npos)
      << run.ScreenText();
  EXPECT_TRUE(std::regex_search(cells, ReportPattern("File not found"))) << run.ScreenText();
  EXPECT_EQ(cells.find(std::string(kKeyPrompt)), std::string::npos) << run.ScreenText();
}

TEST_P(UnusableTerminalTest, ChecksRunAndMissesAreLoggedWithoutTheScreen) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  options.term = GetParam().term;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  const std::string cells = AllCells(run);
  EXPECT_NE(Collapse(cells).find(GetParam().reason), std::string::npos) << run.ScreenText();
  EXPECT_EQ(cells.find("Program Title"), std::string::npos) << "a frame was drawn\n"
                                                            << run.ScreenText();
}

INSTANTIATE_TEST_SUITE_P(Terminals, UnusableTerminalTest, ::testing::ValuesIn(kUnusable),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Started in a session of its own (setsid, as su -c does), the run has no
// controlling terminal; its standard descriptors are still the terminal.
struct NoControllingTerminalCase {
  const char* name;
  const char* command;  // sh -c script; $0 is the binary
  bool told;            // standard error is the terminal
};

void PrintTo(const NoControllingTerminalCase& c, std::ostream* out) { *out << c.name; }

class NoControllingTerminalTest : public ::testing::TestWithParam<NoControllingTerminalCase> {};

TEST_P(NoControllingTerminalTest, SaysSoWhereStandardErrorIsATerminal) {
  const NoControllingTerminalCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  RunOptions options = OptionsIn(dir);
  options.args = {"-c", c.command, options.binary};
  options.binary = "/bin/sh";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  const std::string notice = "datwatch: no controlling terminal: the checks run without the screen";
  const std::string cells = Collapse(AllCells(run));
  if (c.told) {
    EXPECT_NE(cells.find(notice), std::string::npos) << run.ScreenText();
    EXPECT_NE(cells.find(std::string(kAllExist).substr(1)), std::string::npos)
        << "no summary\n" << run.ScreenText();
  } else {
    EXPECT_EQ(cells.find("controlling"), std::string::npos) << run.ScreenText();
    EXPECT_EQ(dir.ReadFile("err.txt"), "");
  }
  EXPECT_EQ(cells.find("Program Title"), std::string::npos) << "a frame was drawn\n"
                                                            << run.ScreenText();
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, NoControllingTerminalTest,
    ::testing::Values(NoControllingTerminalCase{"Setsid", "exec setsid -w \"$0\"", true},
                      NoControllingTerminalCase{"SetsidStandardErrorToAFile",
                                                "exec setsid -w \"$0\" 2>err.txt", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
