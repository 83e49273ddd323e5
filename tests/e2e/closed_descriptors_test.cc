// Started with standard descriptors closed (`<&-`, `>&-`, `2>&-`), the
// program runs as if each closed one were /dev/null: its own files (the
// terminal, its pipes) never take descriptor 0, 1 or 2, so standard input is
// not the terminal in disguise and a report meant for standard output does
// not land in one of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

struct ClosedCase {
  const char* name;
  const char* closed;     // the redirections that close descriptors
  const char* null_form;  // the same descriptors on /dev/null
  bool fatal;             // the first miss cannot be logged: the fatal report
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }

struct Outcome {
  ExitStatus status;
  std::string screen;
  std::string log;
};

// One run of WriteThreeEntries' list under `sh -c 'exec "$0" <redirections>'`,
// no key sent.
Outcome RunWith(const ClosedCase& c, const char* redirections) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  if (c.fatal) dir.AddDir("DATWATCH.ERR");
  RunOptions options = OptionsIn(dir);
  options.args = {"-c", std::string("exec \"$0\" ") + redirections, options.binary};
  options.binary = "/bin/sh";
  PtyRun run(options);
  Outcome outcome;
  if (!run.Start()) {
    ADD_FAILURE() << run.error();
    return outcome;
  }
  outcome.status = run.WaitExit();
  outcome.screen = run.ScreenText();
  // The plain line after a fatal report names the directory of the run,
  // which each run has its own of.
  const std::string where = " in " + std::filesystem::canonical(dir.path()).string() + ":";
  if (const size_t at = outcome.screen.find(where); at != std::string::npos) {
    outcome.screen.replace(at, where.size(), " in <the fixture dir>:");
  }
  outcome.log = c.fatal ? "" : dir.ReadFile("DATWATCH.ERR");
  return outcome;
}

class ClosedDescriptorsTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptorsTest, RunsAsWithDevNull) {
  const ClosedCase& c = GetParam();
  const Outcome with_null = RunWith(c, c.null_form);
  ASSERT_FALSE(with_null.status.timed_out) << with_null.screen;
  const Outcome closed = RunWith(c, c.closed);
  EXPECT_EQ(closed.status, with_null.status) << closed.screen;
  EXPECT_EQ(closed.screen, with_null.screen);
  EXPECT_EQ(closed.log, with_null.log);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ClosedDescriptorsTest,
    ::testing::Values(
        // Read at the first miss, standard input has no byte: the run ends.
        ClosedCase{"Input", "<&-", "</dev/null", false},
        // The fatal report goes to standard output, not onto the screen.
        ClosedCase{"Output", ">&-", ">/dev/null", true},
        ClosedCase{"All", "<&- >&- 2>&-", "</dev/null >/dev/null 2>/dev/null", false},
        ClosedCase{"AllAtAFatalReport", "<&- >&- 2>&-", "</dev/null >/dev/null 2>/dev/null",
                   true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
