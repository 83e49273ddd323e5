// The fatal error report end to end: failures while the list is loaded and
// while a miss is logged, the report line written over the frame from row 2
// on, the key prompt on the console, and the report on a redirected
// standard output.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

using namespace std::chrono_literals;

// Waits for the report's key prompt at column 1 of `row`, then gives the
// program the time to end if it does not wait for the key.
void WaitAtReportPrompt(PtyRun& run, int row) {
  ASSERT_TRUE(run.WaitForText(row, 1, kKeyPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
}

// ---------------------------------------------------------------------------
// Failures while the list is loaded, on the console.

// The plain line of a failed call on a file of the fixture dir.
using LineOf = std::function<std::string(const FixtureDir&)>;
LineOf CallLine(std::string_view file, std::string cause) {
  return [file, cause](const FixtureDir& d) { return PlainLine(file, d.path(), cause); };
}
LineOf FixedLine(std::string line) {
  return [line](const FixtureDir&) { return line; };
}

struct ListCase {
  const char* name;
  std::function<void(FixtureDir&)> setup;
  std::string message;
  // The plain line below the frame at the end.
  LineOf line;
  bool as_nobody = false;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class ListFailureTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListFailureTest, ReportOverTheTitleBoxThenPromptAndKey) {
  const ListCase& c = GetParam();
  FixtureDir dir;
  c.setup(dir);
  RunOptions options = OptionsIn(dir);
  if (c.as_nobody) {
    ASSERT_NO_FATAL_FAILURE(RunAsNobody(dir, options));
  }
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  // The report line starts at row 2, column 1; the prompt stands two line
  // breaks after its end, at column 1.
  const int length = ReportLength(c.message);
  const int prompt_row = ReportPromptRow(c.message);
  ASSERT_NO_FATAL_FAILURE(WaitAtReportPrompt(run, prompt_row));

  const std::string report = CellsFrom(run, 2, 1, length);
  EXPECT_TRUE(std::regex_match(report, ReportPattern(c.message))) << report;
  // Only the title box was drawn; the rest of the picture is as it was.
  Picture expected = TitleOnlyPicture();
  UncheckRun(expected, 2, 1, length);
  UncheckRun(expected, prompt_row, 1, static_cast<int>(kKeyPrompt.size()));
  const auto mismatches = ComparePicture(run, expected);
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_FALSE(run.CursorVisible());
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));

  EXPECT_EQ(RowBelowFrame(run), "") << "no plain line before the end";

  run.Send("q");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  EXPECT_TRUE(run.CursorVisible());
  // The plain line stands below the frame, not at the prompt, and the
  // cursor after it.
  EXPECT_EQ(RowBelowFrame(run), c.line(dir)) << run.ScreenText();
  EXPECT_EQ(run.CursorRow(), 25);
  EXPECT_EQ(run.CursorCol(), 1);
  EXPECT_EQ(run.ScrolledLines(), 0) << "the title box stays in view";
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

std::string Lines(int count) {
  std::string list;
  for (int i = 1; i <= count; ++i) list += "NODE" + std::to_string(i) + "\\\r\n";
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListFailureTest,
    ::testing::Values(
        // 77 characters: row 2, columns 1-77; the prompt on row 4.
        ListCase{"Missing", [](FixtureDir&) {}, "File not found",
                 CallLine("DATWATCH.LOC", "No such file or directory")},
        // 85 characters: all of row 2 and row 3, columns 1-5; prompt row 5.
        ListCase{"Empty", [](FixtureDir& d) { d.AddFile("DATWATCH.LOC", ""); },
                 "Input past end of file", FixedLine("datwatch: DATWATCH.LOC is empty")},
        ListCase{"CtrlZFirst", [](FixtureDir& d) { d.AddFile("DATWATCH.LOC", "\x1aNODE1\\\r\n"); },
                 "Input past end of file", FixedLine("datwatch: DATWATCH.LOC is empty")},
        // A directory is refused as DOS refuses it.
        ListCase{"Directory", [](FixtureDir& d) { d.AddDir("DATWATCH.LOC"); },
                 "Path/File access error", CallLine("DATWATCH.LOC", "Permission denied")},
        ListCase{"Unreadable",
                 [](FixtureDir& d) {
                   d.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
                   chmod(d.PathOf("DATWATCH.LOC").c_str(), 0);
                 },
                 "Path/File access error", CallLine("DATWATCH.LOC", "Permission denied"),
                 true},
        ListCase{"LineOver32767Bytes",
                 [](FixtureDir& d) {
                   d.AddFile("DATWATCH.LOC", "NODE1\\\r\n" + std::string(32768, 'A') + "\r\n");
                 },
                 "Illegal function call",
                 FixedLine("datwatch: line 2 of DATWATCH.LOC is longer than 32767 bytes")},
        ListCase{"TwoHundredLines", [](FixtureDir& d) { d.AddFile("DATWATCH.LOC", Lines(200)); },
                 "Subscript out of range",
                 FixedLine("datwatch: DATWATCH.LOC has more than 199 lines")},
        // NULs are dropped but count towards the line's length: a device
        // that gives nothing else does not load for ever.
        ListCase{"LinkToDevZero",
                 [](FixtureDir& d) {
                   ASSERT_EQ(symlink("/dev/zero", d.PathOf("DATWATCH.LOC").c_str()), 0);
                 },
                 "Illegal function call",
                 FixedLine("datwatch: line 1 of DATWATCH.LOC is longer than 32767 bytes")},
        ListCase{"LineOver32767BytesWithNuls",
                 [](FixtureDir& d) {
                   d.AddFile("DATWATCH.LOC", std::string(32767, '\0') + "NODE1\\\r\n");
                 },
                 "Illegal function call",
                 FixedLine("datwatch: line 1 of DATWATCH.LOC is longer than 32767 bytes")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The longest list that loads does not fail: the run goes on to the frame
// and the checks.
TEST(FatalTest, ListOf199LinesLoads) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", Lines(199));
  RunOptions options = OptionsIn(dir);
  options.stdin_path = "/dev/null";  // the first miss ends the run
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"),
            "Could Not Open NODE1\\PCBOARD.DAT - Line # 1 Of your DATWATCH.LOC file\r\n");
  EXPECT_EQ(run.ScreenText().find(" in line No line number"), std::string::npos)
      << run.ScreenText();
}

// A line of 32767 bytes loads, but its log line cannot be built: the miss
// ends with "Illegal function call" after the frame was drawn and
// " NOT FOUND " shown.
TEST(FatalTest, LineOf32767BytesLoadsButItsLogLineFails) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", std::string(32767, 'A') + "\r\n");
  RunOptions options = OptionsIn(dir);
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  // 84 characters: the prompt on row 5.
  ASSERT_NO_FATAL_FAILURE(WaitAtReportPrompt(run, 5));
  EXPECT_TRUE(std::regex_match(CellsFrom(run, 2, 1, 84), ReportPattern("Illegal function call")))
      << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 15, 62, 11), kNotFound) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 19, 34, 12), "[ Displays ]") << "the frame was drawn";
  EXPECT_EQ(run.RowText(21).find("An Error Was Found"), std::string::npos) << run.ScreenText();
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), "");
  // Its log line "Could Not Open <entry>PCBOARD.DAT - Line # 1 Of your
  // DATWATCH.LOC file" leaves an entry 32767 - 63 bytes.
  EXPECT_EQ(RowBelowFrame(run),
            "datwatch: line 1 of DATWATCH.LOC is too long to log: 32704 bytes at most");
}

