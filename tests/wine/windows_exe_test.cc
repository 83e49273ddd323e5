// datwatch.exe end to end: the Windows build run under Wine in a fresh
// pseudo-terminal (Wine makes a console of it), its screen read back
// through the same libvterm harness as the POSIX build's, cell by cell.
// Wine paints the cells of attribute 07h in the terminal's default colours,
// which the harness reads as PC colours 7 on 0.
//
// DATWATCH_WINE_ENV runs a command with the tree's Wine settings;
// DATWATCH_EXE is the program; DATWATCH_DEMO_DIR the bundled demo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

RunOptions WineOptions(const FixtureDir& dir) {
  RunOptions options;
  options.binary = DATWATCH_WINE_ENV;
  options.args = {"wine", DATWATCH_EXE};
  options.cwd = dir.path();
  return options;
}

// A Unix path as Wine's drive Z: names it.
std::string WinePath(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// datwatch.exe started by cmd right after the key injector of the Windows
// build (tests/windows/key_injector.cc) has typed a scenario's keys into
// the console: for the program they are keys typed ahead.
RunOptions InjectedKeysOptions(const FixtureDir& dir, const std::string& scenario) {
  RunOptions options = WineOptions(dir);
  const std::filesystem::path injector =
      std::filesystem::path(DATWATCH_EXE).parent_path() / "tests/windows/key_injector.exe";
  options.args = {"wine", "cmd", "/c",
                  WinePath(injector.string()) + " " + scenario + " && " + WinePath(DATWATCH_EXE)};
  return options;
}

// Wine's text for ERROR_FILE_NOT_FOUND.
constexpr char kWineFileNotFound[] = "File not found.";

void CopyDemo(const FixtureDir& dir) {
  std::filesystem::copy(DATWATCH_DEMO_DIR, dir.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

void ExpectPicture(const PtyRun& run, const Picture& picture) {
  const std::vector<std::string> mismatches = ComparePicture(run, picture);
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
}

// The program has put the console back: the cursor shown at column 1 of
// row 24, below the boxes.
void ExpectCursorBelowTheBoxes(const PtyRun& run) {
  EXPECT_TRUE(run.CursorVisible());
  EXPECT_EQ(run.CursorRow(), 24);
  EXPECT_EQ(run.CursorCol(), 1);
}

// The demo's frame at the miss and at the end, cell by cell; row 25 keeps
// what the terminal showed.
TEST(WindowsExeTest, DemoFrameAtTheMissAndAtTheEnd) {
  FixtureDir dir;
  CopyDemo(dir);
  RunOptions options = WineOptions(dir);
  const std::string row25 = "row 25 stays";
  options.prefill = "\x1b[25;1H" + row25 + "\x1b[1;1H";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  ExpectPicture(run, DemoMissPicture());
  EXPECT_EQ(run.RowText(25).substr(0, row25.size()), row25);
  EXPECT_FALSE(run.CursorVisible());
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));

  run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  ExpectPicture(run, DemoEndPicture());
  EXPECT_EQ(run.RowText(25).substr(0, row25.size()), row25);
  ExpectCursorBelowTheBoxes(run);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));
  EXPECT_FALSE(run.AltScreenUsed());
}

// A console smaller than the frame shows what fits, from the top-left cell.
TEST(WindowsExeTest, SmallerConsoleShowsWhatFits) {
  FixtureDir dir;
  CopyDemo(dir);
  RunOptions options = WineOptions(dir);
  options.rows = 20;
  options.cols = 60;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  const std::string path = "NODE3\\PCBOARD.DAT";
  ASSERT_TRUE(run.WaitForText(9, Centre(path), path)) << run.ScreenText();
  GiveTheProgramTime(run);
  ExpectPicture(run, DemoMissPicture());
  run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(run.CursorRow(), 20);  // the last row, below the boxes that fit
  EXPECT_EQ(run.CursorCol(), 1);
}

// Keys typed ahead answer the later misses, one each; the log gets one line
// per miss, appended to what it held.
TEST(WindowsExeTest, KeysTypedAheadAnswerLaterMisses) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "GONE1\\\r\nNODE2\\\r\nGONE3\\\r\n");
  dir.AddFile("NODE2/PCBOARD.DAT", "");
  dir.AddFile("DATWATCH.ERR", "old line\r\n\x1a");
  PtyRun run(WineOptions(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  run.Send("ab");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"),
            "old line\r\n" + LogLine("GONE1\\", 1) + LogLine("GONE3\\", 3));
}

