// How the run shares its terminal, end to end: every signal that ends the
// process gives the terminal back first and then ends it by that signal;
// a run behind another job (suspended, continued with bg, started with &)
// never touches the terminal, ends at once when killed and, started behind,
// waits until it is brought to the front; Ctrl-S and Ctrl-Q are keys like
// any other, and flow control comes back at every end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

// The picture while the miss handler waits at entry 2 of WriteThreeEntries'
// list (row 25 unchecked).
Picture MissWaitPicture() {
  Picture p;
  DrawFrame(p);
  DrawSecondEntryMiss(p);
  for (int col = 1; col <= 80; ++col) p.Uncheck(25, col);
  return p;
}

// The cases of the tables below are named by their `name`, in test names
// and when printed.
template <typename Case>
  requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

constexpr auto CaseName = [](const auto& param_info) { return std::string(param_info.param.name); };

// Starts the run and waits until it settles in the key wait of entry 2, with
// its own input mode set.
void StartAndAwaitTheMiss(PtyRun& run) {
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(), "at the key wait"));
  const termios waiting = ModesOfTheTerminal();
  ASSERT_EQ(waiting.c_lflag & (ECHO | ICANON), 0u) << "the program has not set its own mode";
  ASSERT_FALSE(run.CursorVisible());
}

// What the terminal shows for text written after the run: a cell in the
// terminal's default colours, not in the frame's.
void ExpectDefaultPen(PtyRun& run) {
  const int row = run.CursorRow();
  const int col = run.CursorCol();
  run.FeedTerminal("X");
  const Cell cell = run.CellAt(row, col);
  EXPECT_EQ(cell.ch, U'X') << "at row " << row << " col " << col;
  EXPECT_EQ(cell.fg, 7) << "colours left set";
  EXPECT_EQ(cell.bg, 0) << "colours left set";
  EXPECT_FALSE(cell.bold) << "bold left set";
}

// The key goes on to entry 3, which is found, and to the end of the run,
// whose terminal then has its modes of before the run.
void ExpectTheRunEndsAfterAKey(PtyRun& run, const FixtureDir& dir, const termios& fresh) {
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
  EXPECT_TRUE(run.CursorVisible());
  SCOPED_TRACE("at the end");
  ExpectModesEqual(ModesOfTheTerminal(), fresh);
}

// ---------------------------------------------------------------------------
// Every signal whose default action ends the process, at a key wait: the
// terminal gets its modes back, the cursor shows and the colours are reset,
// the log keeps its line, and the process ends by that very signal.

struct EndSignalCase {
  const char* name;
  int signal_number;
};

class EndSignalTest : public ::testing::TestWithParam<EndSignalCase> {
 protected:
  // The signals whose default action dumps core write no core file.
  static void SetUpTestSuite() {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
    limit.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &limit), 0);
  }
};

