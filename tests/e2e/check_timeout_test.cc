// DATWATCH_TIMEOUT: a value that cannot be used is refused at the start,
// on standard error with exit status 2, before anything is drawn or
// written; a usable one runs as any run.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

struct TimeoutCase {
  const char* label;
  std::string value;
  bool refused;
};

void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.label; }

class CheckTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(CheckTimeoutTest, UnusableValueIsRefusedBeforeAnythingIsDrawnOrWritten) {
  const TimeoutCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "GONE1\\\r\n");  // a miss: the log would be written
  RunOptions options = OptionsIn(dir);
  options.extra_env = {"DATWATCH_TIMEOUT=" + c.value};
  options.stdin_path = "/dev/null";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  const ExitStatus status = run.WaitExit();
  if (c.refused) {
    EXPECT_EQ(status, ExitStatus::Code(2));
    // Standard error is the terminal: the message is all it got.
    EXPECT_EQ(run.RawOutput(),
              "datwatch: DATWATCH_TIMEOUT must be a whole number of seconds from 1 to 3600, "
              "not \"" + c.value + "\"\r\n");
    EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
  } else {
    EXPECT_EQ(status, ExitStatus::Code(0)) << run.ScreenText();
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE1\\", 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, CheckTimeoutTest,
    ::testing::Values(TimeoutCase{"Zero", "0", true}, TimeoutCase{"TooLong", "3601", true},
                      TimeoutCase{"Empty", "", true}, TimeoutCase{"Word", "ten", true},
                      TimeoutCase{"Fraction", "2.5", true}, TimeoutCase{"Negative", "-1", true},
                      TimeoutCase{"One", "1", false}, TimeoutCase{"Longest", "3600", false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace dwtest