// Keys as a keyboard delivers them count as the characters typed: Alt with
// keypad 0233 is one key (é), a key held down with a repeat count of 3 is
// three, a dead circumflex and e one (ê), a dead circumflex and x two (^,
// x). Typed ahead, they answer that many misses of a list of four; the run
// then waits at the next one.
TEST(WindowsExeTest, KeysCountAsTheCharactersTyped) {
  const std::filesystem::path injector =
      std::filesystem::path(DATWATCH_EXE).parent_path() / "tests/windows/key_injector.exe";
  ASSERT_TRUE(std::filesystem::exists(injector))
      << injector << " is missing: build the Windows build's tests";
  struct Case {
    const char* scenario;
    int keys;
  };
  for (const Case& c : {Case{"alt-numpad-0233", 1}, Case{"held-a-3", 3},
                        Case{"dead-circumflex-e", 1}, Case{"dead-circumflex-x", 2}}) {
    SCOPED_TRACE(c.scenario);
    FixtureDir dir;
    dir.AddFile("DATWATCH.LOC", "GONE1\\\r\nGONE2\\\r\nGONE3\\\r\nGONE4\\\r\n");
    PtyRun run(InjectedKeysOptions(dir, c.scenario));
    ASSERT_TRUE(run.Start()) << run.error();
    const std::string waiting = "GONE" + std::to_string(c.keys + 1) + "\\PCBOARD.DAT";
    ASSERT_TRUE(run.WaitForText(9, Centre(waiting), waiting)) << run.ScreenText();
    ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
    GiveTheProgramTime(run);
    EXPECT_EQ(CellsFrom(run, 9, Centre(waiting), static_cast<int>(waiting.size())), waiting)
        << run.ScreenText();
    std::string log;
    for (int entry = 1; entry <= c.keys + 1; ++entry) {
      log += LogLine("GONE" + std::to_string(entry) + "\\", entry);
    }
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), log);
    run.Send("xxxx");
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  }
}

// A console wider than the frame (conhost's default window is 120 x 30):
// rows 1-24 are cleared across the whole width, so nothing from before the
// run stays right of the boxes; rows 25-30 keep what they showed.
TEST(WindowsExeTest, WideConsoleIsClearedAcrossItsWidth) {
  constexpr int kRows = 30;
  constexpr int kWidth = 120;
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  RunOptions options = WineOptions(dir);
  options.rows = kRows;
  options.cols = kWidth;
  for (int row = 1; row <= kRows; ++row) {
    options.prefill += "\x1b[" + std::to_string(row) + ";1H" + std::string(kWidth, 'x');
  }
  options.prefill += "\x1b[H";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  Picture expected(kRows, kWidth);
  expected.Fill(1, 1, kRows, kWidth, U'x', 7);
  expected.Fill(1, 1, 24, kWidth, U' ', 7);
  const Picture frame = AllFoundPicture({CheckPath("NODE1\\")});
  for (int row = 1; row <= 24; ++row) {
    for (int col = 1; col <= 80; ++col) expected.at(row, col) = frame.at(row, col);
  }
  ExpectPicture(run, expected);
  ExpectCursorBelowTheBoxes(run);
}

// Under a German locale Wine's OEM code page is 850. The locale is made for
// the test alone (Debian package locales) in locales: Wine needs it
// installed to keep UTF-8 names and terminal output.
::testing::AssertionResult WithOemCodePage850(const FixtureDir& dir, const FixtureDir& locales,
                                              RunOptions& options) {
  const std::string make_locale = "localedef -i de_DE -f UTF-8 '" +
                                  locales.PathOf("de_DE.UTF-8") + "' >/dev/null 2>&1";
  if (std::system(make_locale.c_str()) != 0) {
    return ::testing::AssertionFailure() << "localedef failed: " << make_locale;
  }
  options = WineOptions(dir);
  options.locale = "de_DE.UTF-8";
  options.extra_env = {"LOCPATH=" + locales.path()};
  return ::testing::AssertionSuccess();
}

