// DATWATCH.COM end to end in DOSBox: the text screen read back from video
// memory after the run and compared cell by cell with the pictures of the
// terminal tests, the exit code as a batch file sees it, the log's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dos/dosbox_run.h"
#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

// The bundled demo installation laid out in dir.
std::string BytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The names in a directory, sorted.
std::vector<std::string> ListedNames(const FixtureDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Described(const DosRun& run, const std::vector<std::string>& mismatches) {
  std::string text;
  for (size_t i = 0; i < mismatches.size() && i < 40; ++i) text += mismatches[i] + "\n";
  return text + run.ScreenText();
}

// --- The demo: one miss, answered by a key from each source -----------------------

struct DemoCase {
  const char* name;
  DosRunOptions options;
};

void PrintTo(const DemoCase& c, std::ostream* out) { *out << c.name; }

class DemoTest : public ::testing::TestWithParam<DemoCase> {};

TEST_P(DemoTest, MissAnsweredThenTheSummary) {
  FixtureDir dir;
  WriteDemo(dir);
  const DosRun run = RunInDosBox(dir, GetParam().options);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  const auto mismatches = CompareScreen(run, DemoEndPicture());
  EXPECT_TRUE(mismatches.empty()) << Described(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));
  // Left below the boxes at column 1, shown again.
  EXPECT_EQ(run.cursor_row, 22);
  EXPECT_EQ(run.cursor_col, 0);
  EXPECT_FALSE(run.CursorHidden()) << std::hex << run.cursor_shape;
}

DosRunOptions Redirected(std::string keys, std::string machine = "svga_s3") {
  DosRunOptions options;
  options.keys = std::move(keys);
  options.machine = std::move(machine);
  return options;
}

DosRunOptions Fed(int keys) {
  DosRunOptions options;
  options.fed_keys = keys;
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Dos, DemoTest,
    ::testing::Values(
        // One byte of standard input a miss.
        DemoCase{"RedirectedInput", Redirected("x")},
        // The console: the key wait polls the BIOS keyboard.
        DemoCase{"KeyInTheBiosBuffer", Fed(1)},
        // A colour adapter whose memory is written in the retrace only.
        DemoCase{"CgaAdapter", Redirected("x", "cga")},
        // A monochrome adapter: video memory at B000h.
        DemoCase{"MonochromeAdapter", Redirected("x", "hercules")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Redirected input that has no byte left at the miss ends the run there,
// with the miss on the screen and its line in the log.
TEST(DosTest, InputEndedAtTheMissLeavesTheMissPicture) {
  FixtureDir dir;
  WriteDemo(dir);
  const DosRun run = RunInDosBox(dir, Redirected(""));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  const auto mismatches = CompareScreen(run, DemoMissPicture());
  EXPECT_TRUE(mismatches.empty()) << Described(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));
}

// Ctrl-C at the key wait ends the run there as DOS ends a program on a
// break (exit code 0), with the cursor shown again; the miss is on the
// screen and in the log.
TEST(DosTest, CtrlCAtTheKeyWaitEndsTheRun) {
  FixtureDir dir;
  WriteDemo(dir);
  DosRunOptions options = Fed(1);
  options.feed_ctrl_c = true;
  const DosRun run = RunInDosBox(dir, options);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  const auto mismatches = CompareScreen(run, DemoMissPicture());
  EXPECT_TRUE(mismatches.empty()) << Described(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));
  EXPECT_FALSE(run.CursorHidden()) << std::hex << run.cursor_shape;
}

// A list marked as UTF-8: the screen shows its characters in code page
// 437 (\u00C9 as 90h), the log keeps the bytes as written.
TEST(DosTest, Utf8ListIsShownInCodePage437) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "\xEF\xBB\xBF" "CAF\xC3\x89\\\r\n");
  const DosRun run = RunInDosBox(dir, Redirected(""));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  Picture expected(25, 80);
  DrawFrame(expected);
  const std::string shown = "CAF\x90\\PCBOARD.DAT";
  expected.Text(9, Centre(shown), shown, 15);
  expected.Text(15, 10, std::string(kFound.size(), ' '), 7);
  expected.Text(15, 62, kNotFound, 11);
  expected.Text(21, Centre(kMissPrompt), kMissPrompt, 15);
  const auto mismatches = CompareScreen(run, expected);
  EXPECT_TRUE(mismatches.empty()) << Described(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("CAF\xC3\x89\\", 1));
}