TEST_P(EndSignalTest, GivesTheTerminalBackAndEndsByTheSignal) {
  const EndSignalCase& c = GetParam();
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  // A sanitizer build leaves the faults to the program, as without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.extra_env.push_back(std::string("ASAN_OPTIONS=") +
                              (asan != nullptr ? std::string(asan) + ":" : "") +
                              "handle_segv=0:handle_sigbus=0:handle_sigfpe=0");
  PtyRun run(options);
  const termios fresh = FreshPtyModes();
  ASSERT_NO_FATAL_FAILURE(StartAndAwaitTheMiss(run));

  ASSERT_EQ(kill(run.pid(), c.signal_number), 0);
  const ExitStatus status = run.WaitExit();
  EXPECT_FALSE(status.exited) << status;
  EXPECT_EQ(status.signal, c.signal_number) << status;
  ExpectModesEqual(ModesOfTheTerminal(), fresh);
  EXPECT_TRUE(run.CursorVisible());
  ExpectDefaultPen(run);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  EXPECT_EQ(CellsFrom(run, 15, 10, 7), std::string(7, ' ')) << "entry 3 was checked";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndSignalTest,
    ::testing::Values(EndSignalCase{"Int", SIGINT}, EndSignalCase{"Term", SIGTERM},
                      EndSignalCase{"Hup", SIGHUP}, EndSignalCase{"Quit", SIGQUIT},
                      EndSignalCase{"Usr1", SIGUSR1}, EndSignalCase{"Usr2", SIGUSR2},
                      EndSignalCase{"Alrm", SIGALRM}, EndSignalCase{"Vtalrm", SIGVTALRM},
                      EndSignalCase{"Prof", SIGPROF}, EndSignalCase{"Xcpu", SIGXCPU},
                      EndSignalCase{"Poll", SIGPOLL}, EndSignalCase{"Stkflt", SIGSTKFLT},
                      EndSignalCase{"Pwr", SIGPWR}, EndSignalCase{"Sys", SIGSYS},
                      EndSignalCase{"Trap", SIGTRAP}, EndSignalCase{"Abrt", SIGABRT},
                      EndSignalCase{"Segv", SIGSEGV}, EndSignalCase{"Bus", SIGBUS},
                      EndSignalCase{"Fpe", SIGFPE}, EndSignalCase{"Ill", SIGILL},
                      EndSignalCase{"Rtmin", SIGRTMIN}, EndSignalCase{"Rtmin5", SIGRTMIN + 5},
                      EndSignalCase{"Rtmax", SIGRTMAX}), CaseName);

// A signal ignored when the run starts stays ignored: the run goes on.
TEST(IgnoredSignalTest, ASignalIgnoredAtStartStaysIgnored) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  options.ignored_signals = {SIGUSR1, SIGALRM};
  PtyRun run(options);
  const termios fresh = FreshPtyModes();
  ASSERT_NO_FATAL_FAILURE(StartAndAwaitTheMiss(run));

  ASSERT_EQ(kill(run.pid(), SIGUSR1), 0);
  ASSERT_EQ(kill(run.pid(), SIGALRM), 0);
  GiveTheProgramTime(run);
  EXPECT_TRUE(ComparePicture(run, MissWaitPicture()).empty())
      << DescribeMismatches(run, ComparePicture(run, MissWaitPicture()));
  ExpectTheRunEndsAfterAKey(run, dir, fresh);
}

// ---------------------------------------------------------------------------
// Behind another job. The harness's session leader plays the shell: it hands
// the terminal over as a shell does; the test sends the signals a shell
// sends (kill %1 is SIGTERM and SIGCONT, bg and fg end with SIGCONT).

RunOptions JobOptionsIn(const FixtureDir& dir) {
  RunOptions options = OptionsIn(dir);
  options.job_control = true;
  return options;
}

// What the run says on standard error, once, when it has waited about a
// second behind another job (the pseudo-terminal turns its line feed into
// CR LF).
constexpr std::string_view kWaitNotice =
    "datwatch: another process group holds the terminal; waiting for the foreground\r\n";

// The output without that notice, where it stands.
std::string WithoutTheWaitNotice(const std::string& output) {
  std::string rest = output;
  const size_t at = rest.find(kWaitNotice);
  if (at != std::string::npos) rest.erase(at, kWaitNotice.size());
  return rest;
}

// Ctrl-Z at the key wait, and the shell takes the terminal back. Returns how
// many bytes the run had written by then.
size_t SuspendAtTheMiss(PtyRun& run, const termios& fresh) {
  run.Send("\x1a");
  EXPECT_TRUE(run.WaitStopped()) << "the program did not stop\n" << run.ScreenText();
  EXPECT_TRUE(run.WaitUntil([&] { return run.CursorVisible(); })) << "cursor left hidden";
  {
    SCOPED_TRACE("suspended");
    ExpectModesEqual(ModesOfTheTerminal(), fresh);
  }
  EXPECT_TRUE(run.TakeTerminalBack());
  GiveTheProgramTime(run);
  return run.RawOutput().size();
}

// After Ctrl-Z at the key wait the run touches nothing from behind: kill %1
// ends it at once, by SIGTERM, whether the shell's kill continues the job
// too (bash) or not (dash, fish; a kill from elsewhere); bg continues it
// behind the shell, where it waits, stopped again as any job that needs the
// terminal, until kill %1 ends it or fg brings it to the front (then its
// mode is set and the picture painted again).
struct SuspendedCase {
  const char* name;
  bool continued_behind;  // bg first
  bool then_killed;       // else fg
  bool kill_continues = true;  // SIGCONT after the SIGTERM, as bash's kill
};

