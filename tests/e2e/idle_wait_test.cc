// A key wait with nothing happening costs nothing: the program sleeps until
// a key, a signal or a window change comes, instead of waking at intervals.
// Shown by the context switches of all its threads over a few seconds at a
// wait (a count, not a timing): the miss wait, the fatal report's wait, and
// the miss wait again after a repaint for a window change or a continue.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

using namespace std::chrono_literals;

// Voluntary and involuntary context switches of every thread of the
// process so far; -1 when /proc does not tell.
long ContextSwitches(pid_t pid) {
  long total = 0;
  bool found = false;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(field, 0) == 0) {
          total += std::stol(line.substr(std::string(field).size()));
          found = true;
        }
      }
    }
  }
  return found ? total : -1;
}

// The miss prompt of WriteThreeEntries' entry 2 stands on the terminal: at
// the start, or after the picture was cleared, painted again.
void AwaitTheMissPrompt(PtyRun& run) {
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
}

struct Case {
  const char* name;
  bool with_list;    // without DATWATCH.LOC: the fatal report's key wait
  bool job_control;
  int exit_code;  // after the key
  // What happens at the wait before the count starts.
  void (*event)(PtyRun& run);
};

const Case kCases[] = {
    {"miss_wait", true, false, 0, [](PtyRun&) {}},
    {"fatal_report_wait", false, false, 1, [](PtyRun&) {}},
    {"miss_wait_after_a_window_change", true, false, 0,
     [](PtyRun& run) {
       run.ClearEmulatedScreen();
       run.Resize(30, 100);
       AwaitTheMissPrompt(run);
     }},
    {"miss_wait_after_a_stop_and_continue", true, true, 0,
     [](PtyRun& run) {
       run.Send("\x1a");
       ASSERT_TRUE(run.WaitStopped()) << run.ScreenText();
       run.ClearEmulatedScreen();
       ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
       AwaitTheMissPrompt(run);
     }},
};

class IdleWaitTest : public ::testing::TestWithParam<Case> {};

TEST_P(IdleWaitTest, AnIdleKeyWaitSleeps) {
  const Case& c = GetParam();
  FixtureDir dir;
  if (c.with_list) WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  options.job_control = c.job_control;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  if (c.with_list) {
    ASSERT_NO_FATAL_FAILURE(AwaitTheMissPrompt(run));
  } else {
    ASSERT_TRUE(run.WaitForText(ReportPromptRow("File not found"), 1, kKeyPrompt))
        << run.ScreenText();
  }
  ASSERT_NO_FATAL_FAILURE(c.event(run));
  GiveTheProgramTime(run);

  const long before = ContextSwitches(run.pid());
  ASSERT_GE(before, 0) << "no context switch counts in /proc";
  run.WaitUntil([] { return false; }, 2500ms);
  const long after = ContextSwitches(run.pid());
  EXPECT_LE(after - before, 5) << "context switches while idle at the wait";

  // Still a working key wait.
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(c.exit_code)) << run.ScreenText();
  if (c.with_list) {
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, IdleWaitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace dwtest
