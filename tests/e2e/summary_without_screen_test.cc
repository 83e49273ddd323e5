// A run that draws no screen (TERM unset, dumb or unknown) tells how it
// ended: when standard error is a terminal, its summary, without the blanks
// around it, is the last line there. A run that has no summary adds nothing
// (redirected input that ran out at a miss) or, after the fatal report, the
// plain line that says why; a run without any terminal (as under cron)
// writes nothing at all.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

struct Terminal {
  const char* name;
  const char* term;    // empty: unset
  const char* reason;  // as the program's notice gives it
};

const Terminal kTerminals[] = {
    {"Unset", "", "TERM is not set"},
    {"Dumb", "dumb", "terminal type 'dumb' cannot address the cursor"},
    {"Unknown", "no-such-terminal-type", "unknown terminal type 'no-such-terminal-type'"},
};

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

struct Ending {
  const char* name;
  std::function<void(FixtureDir&)> setup;
  std::optional<std::string> stdin_file;  // a fixture file; unset: the terminal
  int exit_code;
  std::string summary;  // trimmed; empty: the run has none
  std::string log;      // DATWATCH.ERR afterwards
  // After the fatal report: the host's text for the failed open of the list.
  std::string fatal_cause{};
};

void AllFound(FixtureDir& d) {
  d.AddFile("DATWATCH.LOC", "NODE1\\\r\nNODE2\\\r\n");
  d.AddFile("NODE1/PCBOARD.DAT", "");
  d.AddFile("NODE2/PCBOARD.DAT", "");
}

void LastMissing(FixtureDir& d) {
  d.AddFile("DATWATCH.LOC", "NODE1\\\r\nGONE2\\\r\n");
  d.AddFile("NODE1/PCBOARD.DAT", "");
}

const Ending kEndings[] = {
    {"AllFound", AllFound, std::nullopt, 0, Trimmed(kAllExist), ""},
    // The miss's key wait ends at once on such a terminal.
    {"MissThenFound", [](FixtureDir& d) { WriteThreeEntries(d, ""); }, std::nullopt, 0,
     Trimmed(kErrorSummary), LogLine("GONE2\\", 2)},
    // The summary that the miss handler shows itself.
    {"LastMissing", LastMissing, std::nullopt, 0, Trimmed(kErrorSummary), LogLine("GONE2\\", 2)},
    {"MissAnsweredByRedirectedInput",
     [](FixtureDir& d) {
       WriteThreeEntries(d, "");
       d.AddFile("keys", "x");
     },
     "keys", 0, Trimmed(kErrorSummary), LogLine("GONE2\\", 2)},
    // No summary: the screen keeps the miss prompt.
    {"RedirectedInputRanOut",
     [](FixtureDir& d) {
       WriteThreeEntries(d, "");
       d.AddFile("keys", "");
     },
     "keys", 0, "", LogLine("GONE2\\", 2)},
    // No summary: the run ends with the fatal report (no DATWATCH.LOC).
    {"FatalReport", [](FixtureDir&) {}, std::nullopt, 1, "", "", "No such file or directory"},
};

void PrintTo(const Terminal& t, std::ostream* out) { *out << t.name; }
void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class SummaryOnStandardErrorTest
    : public ::testing::TestWithParam<std::tuple<Terminal, Ending>> {};

// Standard error is the terminal and standard output a file, so that every
// byte that reaches the terminal came through standard error.
TEST_P(SummaryOnStandardErrorTest, SummaryIsTheLastLineOnStandardError) {
  const auto& [terminal, ending] = GetParam();
  FixtureDir dir;
  ending.setup(dir);
  RunOptions options = OptionsIn(dir);
  options.term = terminal.term;
  options.stdout_path = dir.PathOf("stdout.txt");
  if (ending.stdin_file) options.stdin_path = dir.PathOf(*ending.stdin_file);
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(ending.exit_code)) << run.RawOutput();

  // The terminal's output processing turns each line feed into CR LF.
  std::string expected = std::string("datwatch: ") + terminal.reason +
                         "; the checks run without the screen\r\n";
  if (!ending.summary.empty()) expected += ending.summary + "\r\n";
  if (!ending.fatal_cause.empty()) {
    expected += PlainLine("DATWATCH.LOC", dir.path(), ending.fatal_cause) + "\r\n";
  }
  EXPECT_EQ(run.RawOutput(), expected);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), ending.log);
  if (ending.exit_code == 1) {
    EXPECT_NE(dir.ReadFile("stdout.txt").find(kReportTail), std::string::npos)
        << dir.ReadFile("stdout.txt");
  } else {
    EXPECT_EQ(dir.ReadFile("stdout.txt"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SummaryOnStandardErrorTest,
    ::testing::Combine(::testing::ValuesIn(kTerminals), ::testing::ValuesIn(kEndings)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) +
             std::get<1>(param_info.param).name;
    });

// As under cron (StartWithoutTerminal), TERM as given (empty: unset),
// standard output and error to separate files. Returns the raw wait status.
int RunWithoutTerminal(const FixtureDir& dir, const std::string& term,
                       const std::string& stdin_file) {
  const pid_t pid = StartWithoutTerminal(dir.path(), dir.PathOf(stdin_file),
                                         dir.PathOf("stdout.txt"), dir.PathOf("stderr.txt"),
                                         {term.empty() ? "TERM" : "TERM=" + term});
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

struct CronCase {
  const char* name;
  void (*setup)(FixtureDir&);
  std::string log;
};

void PrintTo(const CronCase& c, std::ostream* out) { *out << c.name; }

const CronCase kCronCases[] = {
    {"AllFound", AllFound, ""},
    {"MissThenFound", [](FixtureDir& d) { WriteThreeEntries(d, ""); }, LogLine("GONE2\\", 2)},
    {"LastMissing", LastMissing, LogLine("GONE2\\", 2)},
};

class SummaryWithoutTerminalTest
    : public ::testing::TestWithParam<std::tuple<Terminal, CronCase>> {};

TEST_P(SummaryWithoutTerminalTest, WritesNothing) {
  const auto& [terminal, c] = GetParam();
  FixtureDir dir;
  c.setup(dir);
  dir.AddFile("keys", "xxx");  // a byte for every miss
  const int status = RunWithoutTerminal(dir, terminal.term, "keys");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "raw status " << status;
  EXPECT_EQ(dir.ReadFile("stderr.txt"), "");
  EXPECT_EQ(dir.ReadFile("stdout.txt"), "");
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SummaryWithoutTerminalTest,
    ::testing::Combine(::testing::ValuesIn(kTerminals), ::testing::ValuesIn(kCronCases)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) +
             std::get<1>(param_info.param).name;
    });

}  // namespace
}  // namespace dwtest