class SuspendedTest : public ::testing::TestWithParam<SuspendedCase> {};

TEST_P(SuspendedTest, TouchesNothingBehindAndEndsAtOnceOrComesBackInFront) {
  const SuspendedCase& c = GetParam();
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  PtyRun run(JobOptionsIn(dir));
  const termios fresh = FreshPtyModes();
  ASSERT_NO_FATAL_FAILURE(StartAndAwaitTheMiss(run));
  const size_t written = SuspendAtTheMiss(run, fresh);

  if (c.continued_behind) {
    ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    EXPECT_TRUE(run.WaitStopped()) << "it went on behind";
    GiveTheProgramTime(run);
    EXPECT_EQ(run.RawOutput().substr(written), "") << "written from behind";
    SCOPED_TRACE("continued behind");
    ExpectModesEqual(ModesOfTheTerminal(), fresh);
  }
  if (c.then_killed) {
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    if (c.kill_continues) {
      ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    }
    const ExitStatus status = run.WaitExit();
    EXPECT_EQ(status.signal, SIGTERM) << status;
    EXPECT_EQ(run.RawOutput().substr(written), "") << "written from behind";
    ExpectModesEqual(ModesOfTheTerminal(), fresh);
    EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
    return;
  }
  run.ClearEmulatedScreen();
  ASSERT_TRUE(run.BringToForeground());
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(), "in front again"));
  EXPECT_TRUE(run.WaitUntil([&] { return (ModesOfTheTerminal().c_lflag & ECHO) == 0; }))
      << "echo still on in front";
  ExpectTheRunEndsAfterAKey(run, dir, fresh);
}

INSTANTIATE_TEST_SUITE_P(Jobs, SuspendedTest,
                         ::testing::Values(SuspendedCase{"KilledFromTheShell", false, true},
                                           SuspendedCase{"KilledWithoutContinue", false, true, false},
                                           SuspendedCase{"BgThenKilled", true, true},
                                           SuspendedCase{"BgThenKilledWithoutContinue", true, true,
                                                         false},
                                           SuspendedCase{"BgThenFg", true, false}),
                         CaseName);

// Started behind the shell (datwatch &): nothing is drawn, no mode is set
// and no entry is checked until the run is brought to the front. It is
// stopped meanwhile, as any job that needs the terminal, unless SIGTTOU is
// ignored, in which case it waits all the same.
termios LineEditorModes() {
  termios modes = FreshPtyModes();
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  return modes;
}

struct BackgroundStartCase {
  const char* name;
  bool ttou_ignored;
};

class BackgroundStartTest : public ::testing::TestWithParam<BackgroundStartCase> {
 protected:
  // Starts the run behind and checks that it waits untouched.
  void StartBehind(PtyRun& run, const FixtureDir& dir) {
    ASSERT_TRUE(run.Start()) << run.error();
    if (GetParam().ttou_ignored) {
      GiveTheProgramTime(run);
    } else {
      EXPECT_TRUE(run.WaitStopped()) << "a job behind that needs the terminal stops";
    }
    GiveTheProgramTime(run);
    EXPECT_EQ(WithoutTheWaitNotice(run.RawOutput()), "") << "drawn from behind";
    EXPECT_NE(run.ForegroundGroup(), run.pid());
    EXPECT_FALSE(dir.Exists("DATWATCH.ERR")) << "checked from behind";
    SCOPED_TRACE("waiting behind");
    ExpectModesEqual(ModesOfTheTerminal(), LineEditorModes());
  }

  // While the job starts behind, the shell's line editor holds the terminal
  // in a mode of its own.
  RunOptions Options(const FixtureDir& dir) {
    RunOptions options = JobOptionsIn(dir);
    options.start_in_background = true;
    options.initial_modes = LineEditorModes();
    if (GetParam().ttou_ignored) options.ignored_signals = {SIGTTOU};
    return options;
  }
};

