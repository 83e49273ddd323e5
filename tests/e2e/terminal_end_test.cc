// Where the terminal's cursor is left, end to end: at every end of a run
// that drew the screen (the summary, a last entry that misses, Ctrl-C,
// SIGTERM, SIGHUP, redirected input that runs out, the fatal report) and at
// a suspend (Ctrl-Z), the cursor stands shown at column 1 of row 24, the
// first row below the boxes, so that the shell's prompt and whatever
// follows leave the picture alone; on a terminal of fewer than 24 rows, at
// column 1 of its last row. After the fatal report the plain line that says
// why stands on that row, and the cursor at column 1 of the row after it.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

enum class End {
  kAllFound,        // the summary after the last entry was found
  kLastMissed,      // a key at the miss of the last entry
  kCtrlC,           // Ctrl-C at a miss's key wait
  kTerm,            // SIGTERM at a miss's key wait
  kHangUp,          // SIGHUP at a miss's key wait
  kInputRunsOut,    // standard input from /dev/null: the first miss ends it
  kFatalReport,     // no list: the report, its key prompt and a key
  kStopAndGoOn,     // Ctrl-Z at a miss's key wait, then continue and a key
};

struct EndCase {
  const char* name;
  End end;
  int rows = 25;
  int cols = 80;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class TerminalEndTest : public ::testing::TestWithParam<EndCase> {};

// The row the cursor is left on (1-based).
int LeaveRow(const PtyRun& run) { return std::min(run.rows(), 24); }

// The terminal's cursor is shown at column 1 of LeaveRow (EXPECT).
void ExpectCursorBelowTheFrame(PtyRun& run, const char* when) {
  const bool there = run.WaitUntil([&] {
    return run.CursorVisible() && run.CursorRow() == LeaveRow(run) && run.CursorCol() == 1;
  });
  EXPECT_TRUE(there) << when << ": cursor at row " << run.CursorRow() << " col "
                     << run.CursorCol() << (run.CursorVisible() ? "" : " (hidden)") << "\n"
                     << run.ScreenText();
}

TEST_P(TerminalEndTest, CursorIsLeftAtColumnOneBelowTheFrame) {
  const EndCase& c = GetParam();
  FixtureDir dir;
  switch (c.end) {
    case End::kAllFound:
      dir.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
      dir.AddFile("NODE1/PCBOARD.DAT", "");
      break;
    case End::kLastMissed:
      dir.AddFile("DATWATCH.LOC", "NODE1\\\r\nGONE2\\\r\n");
      dir.AddFile("NODE1/PCBOARD.DAT", "");
      break;
    case End::kFatalReport:
      break;
    default:
      WriteThreeEntries(dir, "");
      break;
  }
  RunOptions options = OptionsIn(dir);
  options.rows = c.rows;
  options.cols = c.cols;
  if (c.end == End::kInputRunsOut) options.stdin_path = "/dev/null";
  // A stop asked for by Ctrl-Z must not be dropped.
  if (c.end == End::kStopAndGoOn) options.job_control = true;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  const bool at_miss = c.end == End::kLastMissed || c.end == End::kCtrlC ||
                       c.end == End::kTerm || c.end == End::kHangUp ||
                       c.end == End::kStopAndGoOn;
  if (at_miss && c.rows >= 21) {
    ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
    GiveTheProgramTime(run);
  } else if (at_miss) {
    // The prompt is cut off: the missing entry's path shows.
    const std::string path = CheckPath("GONE2\\");
    ASSERT_TRUE(run.WaitForText(9, Centre(path), path)) << run.ScreenText();
    GiveTheProgramTime(run);
  }
  ExitStatus expected = ExitStatus::Code(0);
  switch (c.end) {
    case End::kLastMissed:
      run.Send("x");
      break;
    case End::kCtrlC:
      run.Send("\x03");
      expected = ExitStatus{};
      expected.signal = SIGINT;
      break;
    case End::kTerm:
    case End::kHangUp:
      ASSERT_EQ(kill(run.pid(), c.end == End::kTerm ? SIGTERM : SIGHUP), 0);
      expected = ExitStatus{};
      expected.signal = c.end == End::kTerm ? SIGTERM : SIGHUP;
      break;
    case End::kFatalReport:
      ASSERT_TRUE(run.WaitForText(ReportPromptRow("File not found"), 1, kKeyPrompt))
          << run.ScreenText();
      GiveTheProgramTime(run);
      run.Send("x");
      expected = ExitStatus::Code(1);
      break;
    case End::kStopAndGoOn:
      run.Send("\x1a");
      ASSERT_TRUE(run.WaitStopped()) << "the program did not stop\n" << run.ScreenText();
      ExpectCursorBelowTheFrame(run, "stopped");
      ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
      ASSERT_TRUE(run.WaitUntil([&] { return !run.CursorVisible(); }))
          << "no repaint after the continue";
      GiveTheProgramTime(run);
      run.Send("x");
      break;
    default:
      break;
  }
  EXPECT_EQ(run.WaitExit(), expected) << run.ScreenText();
  if (c.end == End::kFatalReport) {
    EXPECT_EQ(RowBelowFrame(run), PlainLine("DATWATCH.LOC", dir.path(), "No such file or directory"));
    EXPECT_TRUE(run.CursorVisible());
    EXPECT_EQ(run.CursorRow(), 25);
    EXPECT_EQ(run.CursorCol(), 1);
  } else {
    ExpectCursorBelowTheFrame(run, "at the end");
  }
  // The picture stays: the title box's corner and nothing scrolled.
  EXPECT_EQ(run.CellAt(1, 1).ch, U'\u2554') << run.ScreenText();
  EXPECT_EQ(run.ScrolledLines(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TerminalEndTest,
    ::testing::Values(EndCase{"AllFound", End::kAllFound},
                      EndCase{"LastMissed", End::kLastMissed},
                      EndCase{"CtrlC", End::kCtrlC},
                      EndCase{"Term", End::kTerm},
                      EndCase{"HangUp", End::kHangUp},
                      EndCase{"InputRunsOut", End::kInputRunsOut},
                      EndCase{"FatalReport", End::kFatalReport},
                      EndCase{"StopAndGoOn", End::kStopAndGoOn},
                      // A larger terminal: still row 24, below the boxes.
                      EndCase{"AllFoundOn30x100", End::kAllFound, 30, 100},
                      EndCase{"TermOn30x100", End::kTerm, 30, 100},
                      // Fewer than 24 rows: the last row.
                      EndCase{"AllFoundOn20x60", End::kAllFound, 20, 60},
                      EndCase{"StopAndGoOnOn20x60", End::kStopAndGoOn, 20, 60}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
