// A controlling terminal that cannot be drawn on: a terminal type terminfo
// does not know, one that cannot address the cursor, no TERM at all, no
// descriptor free to read the terminal's description. The
// program says so on standard error, runs the checks without the screen,
// and a fatal report still reaches the terminal as text. No controlling
// terminal at all while standard error is a terminal (setsid, su -c): the
// program says that too, and a key wait takes a line of the terminal on
// standard input.

#include <sys/stat.h>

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

// No descriptor free to read the terminal's description (ulimit -n 4: the
// standard three and the terminal take them all): the notice gives that
// cause, not an unknown terminal type, and the checks run as without the
// screen.
TEST(UnusableTerminal, NoFreeDescriptorIsNamedAsTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer checks an object's type through a
  // pipe of its own; short of descriptors it cannot, and reports a fault
  // where there is none (seen at every limit up to 8).
  GTEST_SKIP() << "a sanitizer build needs more descriptors than this limit leaves";
#endif
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  options.binary = "/bin/bash";  // closes descriptors above 9 too
  // Descriptors that the test's runner left open are closed first, so that
  // the limit leaves the program the three standard ones and one more.
  options.args = {"-c",
                  "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done;"
                  " ulimit -n 4 && exec \"$0\"",
                  DATWATCH_BINARY};
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  const std::string cells = Collapse(AllCells(run));
  EXPECT_NE(cells.find("datwatch: terminal type 'xterm-256color' could not be looked up: "
                       "Too many open files; the checks run without the screen"),
            std::string::npos)
      << run.ScreenText();
  EXPECT_EQ(cells.find("unknown terminal type"), std::string::npos) << run.ScreenText();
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

// Without a controlling terminal, standard input is still the user's
// terminal in its line mode, which delivers what is typed a line at a time.
// A key wait takes one line: `y` Enter answers one miss, not two, and
// `abcdef` Enter one, not seven. A line typed beyond the last miss is
// dropped at the end, so that the shell that reads the terminal next does
// not get it.
struct LinePerMissCase {
  const char* name;
  const char* command;  // sh -c script; $0 is the binary
  bool as_nobody;       // the run's user may not be the fixture's
};

void PrintTo(const LinePerMissCase& c, std::ostream* out) { *out << c.name; }

class LinePerMissTest : public ::testing::TestWithParam<LinePerMissCase> {};

TEST_P(LinePerMissTest, ALineAnswersOneMissAndNothingIsLeftForTheShell) {
  const LinePerMissCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "GONE1\\\r\nGONE2\\\r\nNODE3\\\r\n");
  dir.AddFile("NODE3/PCBOARD.DAT", "");
  if (c.as_nobody) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  }
  RunOptions options = OptionsIn(dir);
  options.args = {"-c",
                  std::string(c.command) +
                      "; echo \"status=$?\"; read -r line; echo \"read=[$line]\"",
                  options.binary};
  options.binary = "/bin/sh";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  const std::string first = LogLine("GONE1\\", 1);
  const std::string both = first + LogLine("GONE2\\", 2);
  ASSERT_TRUE(run.WaitUntil([&] { return dir.ReadFile("DATWATCH.ERR") == first; }))
      << run.ScreenText();
  GiveTheProgramTime(run);

  run.Send("y\r");
  ASSERT_TRUE(run.WaitUntil([&] { return dir.ReadFile("DATWATCH.ERR") == both; }))
      << run.ScreenText();
  GiveTheProgramTime(run);
  EXPECT_EQ(run.ScreenText().find("status="), std::string::npos)
      << "y and Enter answered more than one miss\n"
      << run.ScreenText();

  run.Send("abcdef\recho LEAKED\r");
  ASSERT_TRUE(run.WaitUntil([&] { return run.ScreenText().find("status=") != std::string::npos; }))
      << run.ScreenText();
  EXPECT_NE(run.ScreenText().find("status=0"), std::string::npos) << run.ScreenText();
  run.Send("probe\r");
  ASSERT_TRUE(run.WaitUntil([&] { return run.ScreenText().find("read=[") != std::string::npos; }))
      << run.ScreenText();
  EXPECT_NE(run.ScreenText().find("read=[probe]"), std::string::npos)
      << "typed input was left for the shell\n"
      << run.ScreenText();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), both);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, LinePerMissTest,
    ::testing::Values(LinePerMissCase{"Setsid", "setsid -w \"$0\"", false},
                      LinePerMissCase{"Su", "su -s /bin/sh -c 'exec \"$0\"' nobody \"$0\"", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
