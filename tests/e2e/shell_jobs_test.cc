// The run as a job of the shells users have, end to end: suspended with
// Ctrl-Z at a key wait, it is ended at once by `kill %1` in every shell,
// whether or not that shell's kill also continues the job (bash's does;
// dash's, busybox ash's, fish's, zsh's and mksh's do not), and by a kill of
// its process id from outside the shell. The shell then has the terminal
// and answers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

constexpr char kPrompt[] = "dw$ ";

struct ShellCase {
  const char* name;
  std::vector<std::string> argv;  // the shell, interactive, no user's start-up files
  // Sent by the test itself to the run's process id, instead of typing
  // `kill %1`; 0: typed at the shell.
  int outside_signal = 0;
};

void PrintTo(const ShellCase& c, std::ostream* out) { *out << c.name; }

// The prompt, of which the screen's text keeps no trailing blank.
bool ShellPromptShows(const PtyRun& run) {
  return run.ScreenText().find("dw$") != std::string::npos;
}

class ShellJobTest : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellJobTest, AKillEndsTheSuspendedRunAtOnce) {
  const ShellCase& c = GetParam();
  if (access(c.argv[0].c_str(), X_OK) != 0) {
    GTEST_SKIP() << c.argv[0] << " is not installed";
  }
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  options.binary = c.argv[0];
  options.args.assign(c.argv.begin() + 1, c.argv.end());
  // The POSIX shells read ENV at the start; mksh sets a root prompt of its
  // own before it.
  dir.AddFile("shrc", std::string("PS1='") + kPrompt + "'\n");
  options.extra_env = {std::string("PS1=") + kPrompt, "ENV=" + dir.PathOf("shrc"), "HOME=" + dir.path(),
                       "XDG_CONFIG_HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.path()};
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitUntil([&] { return ShellPromptShows(run); })) << run.ScreenText();
  GiveTheProgramTime(run);

  run.Send(ShellQuote(RunOptions().binary) + "\r");
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  const pid_t datwatch = DatwatchInSession(run.pid());
  ASSERT_GT(datwatch, 0);
  GiveTheProgramTime(run);

  run.Send("\x1a");
  ASSERT_TRUE(run.WaitUntil([&] { return ProcessStateOf(datwatch) == 'T'; })) << "not stopped";
  ASSERT_TRUE(run.WaitUntil([&] { return run.ForegroundGroup() == run.pid(); }))
      << "the shell did not take the terminal back";
  // The shell's line editor settles at its prompt (some ask the terminal
  // where the cursor is first, and take what is typed meanwhile as part of
  // the answer).
  GiveTheProgramTime(run);

  if (c.outside_signal != 0) {
    ASSERT_EQ(kill(datwatch, c.outside_signal), 0);
  } else {
    run.Send("kill %1\r");
  }
  EXPECT_TRUE(run.WaitUntil([&] {
    const char state = ProcessStateOf(datwatch);
    return state == 0 || state == 'Z';
  })) << "still " << ProcessStateOf(datwatch) << "\n" << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));

  // The shell goes on.
  GiveTheProgramTime(run);
  run.Send("echo dw-shell-''alive\r");
  EXPECT_TRUE(run.WaitUntil([&] { return run.ScreenText().find("dw-shell-alive") != std::string::npos; }))
      << run.ScreenText();
}

INSTANTIATE_TEST_SUITE_P(
    Shells, ShellJobTest,
    ::testing::Values(
        ShellCase{"Dash", {"/usr/bin/dash", "-i"}},
        ShellCase{"BusyboxAsh", {"/usr/bin/busybox", "ash", "-i"}},
        ShellCase{"Fish",
                  {"/usr/bin/fish", "-i", "-C",
                   std::string("function fish_prompt; printf '") + kPrompt + "'; end"}},
        ShellCase{"Zsh", {"/usr/bin/zsh", "-f", "-i"}},
        ShellCase{"Mksh", {"/usr/bin/mksh", "-i"}},
        ShellCase{"Bash", {"/usr/bin/bash", "--norc", "--noprofile", "-i"}},
        ShellCase{"TermFromOutsideDash", {"/usr/bin/dash", "-i"}, SIGTERM},
        ShellCase{"HupFromOutsideBash", {"/usr/bin/bash", "--norc", "--noprofile", "-i"}, SIGHUP}),
    [](const ::testing::TestParamInfo<ShellCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace dwtest
