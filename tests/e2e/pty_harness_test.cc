// Checks of the end-to-end harness (harness.h) itself, run against /bin/sh
// instead of the product: if these fail, the product tests say nothing.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

// Runs a shell command in a pty of the given size and waits for its end.
struct Shell {
  explicit Shell(const std::string& command, RunOptions options = {}) : run(Make(command, options)) {}
  static RunOptions Make(const std::string& command, RunOptions options) {
    options.binary = "/bin/sh";
    options.args = {"-c", command};
    return options;
  }
  PtyRun run;
};

TEST(HarnessTest, ProgramWritingToDevTtyIsSeenWithColoursCursorAndStatus) {
  FixtureDir dir;
  dir.AddFile("greeting", "hello");
  RunOptions options;
  options.cwd = dir.path();
  options.stdout_path = dir.PathOf("stdout.txt");
  options.prefill = "\x1b[25;1H\x1b[32mkept\x1b[0m";
  // cat reads relative to the fixture dir; stdout goes to the file; the
  // picture goes through /dev/tty only.
  Shell shell(
      "printf 'to stdout'; "
      "printf '\\033[?25l\\033[3;5H\\033[1;33;44m%s\\033[0m\\033[4;1H\\033[97;41mX\\033[0m"
      "\\033[23;1H\\033[?25h' \"$(cat greeting)\" >/dev/tty; exit 3",
      options);
  ASSERT_TRUE(shell.run.Start()) << shell.run.error();
  EXPECT_EQ(shell.run.WaitExit(), ExitStatus::Code(3));

  // Bold yellow on blue (SGR 1;33;44) is PC yellow 14 on blue 1.
  EXPECT_EQ(shell.run.RowText(3).substr(4, 5), "hello");
  const Cell h = shell.run.CellAt(3, 5);
  EXPECT_EQ(h.fg, 14);
  EXPECT_EQ(h.bg, 1);
  // Bright white (SGR 97) on red (SGR 41) is 15 on 4.
  const Cell x = shell.run.CellAt(4, 1);
  EXPECT_EQ(x.ch, U'X');
  EXPECT_EQ(x.fg, 15);
  EXPECT_EQ(x.bg, 4);
  // Untouched cells keep the default colours, grey on black.
  EXPECT_EQ(shell.run.CellAt(10, 10).fg, 7);
  EXPECT_EQ(shell.run.CellAt(10, 10).bg, 0);
  // The prefilled row is still there, in its green.
  EXPECT_EQ(shell.run.RowText(25).substr(0, 4), "kept");
  EXPECT_EQ(shell.run.CellAt(25, 1).fg, 2);

  EXPECT_EQ(shell.run.CursorRow(), 23);
  EXPECT_EQ(shell.run.CursorCol(), 1);
  EXPECT_TRUE(shell.run.CursorVisible());
  EXPECT_EQ(dir.ReadFile("stdout.txt"), "to stdout");
  EXPECT_EQ(shell.run.RawOutput().find("to stdout"), std::string::npos);
}

TEST(HarnessTest, AnsiColoursMapToPcColours) {
  // SGR foreground code -> PC colour.
  const struct {
    const char* sgr;
    int pc;
  } cases[] = {{"30", 0}, {"31", 4}, {"32", 2}, {"33", 6}, {"34", 1}, {"35", 5},
               {"36", 3}, {"37", 7}, {"90", 8}, {"91", 12}, {"92", 10}, {"93", 14},
               {"94", 9}, {"95", 13}, {"96", 11}, {"97", 15}, {"1;36", 11}, {"1;30", 8}};
  std::string script = "printf '";
  int col = 1;
  for (const auto& c : cases) {
    script += "\\033[1;" + std::to_string(col) + "H\\033[0;" + c.sgr + "m#";
    ++col;
  }
  script += "\\033[0m' >/dev/tty";
  Shell shell(script);
  ASSERT_TRUE(shell.run.Start()) << shell.run.error();
  ASSERT_EQ(shell.run.WaitExit(), ExitStatus::Code(0));
  col = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(shell.run.CellAt(1, col).fg, c.pc) << "SGR " << c.sgr;
    ++col;
  }
}

TEST(HarnessTest, ChildHasTheTerminalSizeLocaleAndControllingTty) {
  RunOptions options;
  options.rows = 30;
  options.cols = 100;
  options.locale = "C";
  options.stdin_path = "/dev/null";
  Shell shell(
      "printf '%s|%s|%s|' \"$(stty size </dev/tty)\" \"$LC_ALL\" \"$TERM\" >/dev/tty; "
      "read x && echo got-input >/dev/tty; exit 0",
      options);
  ASSERT_TRUE(shell.run.Start()) << shell.run.error();
  ASSERT_EQ(shell.run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(shell.run.RowText(1).substr(0, 26), "30 100|C|xterm-256color|  ");
}

TEST(HarnessTest, KeysReachTheProgramAndHangsAreKilled) {
  Shell typed("read line; printf '[%s]' \"$line\" >/dev/tty");
  ASSERT_TRUE(typed.run.Start()) << typed.run.error();
  typed.run.Send("abc\r");
  EXPECT_TRUE(typed.run.WaitForText(2, 1, "[abc]")) << typed.run.ScreenText();
  EXPECT_EQ(typed.run.WaitExit(), ExitStatus::Code(0));

  Shell hung("sleep 60");
  ASSERT_TRUE(hung.run.Start());
  EXPECT_TRUE(hung.run.WaitExit(std::chrono::milliseconds(300)).timed_out);

  Shell killed("kill -TERM $$");
  ASSERT_TRUE(killed.run.Start());
  EXPECT_EQ(killed.run.WaitExit().signal, 15);
}

TEST(HarnessTest, PictureComparisonReportsTheDifferingCell) {
  Shell shell("printf '\\033[2;3H\\033[33m\\342\\225\\224\\342\\225\\220\\033[0m' >/dev/tty");
  ASSERT_TRUE(shell.run.Start());
  ASSERT_EQ(shell.run.WaitExit(), ExitStatus::Code(0));
  Picture expected;
  expected.Text(2, 3, "\xC9\xCD", 0x06);  // brown on black
  EXPECT_TRUE(ComparePicture(shell.run, expected).empty());
  expected.Text(2, 4, "\xBB", 0x0E);
  const auto mismatches = ComparePicture(shell.run, expected);
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_EQ(mismatches[0],
            "row 2 col 4: expected '\u2557' (U+2557) fg 14 bg 0, got '\u2550' (U+2550) fg 6 bg 0");
}

}  // namespace
}  // namespace dwtest
