// The fatal report on standard output is written in one piece: one write
// system call for its line breaks and its line, counted by strace, whether
// standard output is a file beside a drawn screen, the terminal that cannot
// be drawn on, or a file under cron.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

struct Setting {
  const char* name;
  const char* term;
  // The shell words that run the traced program ("$@") with its
  // redirections.
  const char* command;
  bool stdout_is_terminal;
};

const Setting kSettings[] = {
    // The screen is drawn on the terminal; the report goes to the file.
    {"ScreenStdoutToFile", "xterm-256color", "\"$@\" >stdout.txt </dev/null", false},
    // Nothing can be drawn; the report reaches the terminal as text.
    {"DumbTerminal", "dumb", "\"$@\"", true},
    // No controlling terminal at all.
    {"NoTerminal", "xterm-256color",
     "setsid --wait \"$@\" >stdout.txt 2>stderr.txt </dev/null", false},
};

struct Failure {
  const char* name;
  std::function<void(FixtureDir&)> setup;
  const char* message;
};

const Failure kFailures[] = {
    // While the list is loaded.
    {"NoList", [](FixtureDir&) {}, "File not found"},
    // While a miss is logged: the log is a directory.
    {"LogIsADirectory",
     [](FixtureDir& d) {
       d.AddFile("DATWATCH.LOC", "GONE1\\\r\n");
       d.AddDir("DATWATCH.ERR");
     },
     "Path/File access error"},
};

void PrintTo(const Setting& s, std::ostream* out) { *out << s.name; }
void PrintTo(const Failure& f, std::ostream* out) { *out << f.name; }

class ReportWritesTest : public ::testing::TestWithParam<std::tuple<Setting, Failure>> {};

TEST_P(ReportWritesTest, ReportIsOneWrite) {
  const auto& [setting, failure] = GetParam();
  FixtureDir dir;
  failure.setup(dir);
  RunOptions options = OptionsIn(dir);
  options.term = setting.term;
  options.binary = "/bin/sh";
  options.args = {"-c",
                  std::string("exec ") + setting.command,
                  "sh", "strace", "-f", "-o", "trace.txt", "-e", "trace=write", "-e",
                  "signal=none", DATWATCH_BINARY};
  AllowPtrace(options);
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();

  const std::regex line(ReportRegex(failure.message));
  if (setting.stdout_is_terminal) {
    std::string cells;
    for (int row = 1; row <= run.rows(); ++row) cells += run.RowText(row);
    EXPECT_TRUE(std::regex_search(cells, line)) << run.ScreenText();
  } else {
    const std::string out = dir.ReadFile("stdout.txt");
    EXPECT_TRUE(std::regex_match(out, std::regex("\r\n" + ReportRegex(failure.message) + "\r\n")))
        << out;
  }

  const std::string trace = dir.ReadFile("trace.txt");
  ASSERT_NE(trace.find("+++ exited with 1 +++"), std::string::npos) << trace;
  std::istringstream lines(trace);
  std::string traced;
  int writes = 0;
  while (std::getline(lines, traced)) {
    if (std::regex_search(traced, std::regex("^[0-9]+ +write\\(1,"))) ++writes;
  }
  EXPECT_EQ(writes, 1) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReportWritesTest,
    ::testing::Combine(::testing::ValuesIn(kSettings), ::testing::ValuesIn(kFailures)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) +
             std::get<1>(param_info.param).name;
    });

}  // namespace
}  // namespace dwtest