// The screen shows the names in the console's code page, 850 under a
// German locale. A list without the mark holds bytes of that code page:
// 9Bh is ø and 9Dh Ø (437: ¢ and ¥); the entry ø\ opens the directory ø,
// the missing øØ\ is shown as øØ\PCBOARD.DAT. A list with the UTF-8 mark
// shows each character as 850 does: ø (9Bh there, none in 437) and ¥ (BEh
// there, 9Dh in 437, where 850 has Ø). The log keeps the bytes as written.
TEST(WindowsExeTest, ScreenShowsTheOemCodePageOfTheNames) {
  struct Case {
    const char* what;
    std::string list;
    std::string found_dir;  // holds PCBOARD.DAT; empty for none
    std::string missing;    // the entry that waits at its miss
    int line;               // its line in the list
    std::string shown;      // row 9 from the path's first cell, as UTF-8
  };
  const Case cases[] = {
      {"bytes of the code page", "\x9b\\\r\n\x9b\x9d\\\r\n", "\u00f8", "\x9b\x9d\\", 2,
       "\u00f8\u00d8\\PCBOARD.DAT"},
      {"UTF-8 text", "\xEF\xBB\xBF\xC3\xB8\xC2\xA5\\\r\n", "", "\xC3\xB8\xC2\xA5\\", 1,
       "\u00f8\u00a5\\PCBOARD.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureDir dir;
    dir.AddFile("DATWATCH.LOC", c.list);
    if (!c.found_dir.empty()) dir.AddFile(c.found_dir + "/PCBOARD.DAT", "");
    FixtureDir locales;
    RunOptions options;
    ASSERT_TRUE(WithOemCodePage850(dir, locales, options));
    PtyRun run(options);
    ASSERT_TRUE(run.Start()) << run.error();
    ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
    // Two cells for the two characters, then the rest.
    const std::string path = "xx\\PCBOARD.DAT";
    EXPECT_EQ(CellsFrom(run, 9, Centre(path), static_cast<int>(path.size())), c.shown)
        << run.ScreenText();
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(c.missing, c.line));
    run.Send("x");
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  }
}

// Redirected standard input gives one byte per miss; with none left the run
// ends at that miss.
TEST(WindowsExeTest, RedirectedInputAnswersMissesByteByByte) {
  struct Case {
    const char* input;
    const char* row9;  // the check path shown last
    bool summary;
  };
  for (const Case& c : {Case{"", "GONE2\\PCBOARD.DAT", false},
                        Case{"k", "NODE3\\PCBOARD.DAT", true}}) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\"");
    FixtureDir dir;
    WriteThreeEntries(dir, "");
    dir.AddFile("keys", c.input);
    RunOptions options = WineOptions(dir);
    options.stdin_path = dir.PathOf("keys");
    PtyRun run(options);
    ASSERT_TRUE(run.Start()) << run.error();
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
    const std::string path = c.row9;
    EXPECT_EQ(CellsFrom(run, 9, Centre(path), static_cast<int>(path.size())), path)
        << run.ScreenText();
    EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())) ==
                  kErrorSummary,
              c.summary)
        << run.ScreenText();
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
    ExpectCursorBelowTheBoxes(run);
  }
}

// Without a list: the fatal report on the screen with its key wait, exit
// status 1; with standard output redirected, the report goes there and
// nothing waits.
TEST(WindowsExeTest, FatalReportOnTheScreenAndToRedirectedOutput) {
  const std::string message = "File not found";
  {
    FixtureDir dir;
    PtyRun run(WineOptions(dir));
    ASSERT_TRUE(run.Start()) << run.error();
    const int prompt_row = ReportPromptRow(message);
    ASSERT_TRUE(run.WaitForText(prompt_row, 1, kKeyPrompt)) << run.ScreenText();
    EXPECT_TRUE(std::regex_match(CellsFrom(run, 2, 1, ReportLength(message)),
                                 ReportPattern(message)))
        << run.ScreenText();
    EXPECT_TRUE(std::regex_search(run.RowText(2), std::regex("at address 1A7C:00B6")));
    // It waits for the key: a key typed before the wait begins is dropped.
    GiveTheProgramTime(run);
    run.Send("q");
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << run.ScreenText();
    EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
    // Below the boxes, once the console is put back: which file, where, and
    // the system's words for the cause.
    EXPECT_EQ(RowBelowFrame(run),
              "datwatch: DATWATCH.LOC in " + WinePath(dir.path()) + ": " + kWineFileNotFound)
        << run.ScreenText();
    EXPECT_TRUE(run.CursorVisible());
    EXPECT_EQ(run.CursorRow(), 25);
    EXPECT_EQ(run.CursorCol(), 1);
  }
  {
    FixtureDir dir;
    RunOptions options = WineOptions(dir);
    options.stdout_path = dir.PathOf("report.txt");
    PtyRun run(options);
    ASSERT_TRUE(run.Start()) << run.error();
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1));
    EXPECT_EQ(dir.ReadFile("report.txt"),
              "\r\nFile not found in line No line number in module WATCHER  at address "
              "1A7C:00B6\r\n");
  }
}

