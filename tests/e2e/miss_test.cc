// Misses end to end: the real binary in a pseudo-terminal (or with no
// terminal at all), directories without their PCBOARD.DAT, the screen while
// the miss handler waits, the error log on disk, the key wait with keys
// typed ahead, key sequences and redirected standard input, and several runs
// appending to one log at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

// One line of DATWATCH.LOC; a found entry gets its PCBOARD.DAT on disk.
struct Entry {
  std::string line;  // e.g. "NODE1\\"
  bool found;
};

// Writes the list (CR LF line ends) and the files of the found entries. An
// entry "NAME\\" maps to the directory NAME.
void WriteFixture(FixtureDir& dir, const std::vector<Entry>& entries) {
  std::string list;
  for (const Entry& e : entries) {
    list += e.line + "\r\n";
    if (e.found) {
      std::string relative = e.line;
      for (char& c : relative) {
        if (c == '\\') c = '/';
      }
      dir.AddFile(relative + "PCBOARD.DAT", "");
    }
  }
  dir.AddFile("DATWATCH.LOC", list);
}

// What the log holds after the misses of these entries (1-based indices).
std::string LogOf(const std::vector<Entry>& entries, const std::vector<int>& indices) {
  std::string log;
  for (int i : indices) log += LogLine(entries[static_cast<size_t>(i - 1)].line, i);
  return log;
}

// The text of `length` cells from (row, col).
std::string TextAt(const PtyRun& run, int row, int col, int length) {
  std::string out;
  for (int c = col; c < col + length; ++c) out += Utf8(run.CellAt(row, c).ch);
  return out;
}

// Every cell of the text stands at (row, col) in the PC attribute.
void ExpectTextAt(const PtyRun& run, int row, int col, std::string_view text, int attribute) {
  EXPECT_EQ(TextAt(run, row, col, static_cast<int>(text.size())), text)
      << "row " << row << " col " << col << "\n" << run.ScreenText();
  for (int i = 0; i < static_cast<int>(text.size()); ++i) {
    const Cell cell = run.CellAt(row, col + i);
    if (text[static_cast<size_t>(i)] != ' ') {
      EXPECT_EQ(cell.fg, attribute & 0x0F) << "row " << row << " col " << col + i;
    }
    EXPECT_EQ(cell.bg, (attribute >> 4) & 0x0F) << "row " << row << " col " << col + i;
  }
}

void ExpectBlankAt(const PtyRun& run, int row, int col, int length) {
  ExpectTextAt(run, row, col, std::string(static_cast<size_t>(length), ' '), 0);
}

// The screen while the miss handler waits for entry `entry`'s key.
void ExpectMissWaitScreen(const PtyRun& run, const std::string& entry) {
  ExpectTextAt(run, 15, 62, kNotFound, 11);
  ExpectBlankAt(run, 15, 10, 7);  // " FOUND " blanked
  ExpectTextAt(run, 21, 16, kMissPrompt, 15);
  ExpectTextAt(run, 9, Centre(CheckPath(entry)), CheckPath(entry), 15);
  EXPECT_EQ(TextAt(run, 21, 10, static_cast<int>(kErrorSummary.size())).find("View"),
            std::string::npos)
      << "the error summary already shows";
}

// ---------------------------------------------------------------------------

const std::vector<Entry> kMiddleMiss = {
    {"NODE1\\", true}, {"GONE22\\", false}, {"NODE333\\", true}};