TEST_P(BackgroundStartTest, WaitsUntilBroughtToTheFrontThenRuns) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  PtyRun run(Options(dir));
  ASSERT_NO_FATAL_FAILURE(StartBehind(run, dir));

  // The shell puts the terminal's own mode back before it brings the job to
  // the front.
  const termios fresh = FreshPtyModes();
  const int master = FindPtyMaster();
  ASSERT_GE(master, 0);
  ASSERT_EQ(tcsetattr(master, TCSANOW, &fresh), 0);

  ASSERT_TRUE(run.BringToForeground());
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(), "in front"));
  EXPECT_EQ(ModesOfTheTerminal().c_lflag & (ECHO | ICANON), 0u);
  // The mode put back at the end is the one found in front, not the line
  // editor's.
  ExpectTheRunEndsAfterAKey(run, dir, fresh);
}

TEST_P(BackgroundStartTest, EndsAtOnceWhenKilledWhileItWaits) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  PtyRun run(Options(dir));
  ASSERT_NO_FATAL_FAILURE(StartBehind(run, dir));

  // No SIGCONT: the kill alone ends it.
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  const ExitStatus status = run.WaitExit();
  EXPECT_EQ(status.signal, SIGTERM) << status;
  EXPECT_EQ(WithoutTheWaitNotice(run.RawOutput()), "");
  ExpectModesEqual(ModesOfTheTerminal(), LineEditorModes());
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

INSTANTIATE_TEST_SUITE_P(Starts, BackgroundStartTest,
                         ::testing::Values(BackgroundStartCase{"Stopped", false},
                                           BackgroundStartCase{"TtouIgnored", true}), CaseName);

// ---------------------------------------------------------------------------
// Started behind the foreground by a wrapper that no shell looks after:
// `sh -c 'timeout 20 datwatch'`, where timeout moves itself into a process
// group of its own. The run waits, stopped, and after about a second says
// once on standard error why; where the terminal holds the output of jobs
// behind (TOSTOP) it says nothing there, as that write would stop it. A
// kill alone ends it.
struct WaitNoticeCase {
  const char* name;
  bool tostop;
};

class WaitNoticeTest : public ::testing::TestWithParam<WaitNoticeCase> {};

TEST_P(WaitNoticeTest, SaysOnceWhyItWaitsAndEndsWhenKilled) {
  const WaitNoticeCase& c = GetParam();
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  RunOptions options = OptionsIn(dir);
  options.binary = "/bin/sh";
  options.args = {"-c", "timeout 20 " + ShellQuote(RunOptions().binary) + "; echo \"status=$?\""};
  if (c.tostop) {
    termios modes = FreshPtyModes();
    modes.c_lflag |= TOSTOP;
    options.initial_modes = modes;
  }
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  pid_t datwatch = -1;
  ASSERT_TRUE(run.WaitUntil([&] {
    datwatch = DatwatchInSession(run.pid());
    return datwatch > 0 && ProcessStateOf(datwatch) == 'T';
  })) << "it does not wait stopped";
  if (!c.tostop) {
    EXPECT_TRUE(run.WaitUntil(
        [&] { return run.RawOutput().find(kWaitNotice) != std::string::npos; }))
        << run.RawOutput();
  }
  // Well past the time of the notice: it is not said again, and nothing is
  // drawn or checked.
  for (int i = 0; i < 4; ++i) GiveTheProgramTime(run);
  EXPECT_EQ(run.RawOutput(), c.tostop ? std::string() : std::string(kWaitNotice));
  EXPECT_EQ(ProcessStateOf(datwatch), 'T');
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));

  ASSERT_EQ(kill(datwatch, SIGTERM), 0);
  EXPECT_TRUE(run.WaitUntil(
      [&] { return run.ScreenText().find("status=143") != std::string::npos; }))
      << run.ScreenText();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
}

INSTANTIATE_TEST_SUITE_P(Wrappers, WaitNoticeTest,
                         ::testing::Values(WaitNoticeCase{"OutputOfJobsBehindAllowed", false},
                                           WaitNoticeCase{"OutputOfJobsBehindHeld", true}),
                         CaseName);