// The command line as on every host, with what Windows programs do besides:
// --version and --help (also /?) answer on standard output, anything else
// is refused on standard error with status 2; every line ends with CR LF;
// none of them checks anything.
TEST(WindowsExeTest, CommandLineIsAnsweredBeforeTheCheck) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;       // standard output, whole; "help": the help
    std::string terminal;  // a text on the terminal (standard error)
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "datwatch " DATWATCH_VERSION "\r\n", ""},
      {{"-h"}, 0, "help", ""},
      {{"--help"}, 0, "help", ""},
      {{"/?"}, 0, "help", ""},
      {{"node1"}, 2, "", "datwatch: unexpected argument 'node1'"},
      {{"/x"}, 2, "", "datwatch: unknown option '/x'"},
      {{"--version", "-x"}, 2, "", "datwatch: unexpected argument '-x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FixtureDir dir;
    CopyDemo(dir);
    RunOptions options = WineOptions(dir);
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.stdout_path = dir.PathOf("out.txt");
    PtyRun run(options);
    ASSERT_TRUE(run.Start()) << run.error();
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(c.status));
    const std::string out = dir.ReadFile("out.txt");
    if (c.out == "help") {
      EXPECT_EQ(out.rfind("usage: datwatch [/? | -h | --help | --version]\r\n", 0), 0u) << out;
      EXPECT_NE(out.find("  /?, -h, --help"), std::string::npos) << out;
      // Every line ends with CR LF: no LF without its CR.
      for (size_t i = out.find('\n'); i != std::string::npos; i = out.find('\n', i + 1)) {
        EXPECT_TRUE(i > 0 && out[i - 1] == '\r') << "bare LF at " << i << " of " << out;
      }
    } else {
      EXPECT_EQ(out, c.out);
    }
    if (!c.terminal.empty()) {
      EXPECT_NE(run.ScreenText().find(c.terminal), std::string::npos) << run.ScreenText();
    }
    EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
  }
}

// The helper's argument is no option for users: given by anyone but a run
// (here with a request piped in, as a run would send it, to truncate a
// file), it is refused as any unknown option, exit code 2, and no file is
// touched.
TEST(WindowsExeTest, TheShareHelperArgumentIsRefusedFromACaller) {
  for (const char* proof : {"", " 4", " 8", " 0", " x"}) {
    SCOPED_TRACE(std::string("--share-helper") + proof);
    FixtureDir dir;
    CopyDemo(dir);
    dir.AddFile("victim.txt", "kept");
    // CreateFileW(victim, GENERIC_WRITE, share all, TRUNCATE_EXISTING,
    // FILE_ATTRIBUTE_NORMAL): five 32-bit words, the path's length, the path.
    const std::string victim = WinePath(dir.PathOf("victim.txt"));
    std::string request;
    for (const uint32_t word : {0x40000000u, 7u, 5u, 0x80u, static_cast<uint32_t>(victim.size())}) {
      for (int byte = 0; byte < 4; ++byte) {
        request += static_cast<char>((word >> (8 * byte)) & 0xFF);
      }
    }
    for (const char c : victim) request += std::string{c, '\0'};
    dir.AddFile("request.bin", request);
    RunOptions options = WineOptions(dir);
    options.binary = "/bin/sh";
    options.args = {"-c",
                    std::string("cat request.bin | { \"$0\" wine \"$1\" --share-helper") + proof +
                        "; echo $? >rc.txt; } | cat >answers.bin",
                    DATWATCH_WINE_ENV, DATWATCH_EXE};
    PtyRun run(options);
    ASSERT_TRUE(run.Start()) << run.error();
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
    EXPECT_EQ(dir.ReadFile("rc.txt"), "2\n");
    EXPECT_NE(run.ScreenText().find("datwatch: "), std::string::npos) << run.ScreenText();
    EXPECT_EQ(dir.ReadFile("answers.bin"), "");
    EXPECT_EQ(dir.ReadFile("victim.txt"), "kept");
    EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
  }
}