// --- Every entry found ---------------------------------------------------------

struct FoundCase {
  const char* name;
  std::vector<std::string> entries;  // directories, each with its PCBOARD.DAT
};

void PrintTo(const FoundCase& c, std::ostream* out) { *out << c.name; }

// count directories INSTALL\NODESDIR\BRANCHES\SECTIONS\N001\ and on:
// check paths of 51 characters, near the longest that DOS opens.
std::vector<std::string> NodeDirectories(int count) {
  std::vector<std::string> entries;
  for (int i = 1; i <= count; ++i) {
    std::string number = std::to_string(i);
    number.insert(0, 3 - number.size(), '0');
    entries.push_back("INSTALL\\NODESDIR\\BRANCHES\\SECTIONS\\N" + number + "\\");
  }
  return entries;
}

class FoundTest : public ::testing::TestWithParam<FoundCase> {};

TEST_P(FoundTest, FrameAndSummaryWithoutLog) {
  FixtureDir dir;
  std::string list;
  std::vector<std::string> paths;
  for (const std::string& entry : GetParam().entries) {
    list += entry + "\r\n";
    paths.push_back(CheckPath(entry));
    std::string folder = entry;
    for (char& c : folder) {
      if (c == '\\') c = '/';
    }
    dir.AddFile(folder + "PCBOARD.DAT", "");
  }
  dir.AddFile("DATWATCH.LOC", list);
  const DosRun run = RunInDosBox(dir, Redirected(""));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  const auto mismatches = CompareScreen(run, AllFoundPicture(paths));
  EXPECT_TRUE(mismatches.empty()) << Described(run, mismatches);
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

INSTANTIATE_TEST_SUITE_P(
    Dos, FoundTest,
    ::testing::Values(
        // Nested, and shrinking so that earlier paths leave their ends.
        FoundCase{"ThreeNodes", {"MAIN\\NODES\\NODE1\\", "BBS\\NODE22\\", "N3\\"}},
        // The most the list holds, in the memory of one segment: 199
        // directories whose names are too long to be kept inside a text.
        FoundCase{"EntriesOf199", NodeDirectories(199)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- The command line -------------------------------------------------------------

struct ArgumentsCase {
  const char* name;
  std::string arguments;
  int exit_code;
  std::string output_begins;  // what standard output begins with
};

void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.name; }

class ArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

// Answered (or refused) before anything is drawn or opened, with the
// texts of DOS and Windows programs: CR LF line ends.
TEST_P(ArgumentsTest, AnsweredBeforeTheCheck) {
  const ArgumentsCase& c = GetParam();
  FixtureDir dir;
  WriteDemo(dir);
  DosRunOptions options = Redirected("x");
  options.command = "D:\\DATWATCH " + c.arguments;
  options.capture_output = true;
  const DosRun run = RunInDosBox(dir, options);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, c.exit_code);
  EXPECT_EQ(run.output.substr(0, c.output_begins.size()), c.output_begins) << run.output;
  if (c.output_begins.empty()) {
    EXPECT_EQ(run.output, "");
  }
  for (size_t i = 0; i < run.output.size(); ++i) {
    if (run.output[i] == '\n') {
      EXPECT_TRUE(i > 0 && run.output[i - 1] == '\r') << i;
    }
  }
  EXPECT_EQ(run.ScreenText().find("[ Program Title ]"), std::string::npos) << run.ScreenText();
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

INSTANTIATE_TEST_SUITE_P(
    Dos, ArgumentsTest,
    ::testing::Values(
        ArgumentsCase{"SlashQuestionMark", "/?", 0, "usage: datwatch [/? | -h | --help | --version]\r\n"},
        ArgumentsCase{"Help", "--help", 0, "usage: datwatch [/? | -h | --help | --version]\r\n"},
        ArgumentsCase{"Version", "--version", 0, "datwatch 1.0.0\r\n"},
        // Refused on standard error (the console), nothing on standard output.
        ArgumentsCase{"Operand", "NODES", 2, ""},
        ArgumentsCase{"UnknownOption", "/X", 2, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The refusal names what it refused.
TEST(DosTest, RefusedArgumentIsNamedOnTheConsole) {
  FixtureDir dir;
  DosRunOptions options = Redirected("");
  options.command = "D:\\DATWATCH /X";
  const DosRun run = RunInDosBox(dir, options);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.ScreenText().find("datwatch: unknown option '/X'"), std::string::npos)
      << run.ScreenText();
}

// --- The fatal report ------------------------------------------------------------

struct FatalCase {
  const char* name;
  std::string list;  // DATWATCH.LOC; none when empty
  bool write_list;
  std::string message;
};

void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

std::string Lines(int count, const std::string& line) {
  std::string list;
  for (int i = 0; i < count; ++i) list += line + "\r\n";
  return list;
}

class FatalTest : public ::testing::TestWithParam<FatalCase> {};

// Input redirected: the report over the title box, no key prompt, exit 1.
TEST_P(FatalTest, ReportOverTheTitleBox) {
  const FatalCase& c = GetParam();
  FixtureDir dir;
  if (c.write_list) dir.AddFile("DATWATCH.LOC", c.list);
  const DosRun run = RunInDosBox(dir, Redirected(""));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 1);
  const int length = ReportLength(c.message);
  const std::string report = run.TextFrom(2, 1, length);
  EXPECT_TRUE(std::regex_match(report, ReportPattern(c.message))) << run.ScreenText();
  Picture expected = TitleOnlyPicture();
  UncheckRun(expected, 2, 1, length);
  const auto mismatches = CompareScreen(run, expected);
  EXPECT_TRUE(mismatches.empty()) << Described(run, mismatches);
  EXPECT_EQ(run.ScreenText().find("Hit any key"), std::string::npos);
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

INSTANTIATE_TEST_SUITE_P(
    Dos, FatalTest,
    ::testing::Values(
        FatalCase{"NoList", "", false, "File not found"},
        FatalCase{"EmptyList", "", true, "Input past end of file"},
        FatalCase{"LinesOf200", Lines(200, "NODE1\\"), true, "Subscript out of range"},
        // 60000 bytes of entries: more than the program's segment holds.
        FatalCase{"ListBeyondMemory", Lines(150, std::string(399, 'N') + "\\"), true,
                  "Out of string space"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Output redirected: the report goes to the file, byte for byte with its
// address, and the screen keeps the title box alone.
TEST(DosTest, ReportToRedirectedOutput) {
  FixtureDir dir;
  DosRunOptions options = Redirected("");
  options.capture_output = true;
  const DosRun run = RunInDosBox(dir, options);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "\r\nFile not found" + std::string(kReportTail) + "1A7C:00B6\r\n");
  const auto mismatches = CompareScreen(run, TitleOnlyPicture());
  EXPECT_TRUE(mismatches.empty()) << Described(run, mismatches);
}

// A log that cannot be opened (a directory of that name): the first miss
// ends with the report over the frame, the later entries unchecked.
TEST(DosTest, LogThatIsADirectoryEndsTheRunAtTheFirstMiss) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  dir.AddDir("DATWATCH.ERR");
  const DosRun run = RunInDosBox(dir, Redirected("xx"));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 1);
  const std::string message = "Path/File access error";
  const std::string report = run.TextFrom(2, 1, ReportLength(message));
  EXPECT_TRUE(std::regex_match(report, ReportPattern(message))) << run.ScreenText();
  EXPECT_EQ(run.TextFrom(15, 62, 11), kNotFound) << run.ScreenText();
  EXPECT_EQ(run.TextFrom(15, 10, 7), std::string(7, ' ')) << run.ScreenText();
  EXPECT_EQ(run.TextFrom(21, 1, 80).find("An Error Was Found"), std::string::npos)
      << run.ScreenText();
  EXPECT_NE(run.TextFrom(9, 1, 80).find("GONE2\\PCBOARD.DAT"), std::string::npos)
      << run.ScreenText();
  EXPECT_TRUE(std::filesystem::is_empty(dir.PathOf("DATWATCH.ERR")));
}

// On the console the report asks for a key after emptying the type-ahead
// buffer; the run ends only once a key typed after that has come.
TEST(DosTest, ReportOnTheConsoleWaitsForAKey) {
  FixtureDir dir;
  // Keys arrive one at a time while the buffer is empty: one may be
  // emptied away before the prompt, another then answers it.
  const DosRun run = RunInDosBox(dir, Fed(3));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 1);
  const std::string report = run.TextFrom(2, 1, ReportLength("File not found"));
  EXPECT_TRUE(std::regex_match(report, ReportPattern("File not found"))) << run.ScreenText();
  const int row = ReportPromptRow("File not found");
  EXPECT_EQ(run.TextFrom(row, 1, static_cast<int>(kKeyPrompt.size())), kKeyPrompt)
      << run.ScreenText();
}

// An entry on a drive that does not answer (a letter nothing is mounted
// on) is a miss like any other: no question of DOS over the frame.
TEST(DosTest, DriveThatIsNotThereIsAMiss) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "Q:\\\r\nNODE1\\\r\n");
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  const DosRun run = RunInDosBox(dir, Redirected("x"));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  Picture expected(25, 80);
  DrawFrame(expected);
  const std::string path = CheckPath("NODE1\\");
  expected.Text(9, Centre(path), path, 15);
  expected.Text(15, 10, kFound, 11);
  expected.Text(15, 62, std::string(kNotFound.size(), ' '), 7);
  expected.Text(21, 5, std::string(70, ' '), 12);
  expected.Text(21, Centre(kErrorSummary), kErrorSummary, 15);
  const auto mismatches = CompareScreen(run, expected);
  EXPECT_TRUE(mismatches.empty()) << Described(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("Q:\\", 1));
}

// A log that ends in a Ctrl-Z (as DOS editors leave it) gets the line in
// its place, found by the seeks from the end of the file.
TEST(DosTest, LogLineReplacesTheCtrlZAtTheLogsEnd) {
  FixtureDir dir;
  WriteDemo(dir);
  const std::string old = LogLine("OLD\\", 1) + LogLine("OLD\\", 2);
  dir.AddFile("DATWATCH.ERR", old + "\x1A");
  const DosRun run = RunInDosBox(dir, Redirected("x"));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), old + LogLine("NODE3\\", 3));
}

