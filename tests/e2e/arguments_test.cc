// Command-line arguments: --help and -h print the usage on standard output,
// --version the version, and any other command line is refused with the
// usage line on standard error and exit status 2. None of them starts the
// check: DATWATCH.LOC is not read, DATWATCH.ERR not written, and the
// controlling terminal is neither opened nor changed.
//
// Each run has a pseudo-terminal as its controlling terminal, standard
// output and standard error redirected to files, and a directory whose list
// has one missing entry, so that a run that went on to the check would draw
// on the terminal, log a miss and create DATWATCH.ERR. It runs under strace,
// which records every file name the program uses and every ioctl it makes.
//
// Then the answers that cannot be written, and values from outside (the
// arguments, TERM, DATWATCH_TIMEOUT) in messages.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

constexpr std::string_view kUsageLine = "usage: datwatch [-h | --help | --version]\n";

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  // Standard output: exact, or (help) its first line and texts it holds.
  std::string out;
  bool out_is_help = false;
  std::string err;
};

void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

std::string Refused(const std::string& what) {
  return "datwatch: " + what + "\n" + std::string(kUsageLine);
}

const ArgumentCase kCases[] = {
    {"Help", {"--help"}, 0, "", true, ""},
    {"ShortHelp", {"-h"}, 0, "", true, ""},
    {"Version", {"--version"}, 0, "datwatch " DATWATCH_VERSION "\n", false, ""},
    {"UnknownLongOption", {"--verbose"}, 2, "", false, Refused("unknown option '--verbose'")},
    {"UnknownShortOption", {"-x"}, 2, "", false, Refused("unknown option '-x'")},
    {"ShortOptionsTogether", {"-hh"}, 2, "", false, Refused("unknown option '-hh'")},
    {"DoubleDash", {"--"}, 2, "", false, Refused("unknown option '--'")},
    {"Operand", {"list.txt"}, 2, "", false, Refused("unexpected argument 'list.txt'")},
    {"LoneDash", {"-"}, 2, "", false, Refused("unexpected argument '-'")},
    {"EmptyArgument", {""}, 2, "", false, Refused("unexpected argument ''")},
    {"HelpWithMore", {"--help", "--version"}, 2, "", false,
     Refused("unexpected argument '--version'")},
    {"VersionWithOperand", {"--version", "NODE1"}, 2, "", false,
     Refused("unexpected argument 'NODE1'")},
    {"OperandThenHelp", {"NODE1", "--help"}, 2, "", false,
     Refused("unexpected argument 'NODE1'")},
};

class ArgumentsTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentsTest, AnsweredWithoutCheckOrTerminal) {
  const ArgumentCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "GONE1\\\r\n");

  RunOptions options = OptionsIn(dir);
  options.stdin_path = "/dev/null";  // a check would log its miss and end
  options.stdout_path = dir.PathOf("stdout.txt");
  options.binary = "/bin/sh";
  options.args = {"-c",
                  "exec strace -f -o trace.txt -e trace=%file,ioctl \"$@\" 2>stderr.txt",
                  "sh", DATWATCH_BINARY};
  options.args.insert(options.args.end(), c.args.begin(), c.args.end());
  AllowPtrace(options);
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  const termios fresh = FreshPtyModes();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(c.exit_code)) << dir.ReadFile("stderr.txt");

  const std::string out = dir.ReadFile("stdout.txt");
  if (c.out_is_help) {
    EXPECT_EQ(out.substr(0, kUsageLine.size()), kUsageLine) << out;
    EXPECT_NE(out.find("-h, --help"), std::string::npos) << out;
    EXPECT_NE(out.find("--version"), std::string::npos) << out;
  } else {
    EXPECT_EQ(out, c.out);
  }
  EXPECT_EQ(dir.ReadFile("stderr.txt"), c.err);

  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
  EXPECT_EQ(run.RawOutput(), "") << "the terminal was written to";
  const int master = FindPtyMaster();
  ASSERT_GE(master, 0);
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  ExpectModesEqual(after, fresh);

  // Neither the list nor the log was looked up, the terminal not opened,
  // no ioctl made (the terminal's modes and size are read that way).
  const std::string trace = dir.ReadFile("trace.txt");
  ASSERT_NE(trace.find("execve("), std::string::npos) << "strace recorded nothing:\n" << trace;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find("DATWATCH"), std::string::npos) << line;
    EXPECT_EQ(line.find("/dev/tty"), std::string::npos) << line;
    EXPECT_EQ(line.find("ioctl("), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentsTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An answer that cannot be written (standard output on a full device) is an
// error: said on standard error, exit status 1.
class UnwritableAnswerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnwritableAnswerTest, IsReportedWithExitStatus1) {
  FixtureDir dir;
  RunOptions options = OptionsIn(dir);
  options.args = {GetParam()};
  options.stdout_path = "/dev/full";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1));
  // Standard error is the terminal.
  EXPECT_EQ(run.RawOutput(),
            "datwatch: cannot write to standard output: No space left on device\r\n");
}