TEST(MissTest, MissInTheMiddleWaitsWithTheLineOnDiskThenRunsToTheEnd) {
  FixtureDir dir;
  WriteFixture(dir, kMiddleMiss);
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  const termios fresh = FreshPtyModes();

  ASSERT_TRUE(run.WaitForText(21, 16, kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  ExpectMissWaitScreen(run, "GONE22\\");
  // The log is closed before the wait: its line is complete on disk now.
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE22\\", 2));
  EXPECT_FALSE(run.CursorVisible());
  const int master = FindPtyMaster();
  ASSERT_GE(master, 0);
  termios waiting{};
  ASSERT_EQ(tcgetattr(master, &waiting), 0);
  EXPECT_EQ(waiting.c_lflag & ICANON, 0u) << "a key must be taken without Enter";

  run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  ExpectTextAt(run, 21, 10, kErrorSummary, 15);
  ExpectBlankAt(run, 21, 5, 5);   // the 70 blanks of the end, either side
  ExpectBlankAt(run, 21, 69, 6);
  ExpectTextAt(run, 15, 10, kFound, 11);  // entry 3 found
  ExpectBlankAt(run, 15, 62, 11);         // " NOT FOUND " blanked after the key
  ExpectTextAt(run, 9, Centre(CheckPath("NODE333\\")), CheckPath("NODE333\\"), 15);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE22\\", 2));
  EXPECT_TRUE(run.CursorVisible());
  EXPECT_EQ(run.CursorRow(), 24);
  EXPECT_EQ(run.CursorCol(), 1);
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  ExpectModesEqual(after, fresh);
}

TEST(MissTest, LogLinesAreAppendedAfterWhatEarlierRunsWrote) {
  FixtureDir dir;
  WriteFixture(dir, kMiddleMiss);
  const std::string earlier = "a line of an earlier run\r\n";
  dir.AddFile("DATWATCH.ERR", earlier);
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, 16, kMissPrompt)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), earlier + LogLine("GONE22\\", 2));
  run.Send(" ");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
}

const std::vector<Entry> kTwoMisses = {
    {"GONE1\\", false}, {"GONE2\\", false}, {"NODE3\\", true}};

// DATWATCH.ERR as a symbolic link to a file that is not there yet: the
// miss makes the link's target, as a shell's >> does, and every later miss
// appends to it; the link stays a link.
struct LogLinkCase {
  const char* name;
  const char* target;      // of the link DATWATCH.ERR
  const char* directory;   // made in the fixture first; empty for none
  const char* chained;     // non-empty: the target is a link to this in turn
  const char* log;         // where the lines land, relative to the fixture
};

void PrintTo(const LogLinkCase& c, std::ostream* out) { *out << c.name; }

class LogLinkTest : public ::testing::TestWithParam<LogLinkCase> {};