// The memory runs out while the list is loaded (the largest list there is,
// 199 lines of 32000 bytes, against a heap of 4 MiB): "Out of string space",
// and the plain line says so in the host's words.
TEST(FatalTest, MemoryRunningOutWhileTheListLoadsIsToldInTheHostsWords) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build keeps its own heap, beyond this limit";
#endif
  FixtureDir dir;
  std::string list;
  for (int i = 0; i < 199; ++i) list += std::string(32000, 'A') + "\r\n";
  dir.AddFile("DATWATCH.LOC", list);
  RunOptions options = OptionsIn(dir);
  options.data_limit = 4u << 20;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_NO_FATAL_FAILURE(WaitAtReportPrompt(run, ReportPromptRow("Out of string space")));
  EXPECT_TRUE(std::regex_match(CellsFrom(run, 2, 1, ReportLength("Out of string space")),
                               ReportPattern("Out of string space")))
      << run.ScreenText();
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  EXPECT_EQ(RowBelowFrame(run), "datwatch: DATWATCH.LOC: Cannot allocate memory")
      << run.ScreenText();
}

// ---------------------------------------------------------------------------
// Redirections: no prompt and no wait.

struct RedirectCase {
  const char* name;
  bool stdin_redirected;
  bool stdout_redirected;
  bool stderr_redirected = false;
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class RedirectedReportTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectedReportTest, ReportWithoutPromptOrWait) {
  const RedirectCase& c = GetParam();
  FixtureDir dir;  // no DATWATCH.LOC
  dir.AddFile("keys.txt", "xyz");
  RunOptions options = OptionsIn(dir);
  if (c.stdin_redirected) options.stdin_path = dir.PathOf("keys.txt");
  if (c.stdout_redirected) options.stdout_path = dir.PathOf("stdout.txt");
  if (c.stderr_redirected) options.stderr_path = dir.PathOf("stderr.txt");
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  // Nothing is sent: the program must end by itself.
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  const std::string screen = run.ScreenText();
  EXPECT_EQ(screen.find("Hit any key"), std::string::npos) << screen;
  EXPECT_TRUE(run.CursorVisible());
  // The plain line goes to standard error only where that is a terminal
  // (not to a file: cron's mail, a log of the run).
  if (c.stderr_redirected) {
    EXPECT_EQ(RowBelowFrame(run), "") << screen;
    EXPECT_EQ(dir.ReadFile("stderr.txt"), "");
  } else {
    EXPECT_EQ(RowBelowFrame(run), PlainLine("DATWATCH.LOC", dir.path(), "No such file or directory"))
        << screen;
  }
  if (c.stdout_redirected) {
    const std::string out = dir.ReadFile("stdout.txt");
    EXPECT_TRUE(std::regex_match(out, std::regex("\r\n" + ReportRegex("File not found") + "\r\n")))
        << "stdout: '" << out << "'";
    EXPECT_EQ(out.size(), 2u + 77u + 2u);
    EXPECT_EQ(screen.find("File not found"), std::string::npos) << screen;
    // The screen keeps the title box alone (and the plain line, looked at
    // above, below it).
    Picture expected = TitleOnlyPicture();
    UncheckRun(expected, 24, 1, 80);
    const auto mismatches = ComparePicture(run, expected);
    EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  } else {
    const std::string report = CellsFrom(run, 2, 1, 77);
    EXPECT_TRUE(std::regex_match(report, ReportPattern("File not found"))) << screen;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Redirections, RedirectedReportTest,
    ::testing::Values(RedirectCase{"StdoutToFile", false, true},
                      RedirectCase{"StdinFromFile", true, false},
                      RedirectCase{"Both", true, true},
                      RedirectCase{"StdinFromFileStderrToFile", true, false, true},
                      RedirectCase{"AllThree", true, true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FatalTest, StdinFromDevNullShowsTheReportWithoutWaiting) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "");
  RunOptions options = OptionsIn(dir);
  options.stdin_path = "/dev/null";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  const std::string report = CellsFrom(run, 2, 1, 85);
  EXPECT_TRUE(std::regex_match(report, ReportPattern("Input past end of file"))) << report;
  EXPECT_EQ(run.ScreenText().find("Hit any key"), std::string::npos) << run.ScreenText();
  EXPECT_EQ(RowBelowFrame(run), "datwatch: DATWATCH.LOC is empty");
}

// ---------------------------------------------------------------------------
// Failures while the first miss is logged.

struct LogCase {
  const char* name;
  // Prepares DATWATCH.ERR in the fixture.
  std::function<void(FixtureDir&)> setup;
  bool as_nobody;
  // The host's text for the refused open.
  std::string cause = "Permission denied";
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

class LogFailureTest : public ::testing::TestWithParam<LogCase> {};

constexpr std::string_view kEarlierLog = "Could Not Open X\\PCBOARD.DAT - Line # 9 Of your DATWATCH.LOC file\r\n";

TEST_P(LogFailureTest, FirstMissEndsWithTheReportAndLeavesTheLogAlone) {
  const LogCase& c = GetParam();
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  c.setup(dir);
  RunOptions options = OptionsIn(dir);
  if (c.as_nobody) {
    ASSERT_NO_FATAL_FAILURE(RunAsNobody(dir, options));
  }
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  // "Path/File access error": 85 characters, the prompt on row 5.
  ASSERT_NO_FATAL_FAILURE(WaitAtReportPrompt(run, 5));
  ExpectReportScreenAtFirstMiss(run, "Path/File access error");

  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  EXPECT_TRUE(run.CursorVisible());
  EXPECT_EQ(RowBelowFrame(run), PlainLine("DATWATCH.ERR", dir.path(), c.cause))
      << run.ScreenText();
  struct stat st {};
  ASSERT_EQ(stat(dir.PathOf("DATWATCH.ERR").c_str(), &st), 0);
  if (S_ISDIR(st.st_mode)) {
    EXPECT_TRUE(std::filesystem::is_empty(dir.PathOf("DATWATCH.ERR")));
  } else {
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), kEarlierLog);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, LogFailureTest,
    ::testing::Values(
        // Root ignores file modes, so these run as user 65534.
        LogCase{"ReadOnly",
                [](FixtureDir& d) {
                  d.AddFile("DATWATCH.ERR", kEarlierLog);
                  chmod(d.PathOf("DATWATCH.ERR").c_str(), 0444);
                },
                true},
        LogCase{"WriteOnly",
                [](FixtureDir& d) {
                  d.AddFile("DATWATCH.ERR", kEarlierLog);
                  chmod(d.PathOf("DATWATCH.ERR").c_str(), 0222);
                },
                true},
        LogCase{"Directory", [](FixtureDir& d) { d.AddDir("DATWATCH.ERR"); }, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// DATWATCH.ERR as a symbolic link into a directory that is not there: the
// link's target cannot be made, and the first miss ends with the report.
TEST(FatalTest, LogLinkIntoAMissingDirectoryEndsWithPathNotFound) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  ASSERT_EQ(symlink("no-such-dir/datwatch.err", dir.PathOf("DATWATCH.ERR").c_str()), 0);
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_NO_FATAL_FAILURE(WaitAtReportPrompt(run, ReportPromptRow("Path not found")));
  ExpectReportScreenAtFirstMiss(run, "Path not found");
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  EXPECT_EQ(RowBelowFrame(run), PlainLine("DATWATCH.ERR", dir.path(), "No such file or directory"));
  EXPECT_FALSE(dir.Exists("no-such-dir"));
}

// Standard input that cannot be read at the first miss's key wait (a
// directory): the report after the line was logged, and the plain line names
// standard input.
TEST(FatalTest, StandardInputThatCannotBeReadAtAKeyWait) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  options.stdin_path = dir.path();
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  EXPECT_TRUE(std::regex_match(CellsFrom(run, 2, 1, ReportLength("Path/File access error")),
                               ReportPattern("Path/File access error")))
      << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  EXPECT_EQ(RowBelowFrame(run), "datwatch: standard input: Permission denied") << run.ScreenText();
}

// The read-only case only means something if the program really ran without
// the power to write the file: make sure the credentials took.
TEST(FatalTest, RunAsNobodyReallyDropsTheRightToWrite) {
  FixtureDir dir;
  RunOptions options = OptionsIn(dir);
  ASSERT_NO_FATAL_FAILURE(RunAsNobody(dir, options));
  dir.AddFile("root-only", "");
  chmod(dir.PathOf("root-only").c_str(), 0444);
  options.binary = "/bin/sh";
  options.args = {"-c",
                  "if { echo x >> root-only; } 2>/dev/null; then echo wrote; else echo refused; fi"
                  " > result; id -u >> result"};
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  const ExitStatus status = run.WaitExit();
  ASSERT_NE(status, ExitStatus::Code(125))
      << "cannot switch to user 65534; the read-only log cases cannot be made real";
  EXPECT_EQ(dir.ReadFile("result"), "refused\n65534\n") << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("root-only"), "");
}

// Root is not held back by a file's mode: run as root, the program writes a
// read-only log as any other (the mode stays as it was) and the run goes
// on, where another user's run ends with "Path/File access error".
TEST(FatalTest, RunAsRootAReadOnlyLogIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "GONE1\\\r\n");
  dir.AddFile("DATWATCH.ERR", kEarlierLog);
  ASSERT_EQ(chmod(dir.PathOf("DATWATCH.ERR").c_str(), 0444), 0);
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), std::string(kEarlierLog) + LogLine("GONE1\\", 1));
  struct stat st {};
  ASSERT_EQ(stat(dir.PathOf("DATWATCH.ERR").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Another process holds the log locked past the program's patience: the
// miss ends with "Permission denied". That line is 80 characters, a full
// row, so the console's cursor is on row 3 after it and the prompt, two
// line breaks later, stands on row 5.
TEST(FatalTest, LogLockedByAnotherProcessEndsWithPermissionDenied) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "GONE1\\\r\n");
  dir.AddFile("DATWATCH.ERR", kEarlierLog);
  const int held = open(dir.PathOf("DATWATCH.ERR").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RunOptions options = OptionsIn(dir);
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  ASSERT_TRUE(run.WaitUntil(
      [&] { return run.ScreenText().find(kKeyPrompt) != std::string::npos; }, 60s))
      << run.ScreenText();
  EXPECT_TRUE(std::regex_match(CellsFrom(run, 2, 1, 80), ReportPattern("Permission denied")))
      << run.ScreenText();
  EXPECT_EQ(run.RowText(5).substr(0, kKeyPrompt.size()), kKeyPrompt) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 15, 62, 11), kNotFound);
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
  EXPECT_EQ(RowBelowFrame(run), PlainLine("DATWATCH.ERR", dir.path(), "locked by another program"));
  close(held);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), kEarlierLog);
}

}  // namespace
}  // namespace dwtest
