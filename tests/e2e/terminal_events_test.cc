// Terminal events while the miss handler waits for its key, end to end: a
// window-size change (the terminal may have lost its picture, or got
// smaller) and a stop with Ctrl-Z followed by a continue. Each time the
// program must paint again exactly what it has drawn, and nothing else, and
// then go on with the run.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

// What the terminal shows outside the program's cells: a marker written in
// the emulator only. The program never wrote these cells, so a repaint must
// leave them alone.
constexpr char32_t kMarker = U'~';
constexpr int kMarkerAttribute = 0x12;  // green on blue

// Bytes that write the marker on row 25 and on every cell beyond the 80 x 25
// frame of a rows x cols terminal, for libvterm only.
std::string MarkerBytes(int rows, int cols) {
  std::string bytes = "\x1b" "7\x1b[32;44m";
  for (int r = 1; r <= rows; ++r) {
    const int from = r >= 25 ? 1 : 81;
    if (from > cols) continue;
    bytes += "\x1b[" + std::to_string(r) + ";" + std::to_string(from) + "H" +
             std::string(static_cast<size_t>(cols - from + 1), static_cast<char>(kMarker));
  }
  bytes += "\x1b[m\x1b" "8";
  return bytes;
}

void MarkCellsOutsideTheFrame(PtyRun& run, int rows, int cols) {
  run.FeedTerminal(MarkerBytes(rows, cols));
}

// Options for a run in the fixture whose terminal shows the marker on row 25
// before the run.
RunOptions MarkedOptionsIn(const FixtureDir& dir) {
  RunOptions options = OptionsIn(dir);
  options.prefill = MarkerBytes(25, 80);
  return options;
}

// The picture while the miss handler waits at entry 2 of WriteThreeEntries'
// list, on a rows x cols terminal (at least 25 x 80) whose cells outside the
// frame show the marker. The cleared rows 1-24 span the terminal's width.
Picture MissWaitPicture(int rows, int cols) {
  Picture p(rows, cols);
  p.Fill(1, 1, rows, cols, kMarker, kMarkerAttribute);
  p.Fill(1, 1, 24, cols, U' ', 7);
  DrawFrame(p);
  DrawSecondEntryMiss(p);
  return p;
}

// Waits for the miss prompt of entry 2, then lets the program settle in its
// key wait.
void StartAndAwaitTheMiss(PtyRun& run) {
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, 16, kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(25, 80), "at the key wait"));
}

// The key goes on to entry 3, which is found, and to the end of the run.
void ExpectTheRunEndsAfterAKey(PtyRun& run, const FixtureDir& dir) {
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 15, 10, 7), kFound) << run.ScreenText();
  EXPECT_TRUE(run.CursorVisible());
}

TEST(TerminalEventsTest, WindowSizeChangesAtTheKeyWaitRepaintWhatWasDrawn) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  PtyRun run(MarkedOptionsIn(dir));
  ASSERT_NO_FATAL_FAILURE(StartAndAwaitTheMiss(run));

  // Larger, and the terminal lost its picture: the whole frame comes back,
  // rows 1-24 blank to the new right edge; row 25 and the rows below it are
  // not the program's.
  run.Resize(30, 100);
  run.ClearEmulatedScreen();
  MarkCellsOutsideTheFrame(run, 30, 100);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(30, 100), "resized to 30 x 100"));
  EXPECT_FALSE(run.CursorVisible());

  // Smaller than the frame: what fits is painted, nothing runs on into the
  // next row or scrolls the terminal. The full picture is compared over the
  // 20 x 60 cells that the terminal has.
  run.Resize(20, 60);
  const int scrolled = run.ScrolledLines();
  run.ClearEmulatedScreen();
  const Picture full = MissWaitPicture(25, 80);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, full, "resized to 20 x 60"));
  GiveTheProgramTime(run);
  EXPECT_EQ(run.ScrolledLines(), scrolled) << "the repaint scrolled the terminal";
  EXPECT_TRUE(ComparePicture(run, full).empty())
      << DescribeMismatches(run, ComparePicture(run, full));
  EXPECT_EQ(run.CellAt(1, 1).ch, U'\u2554') << run.ScreenText();

  // Back to the full size: the cells that were cut off are painted too.
  run.Resize(25, 80);
  run.ClearEmulatedScreen();
  MarkCellsOutsideTheFrame(run, 25, 80);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(25, 80), "back to 25 x 80"));

  ExpectTheRunEndsAfterAKey(run, dir);
}

TEST(TerminalEventsTest, CtrlZAtTheKeyWaitGivesTheTerminalBackAndContinueRepaints) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = MarkedOptionsIn(dir);
  options.job_control = true;  // a stop of the program must not be dropped
  PtyRun run(options);
  const termios fresh = FreshPtyModes();
  ASSERT_NO_FATAL_FAILURE(StartAndAwaitTheMiss(run));
  EXPECT_FALSE(run.CursorVisible());

  run.Send("\x1a");  // Ctrl-Z: SIGTSTP for the foreground group
  ASSERT_TRUE(run.WaitStopped()) << "the program did not stop\n" << run.ScreenText();
  // What the program wrote before it stopped is there to be read.
  EXPECT_TRUE(run.WaitUntil([&] { return run.CursorVisible(); })) << "cursor left hidden";
  {
    SCOPED_TRACE("stopped");
    ExpectModesEqual(ModesOfTheTerminal(), fresh);
  }

  // The terminal is used by others meanwhile; then the program continues.
  run.ClearEmulatedScreen();
  MarkCellsOutsideTheFrame(run, 25, 80);
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(25, 80), "after the continue"));
  const termios continued = ModesOfTheTerminal();
  EXPECT_EQ(continued.c_lflag & ECHO, 0u) << "echo is on again after the continue";
  EXPECT_EQ(continued.c_lflag & ICANON, 0u) << "line mode is on again after the continue";
  EXPECT_TRUE(run.WaitUntil([&] { return !run.CursorVisible(); })) << "cursor shown after the continue";

  // Still at the same key wait.
  GiveTheProgramTime(run);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  ExpectTheRunEndsAfterAKey(run, dir);
  {
    SCOPED_TRACE("at the end");
    ExpectModesEqual(ModesOfTheTerminal(), fresh);
  }
}

}  // namespace
}  // namespace dwtest
