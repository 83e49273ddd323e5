// A hang-up of the terminal while the program waits for a key. With SIGHUP
// ignored (as under `trap '' HUP` or nohup) nobody is left to press a key,
// so every key wait from then on ends at once, and the run checks and logs
// every remaining entry and ends as usual. With SIGHUP at its default the
// run ends by SIGHUP at once, as the signal ends it, even when the hang-up
// reaches it only as the end of its terminal's input (the shell has not
// passed the SIGHUP on yet, or never does): no later entry is checked.
// nohup also puts a standard input that cannot be read in place of the
// terminal; the keys still come from the terminal.
#include <signal.h>

#include <gtest/gtest.h>

#include <ostream>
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

std::string AllMissesLogged() {
  return LogLine("GONE1\\", 1) + LogLine("GONE3\\", 3) + LogLine("GONE4\\", 4) +
         LogLine("GONE6\\", 6);
}

// The binary, started by a shell that ignores SIGHUP first, as the session
// leader: the hang-up's SIGHUP comes straight from the system.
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
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), AllMissesLogged());
}

// How the binary is started: `command` is a sh -c script whose $0 is the
// binary.
struct HangUpCase {
  const char* name;
  const char* command;
  bool ends_by_hang_up;  // SIGHUP at its default: the run ends by it
};

void PrintTo(const HangUpCase& c, std::ostream* out) { *out << c.name; }

class HangUpAtAKeyWaitTest : public ::testing::TestWithParam<HangUpCase> {};

// The session leader passes no SIGHUP on, so what the run sees of the
// hang-up is only the end of its terminal's input at the key wait.
TEST_P(HangUpAtAKeyWaitTest, EndsAsTheSignalDoesOrChecksTheRest) {
  const HangUpCase& c = GetParam();
  FixtureDir dir;
  WriteMixedList(dir);
  RunOptions options = OptionsIn(dir);
  options.args = {"-c", c.command, options.binary};
  options.binary = "/bin/sh";
  options.job_control = true;
  options.leader_ignores_hang_up = true;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  ASSERT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE1\\", 1)) << "still at the first wait";

  run.HangUp();
  const ExitStatus status = run.WaitExit();
  if (c.ends_by_hang_up) {
    EXPECT_FALSE(status.exited) << status;
    EXPECT_EQ(status.signal, SIGHUP) << status;
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE1\\", 1)) << "checked on after the hang-up";
  } else {
    EXPECT_EQ(status, ExitStatus::Code(0));
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), AllMissesLogged());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, HangUpAtAKeyWaitTest,
    ::testing::Values(HangUpCase{"SigHupAtItsDefault", "exec \"$0\"", true},
                      HangUpCase{"SigHupIgnored", "trap '' HUP; exec \"$0\"", false},
                      HangUpCase{"Nohup", "exec nohup \"$0\"", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A standard input open for writing only is no redirection: each miss waits
// for a key at the terminal, and the run ends with its summary.
struct UnreadableInputCase {
  const char* name;
  const char* command;
};

void PrintTo(const UnreadableInputCase& c, std::ostream* out) { *out << c.name; }

class UnreadableInputTest : public ::testing::TestWithParam<UnreadableInputCase> {};

TEST_P(UnreadableInputTest, KeysComeFromTheTerminal) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  options.args = {"-c", GetParam().command, options.binary};
  options.binary = "/bin/sh";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt))
      << run.ScreenText() << "\nnohup.out: " << dir.ReadFile("nohup.out");
  GiveTheProgramTime(run);
  EXPECT_EQ(CellsFrom(run, 15, 10, 7), std::string(7, ' ')) << "entry 3 checked without a key";

  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  EXPECT_EQ(dir.ReadFile("nohup.out"), "") << "a report went to standard output";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, UnreadableInputTest,
    ::testing::Values(UnreadableInputCase{"Nohup", "exec nohup \"$0\""},
                      UnreadableInputCase{"OpenForWritingOnly", "exec \"$0\" 0>/dev/null"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