INSTANTIATE_TEST_SUITE_P(Answers, UnwritableAnswerTest,
                         ::testing::Values("--version", "--help", "-h"),
                         [](const auto& param_info) {
                           return std::string(param_info.param) == "-h"
                                      ? std::string("ShortHelp")
                                      : std::string(param_info.param + 2);
                         });

// Values from outside the program (arguments, TERM, DATWATCH_TIMEOUT) that
// a message shows reach the terminal with every byte outside printable
// ASCII written as \xHH: a value holding an escape sequence (here one that
// sets the terminal's title, and an 8-bit CSI) does nothing to it.
struct OutsideValueCase {
  const char* name;
  std::vector<std::string> args;
  std::string term;
  std::vector<std::string> env;
  int exit_code;
  std::string message;  // the first line on the terminal
};

void PrintTo(const OutsideValueCase& c, std::ostream* out) { *out << c.name; }

const std::string kHostile = "x\x1b]2;TITLE\x07\x9b" "1m";
const std::string kQuoted = "x\\x1b]2;TITLE\\x07\\x9b1m";

const OutsideValueCase kOutsideValues[] = {
    {"Operand", {kHostile}, "xterm-256color", {}, 2,
     "datwatch: unexpected argument '" + kQuoted + "'"},
    {"Option", {"-" + kHostile}, "xterm-256color", {}, 2,
     "datwatch: unknown option '-" + kQuoted + "'"},
    {"Term", {}, kHostile, {}, 0,
     "datwatch: unknown terminal type '" + kQuoted + "'; the checks run without the screen"},
    {"Timeout", {}, "xterm-256color", {"DATWATCH_TIMEOUT=" + kHostile}, 2,
     "datwatch: DATWATCH_TIMEOUT must be a whole number of seconds from 1 to 3600, not \"" +
         kQuoted + "\""},
};

class OutsideValueTest : public ::testing::TestWithParam<OutsideValueCase> {};

TEST_P(OutsideValueTest, ReachesTheTerminalQuoted) {
  const OutsideValueCase& c = GetParam();
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  dir.AddFile("GONE2/PCBOARD.DAT", "");  // all found: a run ends by itself
  RunOptions options = OptionsIn(dir);
  options.args = c.args;
  options.term = c.term;
  options.extra_env = c.env;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(c.exit_code)) << run.ScreenText();
  const std::string& raw = run.RawOutput();
  EXPECT_EQ(raw.substr(0, raw.find('\r')), c.message);
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    EXPECT_TRUE((byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n')
        << "byte " << int{byte} << " at " << i << " of the terminal's output";
  }
}

INSTANTIATE_TEST_SUITE_P(Values, OutsideValueTest, ::testing::ValuesIn(kOutsideValues),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