// ---------------------------------------------------------------------------
// In front again without a SIGCONT. bash's fg sends none to a job that is
// not stopped: after Ctrl-Z and bg the run went on behind (reading keys
// from a pipe, or waiting for the terminal with SIGTTOU ignored), and fg only
// hands it the terminal. The run notices by itself: before it draws or reads
// a key it sets its mode and paints the whole picture again, and at the end
// it gives the terminal back.
struct FrontWithoutContinueCase {
  const char* name;
  // Standard input from a pipe the test writes the keys to; the run waits
  // in its read, behind, when fg comes. Else the keys come from the
  // terminal and SIGTTOU is ignored, so the run waits behind unstopped.
  bool keys_from_a_pipe;
};

class FrontWithoutContinueTest : public ::testing::TestWithParam<FrontWithoutContinueCase> {};

TEST_P(FrontWithoutContinueTest, TakesTheTerminalAndRepaints) {
  const FrontWithoutContinueCase& c = GetParam();
  FixtureDir dir;
  RunOptions options = JobOptionsIn(dir);
  int pipe_fd = -1;
  if (c.keys_from_a_pipe) {
    // Entry 1 is answered behind and in front again; entry 2 is the wait
    // looked at.
    dir.AddFile("DATWATCH.LOC", "GONE1\\\r\nGONE2\\\r\nNODE3\\\r\n");
    dir.AddFile("NODE3/PCBOARD.DAT", "");
    ASSERT_EQ(mkfifo(dir.PathOf("keys").c_str(), 0600), 0);
    pipe_fd = open(dir.PathOf("keys").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe_fd, 0);
    options.stdin_path = dir.PathOf("keys");
  } else {
    WriteThreeEntries(dir, "");
    options.ignored_signals = {SIGTTOU};
  }
  auto answer = [&](PtyRun& run) {
    if (pipe_fd >= 0) {
      ASSERT_EQ(write(pipe_fd, "k", 1), 1);
    } else {
      run.Send("k");
    }
  };
  PtyRun run(options);
  const termios fresh = FreshPtyModes();
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  SuspendAtTheMiss(run, fresh);

  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);  // bg
  GiveTheProgramTime(run);
  // The shell's lines stand where the frame was; fg hands the terminal
  // over, and nothing more.
  run.ClearEmulatedScreen();
  run.FeedTerminal("\x1b[H\x1b[mbash$ bg\r\n[1]+ datwatch &\r\nbash$ fg\r\ndatwatch\r\n");
  ASSERT_TRUE(run.BringToForeground());
  if (c.keys_from_a_pipe) {
    ASSERT_NO_FATAL_FAILURE(answer(run));
  }

  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(), "in front again"));
  const termios in_front = ModesOfTheTerminal();
  EXPECT_EQ(in_front.c_lflag & (ECHO | ICANON), 0u) << "the shell's mode left in front";
  EXPECT_EQ(in_front.c_iflag & IXON, 0u) << "flow control left on in front";
  EXPECT_FALSE(run.CursorVisible());

  ASSERT_NO_FATAL_FAILURE(answer(run));
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"),
            (c.keys_from_a_pipe ? LogLine("GONE1\\", 1) : std::string()) + LogLine("GONE2\\", 2));
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
  EXPECT_TRUE(run.CursorVisible()) << "no restore at the end";
  ExpectDefaultPen(run);
  SCOPED_TRACE("at the end");
  ExpectModesEqual(ModesOfTheTerminal(), fresh);
  if (pipe_fd >= 0) close(pipe_fd);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, FrontWithoutContinueTest,
    ::testing::Values(FrontWithoutContinueCase{"BusyBehindReadingAPipe", true},
                      FrontWithoutContinueCase{"WaitingBehindWithTtouIgnored", false}),
    CaseName);

