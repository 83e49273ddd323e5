// A hang-up of the terminal while the program runs with SIGHUP ignored (as
// under `trap '' HUP`): nobody is left to press a key, so every key wait
// from then on ends at once, and the run checks and logs every remaining
// entry and ends as usual.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

// Entries 1, 3, 4 and 6 are missing; 2 and 5 are found.
void WriteMixedList(FixtureDir& dir) {
  dir.AddFile("DATWATCH.LOC",
              "GONE1\\\r\nNODE2\\\r\nGONE3\\\r\nGONE4\\\r\nNODE5\\\r\nGONE6\\\r\n");
  dir.AddFile("NODE2/PCBOARD.DAT", "");
  dir.AddFile("NODE5/PCBOARD.DAT", "");
}

// The binary, started by a shell that ignores SIGHUP first.
RunOptions IgnoringHangUp(const FixtureDir& dir) {
  RunOptions options = OptionsIn(dir);
  options.args = {"-c", "trap '' HUP; exec \"$0\"", options.binary};
  options.binary = "/bin/sh";
  return options;
}

TEST(HangUpTest, WithSigHupIgnoredEveryRemainingEntryIsCheckedAndLogged) {
  FixtureDir dir;
  WriteMixedList(dir);
  PtyRun run(IgnoringHangUp(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  ASSERT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE1\\", 1)) << "still at the first wait";

  run.HangUp();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE1\\", 1) + LogLine("GONE3\\", 3) +
                                             LogLine("GONE4\\", 4) + LogLine("GONE6\\", 6));
}

}  // namespace
}  // namespace dwtest