TEST_P(LogLinkTest, MissesAreLoggedInTheFileTheLinkNames) {
  const LogLinkCase& c = GetParam();
  FixtureDir dir;
  WriteFixture(dir, kTwoMisses);
  if (c.directory[0] != '\0') dir.AddDir(c.directory);
  ASSERT_EQ(symlink(c.target, dir.PathOf("DATWATCH.ERR").c_str()), 0);
  if (c.chained[0] != '\0') {
    ASSERT_EQ(symlink(c.chained, dir.PathOf(c.target).c_str()), 0);
  }
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();

  ASSERT_TRUE(run.WaitForText(21, 16, kMissPrompt)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile(c.log), LogOf(kTwoMisses, {1}));
  run.Send("a");
  // The second miss appends its line to the file the first one made.
  ASSERT_TRUE(run.WaitUntil([&] { return dir.ReadFile(c.log) == LogOf(kTwoMisses, {1, 2}); }))
      << dir.ReadFile(c.log) << run.ScreenText();
  run.Send("b");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile(c.log), LogOf(kTwoMisses, {1, 2}));
  ExpectTextAt(run, 21, 10, kErrorSummary, 15);
  struct stat st {};
  ASSERT_EQ(lstat(dir.PathOf("DATWATCH.ERR").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Links, LogLinkTest,
    ::testing::Values(LogLinkCase{"ToAFileBeside", "checks.log", "", "", "checks.log"},
                      LogLinkCase{"IntoADirectory", "logs/datwatch.err", "logs", "",
                                  "logs/datwatch.err"},
                      // A link to a link to nothing: the last target is made.
                      LogLinkCase{"ToALinkToNothing", "second.lnk", "", "final.log",
                                  "final.log"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MissTest, KeysTypedAheadAcknowledgeLaterMisses) {
  FixtureDir dir;
  WriteFixture(dir, kTwoMisses);
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  run.Send("ab");  // before the first miss shows; nothing is sent later

  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOf(kTwoMisses, {1, 2}));
  ExpectTextAt(run, 21, 10, kErrorSummary, 15);
  ExpectTextAt(run, 15, 10, kFound, 11);
}

TEST(MissTest, KeysTypedWhileAnotherProcessHoldsTheLogAreKept) {
  FixtureDir dir;
  WriteFixture(dir, kTwoMisses);
  dir.AddFile("DATWATCH.ERR", "");
  const int held = open(dir.PathOf("DATWATCH.ERR").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  // The first miss shows, and its line waits for the lock.
  ASSERT_TRUE(run.WaitForText(15, 62, kNotFound)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), "");
  run.Send("ab");  // typed before either prompt shows
  ASSERT_EQ(flock(held, LOCK_UN), 0);
  close(held);

  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOf(kTwoMisses, {1, 2}));
  ExpectTextAt(run, 21, 10, kErrorSummary, 15);
}

// Keys made of several bytes count as one key each.
struct KeyCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class KeySequenceTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeySequenceTest, OneKeyAcknowledgesExactlyOneMiss) {
  FixtureDir dir;
  WriteFixture(dir, kTwoMisses);
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, 16, kMissPrompt)) << run.ScreenText();
  ASSERT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOf(kTwoMisses, {1}));

  run.Send(GetParam().bytes);
  // The second miss is logged before its wait ...
  ASSERT_TRUE(run.WaitUntil([&] {
    return dir.ReadFile("DATWATCH.ERR") == LogOf(kTwoMisses, {1, 2});
  })) << dir.ReadFile("DATWATCH.ERR");
  ASSERT_TRUE(run.WaitForText(9, Centre(CheckPath("GONE2\\")), CheckPath("GONE2\\")));
  // ... and the program still waits there: the rest of the key was not
  // taken as further keys.
  GiveTheProgramTime(run);
  ExpectMissWaitScreen(run, "GONE2\\");

  run.Send("z");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  ExpectTextAt(run, 21, 10, kErrorSummary, 15);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOf(kTwoMisses, {1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeySequenceTest,
    ::testing::Values(KeyCase{"CursorUp", "\x1b[A"},            // CSI
                      KeyCase{"F1", "\x1bOP"},                  // SS3
                      KeyCase{"F5", "\x1b[15~"},                // CSI with digits
                      KeyCase{"AltX", "\x1bx"},                 // Alt+key
                      KeyCase{"LoneEscape", "\x1b"},            // after its timeout
                      KeyCase{"EAcute", "\xc3\xa9"},            // two-byte UTF-8
                      KeyCase{"Euro", "\xe2\x82\xac"}),         // three-byte UTF-8
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Standard input redirected: one byte per miss; none left ends the run at
// that wait.
const std::vector<Entry> kFiveMisses = {{"GONE1\\", false}, {"GONE2\\", false},
                                        {"GONE3\\", false}, {"GONE4\\", false},
                                        {"GONE5\\", false}, {"NODE6\\", true}};

TEST(MissTest, StdinFromDevNullEndsTheRunAtTheFirstWait) {
  const std::vector<Entry> entries = {{"GONE1\\", false}, {"NODE2\\", true}, {"GONE3\\", false}};
  FixtureDir dir;
  WriteFixture(dir, entries);
  RunOptions options = OptionsIn(dir);
  options.stdin_path = "/dev/null";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOf(entries, {1}));
  // Entry 2 was never checked: row 9 still shows the missing path.
  ExpectMissWaitScreen(run, "GONE1\\");
  EXPECT_TRUE(run.CursorVisible());
}

TEST(MissTest, StdinFromAThreeByteFileAcknowledgesThreeMisses) {
  FixtureDir dir;
  WriteFixture(dir, kFiveMisses);
  dir.AddFile("keys.txt", "abc");
  RunOptions options = OptionsIn(dir);
  options.stdin_path = dir.PathOf("keys.txt");
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  // The fourth miss is logged, then its wait finds no byte; entries 5 and 6
  // are not checked.
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOf(kFiveMisses, {1, 2, 3, 4}));
  ExpectMissWaitScreen(run, "GONE4\\");
  EXPECT_TRUE(run.CursorVisible());
}