// Started behind (datwatch &), the terminal is resized while the run waits
// stopped; fg then brings it to the front, and it draws for the new size:
// the clearing spans every column of the wider terminal.
TEST(ResizedBehindTest, DrawsForTheSizeFoundInFront) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  RunOptions options = JobOptionsIn(dir);
  options.start_in_background = true;
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_TRUE(run.WaitStopped()) << "a job behind that needs the terminal stops";

  constexpr int kRows = 30;
  constexpr int kCols = 100;
  run.Resize(kRows, kCols);
  std::string old_text;
  for (int row = 1; row <= kRows; ++row) {
    old_text += "\x1b[" + std::to_string(row) + ";1H" + std::string(kCols, 'x');
  }
  run.FeedTerminal(old_text + "\x1b[H");
  ASSERT_TRUE(run.BringToForeground());
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();

  Picture expected(kRows, kCols);
  expected.Fill(1, 1, kRows, kCols, U'x', 7);
  expected.Fill(1, 1, 24, kCols, U' ', 7);
  const Picture frame = AllFoundPicture({CheckPath("NODE1\\")});
  for (int row = 1; row <= 24; ++row) {
    for (int col = 1; col <= 80; ++col) expected.at(row, col) = frame.at(row, col);
  }
  const auto mismatches = ComparePicture(run, expected);
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
}

// ---------------------------------------------------------------------------
// Flow control. Ctrl-S and Ctrl-Q each answer a miss, and the screen goes on
// showing what the run does; flow control is back at the end.

TEST(FlowControlTest, CtrlSAndCtrlQAnswerMisses) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "GONE1\\\r\nGONE2\\\r\nNODE3\\\r\n");
  dir.AddFile("NODE3/PCBOARD.DAT", "");
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  const termios fresh = FreshPtyModes();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  EXPECT_EQ(ModesOfTheTerminal().c_iflag & IXON, 0u) << "flow control on in the input mode";

  run.Send("\x13");  // Ctrl-S
  ASSERT_TRUE(run.WaitForText(9, Centre(CheckPath("GONE2\\")), CheckPath("GONE2\\")))
      << "Ctrl-S did not answer the first miss, or held the screen\n"
      << run.ScreenText();
  ASSERT_TRUE(run.WaitUntil([&] {
    return dir.ReadFile("DATWATCH.ERR") == LogLine("GONE1\\", 1) + LogLine("GONE2\\", 2);
  })) << dir.ReadFile("DATWATCH.ERR");
  GiveTheProgramTime(run);

  run.Send("\x11");  // Ctrl-Q
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 15, 10, 7), kFound) << "entry 3 was not checked";
  ExpectModesEqual(ModesOfTheTerminal(), fresh);
}

// Flow control comes back however the run ends. (Signals and suspends are
// covered above.)
struct EndCase {
  const char* name;
  bool stdin_from_null;  // the first miss finds no byte left
  bool fatal;            // the first miss cannot be logged: fatal report
};

class FlowControlAtTheEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(FlowControlAtTheEndTest, ModesAreBackAtTheEnd) {
  const EndCase& c = GetParam();
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  if (c.fatal) dir.AddDir("DATWATCH.ERR");
  RunOptions options = OptionsIn(dir);
  if (c.stdin_from_null) options.stdin_path = "/dev/null";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  const termios fresh = FreshPtyModes();
  if (!c.stdin_from_null) {
    ASSERT_TRUE(run.WaitUntil([&] {
      return run.ScreenText().find(c.fatal ? kKeyPrompt : kMissPrompt) != std::string::npos;
    })) << run.ScreenText();
    GiveTheProgramTime(run);
    EXPECT_EQ(ModesOfTheTerminal().c_iflag & IXON, 0u);
    run.Send("k");
  }
  const ExitStatus status = run.WaitExit();
  EXPECT_TRUE(status.exited) << status;
  ExpectModesEqual(ModesOfTheTerminal(), fresh);
  EXPECT_TRUE(run.CursorVisible());
}

INSTANTIATE_TEST_SUITE_P(Ends, FlowControlAtTheEndTest,
                         ::testing::Values(EndCase{"AfterTheLastKey", false, false},
                                           EndCase{"InputExhausted", true, false},
                                           EndCase{"FatalReport", false, true}), CaseName);

}  // namespace
}  // namespace dwtest