// A DOS older than 3.0 (no share modes for the opens) is refused before
// anything is drawn or opened.
TEST(DosTest, DosOlderThanThreeIsRefused) {
  FixtureDir dir;
  WriteDemo(dir);
  DosRunOptions options = Redirected("x");
  options.command = "VER SET 2 11\r\nD:\\DATWATCH";
  options.then = "VER SET 5 0";  // for the tool that saves the screen
  const DosRun run = RunInDosBox(dir, options);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 255);
  EXPECT_NE(run.ScreenText().find("This program needs DOS 3.0 or later."), std::string::npos)
      << run.ScreenText();
  EXPECT_EQ(run.ScreenText().find("[ Program Title ]"), std::string::npos) << run.ScreenText();
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

// The ZIP for DOS: the program as built and its text, both under 8.3
// names; the text is printable ASCII (the same in code page 437) with CR LF
// at the end of every line.
TEST(DosTest, ZipHoldsTheProgramAndItsText) {
  FixtureDir dir;
  const std::string command = "cd " + ShellQuote(dir.path()) + " && cmake -E tar xf " +
                              ShellQuote(DATWATCH_DOS_ZIP);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(dir.ReadFile("DATWATCH.COM"),
            BytesOf(std::string(DATWATCH_DOS_DIR) + "/DATWATCH.COM"));
  const std::string text = dir.ReadFile("DATWATCH.TXT");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "a bare LF at byte " << i;
    } else if (byte == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "a bare CR at byte " << i;
    } else {
      ASSERT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int{byte} << " at " << i;
    }
  }
  EXPECT_EQ(ListedNames(dir), (std::vector<std::string>{"DATWATCH.COM", "DATWATCH.TXT"}));
}

}  // namespace
}  // namespace dwtest