TEST(MissTest, LastEntryMissingEndsWithTheSummaryOverThePrompt) {
  const std::vector<Entry> entries = {{"NODE1\\", true}, {"GONE2\\", false}};
  FixtureDir dir;
  WriteFixture(dir, entries);
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, 16, kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  ExpectMissWaitScreen(run, "GONE2\\");

  run.Send("\r");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  // Row 21 holds the summary and nothing of the prompt.
  const std::string frame_v = Utf8(U'\u2551');
  EXPECT_EQ(run.RowText(21), frame_v + std::string(8, ' ') + std::string(kErrorSummary) +
                                 std::string(11, ' ') + frame_v);
  ExpectTextAt(run, 21, 10, kErrorSummary, 15);
  ExpectTextAt(run, 15, 62, kNotFound, 11);
  ExpectBlankAt(run, 15, 10, 7);
  EXPECT_TRUE(run.CursorVisible());
  EXPECT_EQ(run.CursorRow(), 24);
  EXPECT_EQ(run.CursorCol(), 1);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOf(entries, {2}));
}

TEST(MissTest, CtrlCAtTheWaitRestoresTheTerminalAndKeepsTheLog) {
  FixtureDir dir;
  WriteFixture(dir, kTwoMisses);
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  const termios fresh = FreshPtyModes();
  ASSERT_TRUE(run.WaitForText(21, 16, kMissPrompt)) << run.ScreenText();
  run.Send("x");
  ASSERT_TRUE(run.WaitUntil([&] {
    return dir.ReadFile("DATWATCH.ERR") == LogOf(kTwoMisses, {1, 2});
  })) << dir.ReadFile("DATWATCH.ERR");
  ASSERT_TRUE(run.WaitForText(9, Centre(CheckPath("GONE2\\")), CheckPath("GONE2\\")));

  run.Send("\x03");
  const ExitStatus status = run.WaitExit();
  EXPECT_TRUE(status.signal == SIGINT || status.exited) << status;
  EXPECT_FALSE(status.timed_out);
  EXPECT_TRUE(run.CursorVisible());
  const int master = FindPtyMaster();
  ASSERT_GE(master, 0);
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  ExpectModesEqual(after, fresh);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOf(kTwoMisses, {1, 2}));
  // Entry 3 was not checked.
  EXPECT_EQ(TextAt(run, 15, 10, 7), std::string(7, ' '));
}

// Several runs at once in one directory, without a terminal: each appends
// its lines under its own lock, so no line is torn, lost or overwritten.
TEST(MissTest, RunsRacingOnOneLogKeepEveryLineWhole) {
  constexpr int kRuns = 4;
  constexpr int kEntries = 40;
  FixtureDir dir;
  std::vector<Entry> entries;
  for (int i = 1; i <= kEntries; ++i) {
    entries.push_back({"RACE" + std::to_string(i) + "\\LONGER\\NAME\\", i % 10 == 0});
  }
  WriteFixture(dir, entries);
  dir.AddFile("keys.txt", std::string(kEntries, 'k'));

  ASSERT_NO_FATAL_FAILURE(RunAtOnceWithoutTerminal(dir, kRuns, "keys.txt"));

  std::map<std::string, int> expected;
  size_t expected_size = 0;
  for (int i = 1; i <= kEntries; ++i) {
    if (entries[static_cast<size_t>(i - 1)].found) continue;
    const std::string line = LogLine(entries[static_cast<size_t>(i - 1)].line, i);
    expected[line] = 0;
    expected_size += line.size() * kRuns;
  }
  const std::string log = dir.ReadFile("DATWATCH.ERR");
  EXPECT_EQ(log.size(), expected_size);
  ASSERT_NO_FATAL_FAILURE(CountLogLines(log, 0, expected));
  for (const auto& [line, count] : expected) EXPECT_EQ(count, kRuns) << line;
}

}  // namespace
}  // namespace dwtest