// Ctrl-C at a key wait ends the run at once with the console put back, as
// STATUS_CONTROL_C_EXIT; nothing more is checked.
TEST(WindowsExeTest, CtrlCEndsTheRunWithTheConsoleRestored) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  PtyRun run(WineOptions(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  run.Send("\x03");
  const ExitStatus status = run.WaitExit();
  // The process's exit code 0xC000013A, of which the host sees the low byte.
  EXPECT_EQ(status, ExitStatus::Code(0x3A));
  ExpectCursorBelowTheBoxes(run);
  const std::string path = "GONE2\\PCBOARD.DAT";
  EXPECT_EQ(CellsFrom(run, 9, Centre(path), static_cast<int>(path.size())), path);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
}

// List bytes 80h-FFh name what the PC code page names: a directory whose
// name is their glyphs is found, and the log keeps the bytes as listed.
TEST(WindowsExeTest, HighBytesOfTheListNameTheCodePagesGlyphs) {
  FixtureDir dir;
  const std::string found = "\x8e\x99\x9a\xe1";  // ÄÖÜß
  const std::string missing = "\x80\x82\xe0";    // Çéα
  dir.AddFile("DATWATCH.LOC", found + "\\\r\n" + missing + "\\\r\n");
  dir.AddFile(Cp437ToUtf8(found) + "/pcboard.dat", "");
  PtyRun run(WineOptions(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  const std::string shown = Cp437ToUtf8(missing + "\\PCBOARD.DAT");
  EXPECT_EQ(CellsFrom(run, 9, Centre(missing + "\\PCBOARD.DAT"), 15), shown);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(missing + "\\", 2));
  run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
}

// DATWATCH_TIMEOUT as on POSIX: a value that cannot be used is refused on
// standard error with exit status 2 before anything is checked or drawn.
TEST(WindowsExeTest, UnusableTimeoutIsRefused) {
  for (const char* value : {"abc", "0", "3601"}) {
    SCOPED_TRACE(value);
    FixtureDir dir;
    CopyDemo(dir);
    RunOptions options = WineOptions(dir);
    options.extra_env = {std::string("DATWATCH_TIMEOUT=") + value};
    PtyRun run(options);
    ASSERT_TRUE(run.Start()) << run.error();
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(2)) << run.ScreenText();
    const std::string message =
        std::string("datwatch: DATWATCH_TIMEOUT must be a whole number of seconds from 1 to "
                    "3600, not \"") + value + "\"";
    // On the terminal, where it wraps at the right edge.
    std::string screen = run.ScreenText();
    screen.erase(std::remove(screen.begin(), screen.end(), '\n'), screen.end());
    EXPECT_NE(screen.find(message), std::string::npos) << run.ScreenText();
    EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
  }
}

// An entry far beyond MAX_PATH: its file is found.
TEST(WindowsExeTest, AnEntryBeyondMaxPathIsFound) {
  FixtureDir dir;
  std::string entry;
  for (int i = 0; i < 6; ++i) entry += std::string(99, static_cast<char>('a' + i)) + "\\";
  std::string host_path = entry;
  for (char& c : host_path) {
    if (c == '\\') c = '/';
  }
  dir.AddFile("DATWATCH.LOC", entry + "\r\n");
  dir.AddFile(host_path + "PCBOARD.DAT", "");
  PtyRun run(WineOptions(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 21, Centre(kAllExist), static_cast<int>(kAllExist.size())), kAllExist)
      << run.ScreenText();
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

// A list saved as UTF-8 with its mark (as Notepad saves it): the names are
// opened as UTF-8, shown in the PC code page ('?' where it has no glyph),
// and the log keeps the bytes as listed.
TEST(WindowsExeTest, AUtf8ListNamesWhatItSays) {
  FixtureDir dir;
  const std::string found = "N\xC3\xA9\\";                  // Né
  const std::string missing = "\xE6\x97\xA5\xC3\x84\\";      // 日Ä
  dir.AddFile("DATWATCH.LOC", "\xEF\xBB\xBF" + found + "\r\n" + missing + "\r\n");
  dir.AddFile("N\xC3\xA9/PCBOARD.DAT", "");
  PtyRun run(WineOptions(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  const std::string shown = "?\x8E\\PCBOARD.DAT";
  EXPECT_EQ(CellsFrom(run, 9, Centre(shown), static_cast<int>(shown.size())), Cp437ToUtf8(shown))
      << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine(missing, 2));
  run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
}

}  // namespace
}  // namespace dwtest
