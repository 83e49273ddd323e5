// End-to-end harness: runs the real datwatch binary in a fresh
// pseudo-terminal and reads what it draws through a libvterm terminal of the
// same size.
//
// Typical use:
//
//   dwtest::FixtureDir dir;                       // temp dir, removed at end
//   dir.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
//   dir.AddFile("NODE1/PCBOARD.DAT", "");
//   dwtest::RunOptions options;
//   options.cwd = dir.path();
//   options.prefill = "\x1b[25;1Hrow 25";        // terminal only, see below
//   dwtest::PtyRun run(options);
//   ASSERT_TRUE(run.Start()) << run.error();
//   dwtest::ExitStatus status = run.WaitExit();
//   EXPECT_EQ(status, dwtest::ExitStatus::Code(0));
//   EXPECT_EQ(run.RowText(25).substr(0, 6), "row 25");
//
// Terminal model. The child is a session leader whose controlling terminal is
// the pty slave; stdin, stdout and stderr are the slave too unless
// redirected. Every byte the child writes to the terminal is kept
// (RawOutput()) and fed to libvterm; whatever libvterm answers (replies to
// terminal queries) is written back to the child as a real terminal would.
// The alternate screen is enabled in libvterm, so a program that switches to
// it and back loses its picture just as it would in xterm; AltScreenUsed()
// tells whether that happened. The pty keeps its default line discipline
// (echo, output processing) until the child changes it, so keys sent to a
// program that leaves echo on show up on the screen, as they would for a
// user.
//
// Pre-filling. RunOptions::prefill is fed to libvterm before the child
// starts; the child never sees it. It stands for whatever the terminal showed
// before the run. The program does not clear the whole terminal (only rows 1
// to 24 of its 80 x 25 frame), so a pre-filled cell that it never writes
// keeps its content and colours: that is how a test proves row 25 is left
// alone.
//
// Positions are 1-based, row first, like the program's own screen
// positions. Colours are PC text colours 0-15 (see Cell).
//
// Timeouts default to 10 s; they only bound a hang and are never asserted.
#ifndef DATWATCH_TESTS_E2E_HARNESS_H_
#define DATWATCH_TESTS_E2E_HARNESS_H_

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace dwtest {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// ---------------------------------------------------------------------------
// Code page 437.

// The glyph that a PC shows for a byte of code page 437, control range
// included (01h smiley, 07h bullet, 1Bh left arrow, 7Fh house, FFh no-break
// space). 00h maps to U+0020, as a blank cell shows.
char32_t Cp437ToUnicode(uint8_t byte);
// One code point as UTF-8.
std::string Utf8(char32_t code_point);
// A byte string of the PC code page as the UTF-8 text of its glyphs.
std::string Cp437ToUtf8(std::string_view bytes);
// Splits UTF-8 into code points (malformed bytes become U+FFFD).
std::vector<char32_t> DecodeUtf8(std::string_view text);

// ---------------------------------------------------------------------------
// Fixture directory.

// A fresh directory /tmp/datwatch-e2e-XXXXXX, removed with everything in it
// when the object goes. Relative names may contain '/' and any byte but NUL;
// parent directories are made as needed.
class FixtureDir {
 public:
  FixtureDir();
  ~FixtureDir();
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string PathOf(std::string_view relative) const;
  void AddFile(std::string_view relative, std::string_view content);
  void AddDir(std::string_view relative);
  bool Exists(std::string_view relative) const;
  // The file's bytes; empty when it does not exist.
  std::string ReadFile(std::string_view relative) const;

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// Running the binary.

struct RunOptions {
  // Program to run and its arguments (argv[1..]).
#ifdef DATWATCH_BINARY
  std::string binary = DATWATCH_BINARY;
#else
  std::string binary;
#endif
  std::vector<std::string> args;
  // Working directory of the child; empty keeps the test's own.
  std::string cwd;
  // TERM of the child.
  std::string term = "xterm-256color";
  // LANG and LC_ALL of the child (every other LC_* and LANGUAGE is removed).
  std::string locale = "C.UTF-8";
  // Whether libvterm decodes UTF-8; unset: true when locale names UTF-8.
  std::optional<bool> utf8;
  // Further environment entries NAME=VALUE, added last; each replaces an
  // inherited entry of that name. LINES and COLUMNS are removed from the
  // inherited environment.
  std::vector<std::string> extra_env;
  // Terminal size, set on the pty and on libvterm.
  int rows = 25;
  int cols = 80;
  // Redirections: stdin from this file (e.g. "/dev/null"), stdout and
  // stderr to these files (created or truncated). Unset: the pty slave.
  std::optional<std::string> stdin_path;
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
  // Credentials of the child: when set, it drops its supplementary groups
  // and takes this group and user id (setgroups, setgid, setuid) just before
  // the exec; failing that it ends with exit code 125. Lets a test run as
  // root still meet a file that the program may not write (e.g. 65534).
  std::optional<gid_t> run_as_gid;
  std::optional<uid_t> run_as_uid;
  // Largest file the child may write, in bytes (RLIMIT_FSIZE, soft and hard,
  // set just before the exec; failing that it ends with exit code 125). A
  // write beyond it fails with EFBIG once SIGXFSZ is ignored, as on a file
  // system whose largest file is that size.
  std::optional<uint64_t> file_size_limit;
  // Largest data segment of the child, in bytes (RLIMIT_DATA, soft and hard,
  // set just before the exec; failing that it ends with exit code 125): its
  // heap cannot grow beyond it, as when the machine's memory runs out.
  std::optional<uint64_t> data_limit;
  // Bytes fed to libvterm only, before the child starts (see top).
  std::string prefill;
  // Job control as under a shell: the binary runs in a process group of its
  // own, the terminal's foreground group, below a session leader that only
  // waits for it and ends with the binary's exit code or signal. Without it
  // the binary is the session leader, whose group the kernel counts as
  // orphaned, so a stop that Ctrl-Z asks for is dropped. pid() is the
  // binary's id either way.
  bool job_control = false;
  // With job_control: the binary's group is not put in front, the session
  // leader's group stays the terminal's foreground group, as after
  // `datwatch &` at a shell. BringToForeground() puts it in front.
  bool start_in_background = false;
  // With job_control: the session leader ignores SIGHUP, as a shell that
  // passes no SIGHUP on to its job (or not yet): a hang-up then reaches the
  // binary only as the end of its terminal's input.
  bool leader_ignores_hang_up = false;
  // The terminal's modes when the child starts; unset: those of a fresh pty.
  std::optional<termios> initial_modes;
  // Signals the binary starts with ignored (SIG_IGN before the exec), as
  // nohup or `trap '' SIG` leave them.
  std::vector<int> ignored_signals;
};

struct ExitStatus {
  bool exited = false;     // ended by exit(); code is valid
  int code = -1;
  int signal = 0;          // ended by this signal
  bool timed_out = false;  // still running when WaitExit gave up (then killed)

  static ExitStatus Code(int exit_code) {
    ExitStatus s;
    s.exited = true;
    s.code = exit_code;
    return s;
  }
  bool operator==(const ExitStatus& other) const {
    return exited == other.exited && code == other.code &&
           signal == other.signal && timed_out == other.timed_out;
  }
  std::string Describe() const;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// One cell of the terminal picture.
struct Cell {
  char32_t ch = U' ';  // first code point; a never-written cell is U+0020
  std::string glyph;   // the cell's code points as UTF-8
  // PC colours 0-15 (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta,
  // 6 brown, 7 grey, +8 bright), mapped back from the terminal's indexed
  // colours: ANSI 0-7 and 8-15, default foreground = 7, default background
  // = 0, bold with a base foreground counts as its bright colour, reverse
  // swaps the two. A colour that has no PC equivalent (RGB, index >= 16) is
  // -1.
  int fg = 7;
  int bg = 0;
  bool bold = false;
};

class PtyRun {
 public:
  explicit PtyRun(RunOptions options);
  // Kills (SIGKILL) and reaps the child if it still runs.
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Opens the pty, feeds the prefill and starts the child. False (with
  // error()) when the pty cannot be set up or the fork fails; an exec
  // failure shows as exit code 127.
  bool Start();
  const std::string& error() const { return error_; }
  // The binary's process id once Start() succeeded, else -1; e.g. to send
  // it a signal. Valid until it has been reaped.
  pid_t pid() const { return program_pid_; }

  // Types bytes at the terminal (writes them to the pty master).
  void Send(std::string_view bytes);
  // Closes the pty master, as when the terminal window is closed: the
  // child's terminal hangs up (SIGHUP to its session). Nothing more is read
  // or sent; the picture stays as it was.
  void HangUp();

  // Pumps the child's output into the terminal until predicate() holds
  // (true), or until the timeout passes or the child has exited and its
  // output is drained without predicate() holding (false).
  bool WaitUntil(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = kDefaultTimeout);
  // WaitUntil the UTF-8 text stands at (row, col), cell by cell.
  bool WaitForText(int row, int col, std::string_view utf8_text,
                   std::chrono::milliseconds timeout = kDefaultTimeout);
  // Pumps output until the child ends and its output is drained; kills the
  // child on timeout. Repeated calls return the first result.
  ExitStatus WaitExit(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Pumps output until the binary is stopped (state T in /proc), true; false
  // when the timeout passes or it ended first.
  bool WaitStopped(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Job control as a shell does it, with job_control only: puts the
  // binary's group (BringToForeground, as `fg` before its SIGCONT) or the
  // session leader's own group (TakeTerminalBack, as a shell after a
  // suspend) in front of the terminal, pumping output until the terminal
  // shows that group in front (true) or the timeout passes (false). Sends
  // no signal to the binary.
  bool BringToForeground(std::chrono::milliseconds timeout = kDefaultTimeout);
  bool TakeTerminalBack(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The terminal's foreground process group; -1 when unknown.
  pid_t ForegroundGroup() const;

  // A new terminal size, on libvterm and on the pty, whereupon the kernel
  // sends SIGWINCH to the terminal's foreground process group. libvterm
  // keeps what fits; made shorter, it may push rows off the top as a
  // terminal does (counted in ScrolledLines()).
  void Resize(int rows, int cols);
  // Bytes fed to libvterm only, now, like the prefill; the child learns
  // nothing of them.
  void FeedTerminal(std::string_view bytes);
  // Blanks the whole picture in libvterm only, as a terminal that lost its
  // picture shows it. Cursor position and visibility and the current
  // colours stay.
  void ClearEmulatedScreen();

  // The picture. Rows and columns are 1-based; out of range gives a
  // default Cell.
  int rows() const { return options_.rows; }
  int cols() const { return options_.cols; }
  Cell CellAt(int row, int col) const;
  // The glyphs of a row, every column, blanks as spaces.
  std::string RowText(int row) const;
  // All rows, each as RowText with trailing blanks cut, joined by '\n'.
  std::string ScreenText() const;
  int CursorRow() const;
  int CursorCol() const;
  bool CursorVisible() const { return cursor_visible_; }
  // Number of lines scrolled off the top of the primary screen.
  int ScrolledLines() const { return scrolled_lines_; }
  // Number of BEL that reached the terminal.
  int BellCount() const { return bells_; }
  // Whether the child ever switched the terminal to its alternate screen.
  bool AltScreenUsed() const { return alt_screen_used_; }
  // Every byte the child wrote to the terminal, in order.
  const std::string& RawOutput() const { return raw_; }

 private:
  // Reads what is there, waiting up to wait_ms for the first byte.
  void Pump(int wait_ms);
  void Feed(const char* bytes, size_t length);
  void Reap(bool block);
  // SIGKILL to the binary and, with job control, to its session leader.
  void Kill();
  friend struct VTermGlue;

  RunOptions options_;
  std::string error_;
  int master_ = -1;
  pid_t pid_ = -1;          // the child this process waits for
  pid_t program_pid_ = -1;  // the binary: pid_, or its child under job control
  bool reaped_ = false;
  bool eof_ = false;
  ExitStatus status_;
  std::string raw_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  bool cursor_visible_ = true;
  bool alt_screen_used_ = false;
  int scrolled_lines_ = 0;
  int bells_ = 0;
};

// ---------------------------------------------------------------------------
// Expected pictures.

// What one cell should show. An unchecked cell matches anything.
struct ExpectedCell {
  bool checked = false;
  char32_t ch = U' ';
  int fg = 7;
  int bg = 0;
};

// An expected screen built from drawing operations with PC semantics.
class Picture {
 public:
  Picture(int rows = 25, int cols = 80);

  // Every cell of the rectangle shows ch in the attribute (background in
  // the high nibble, foreground in the low nibble).
  void Fill(int row1, int col1, int row2, int col2, char32_t ch,
            int attribute);
  // Bytes of the PC code page written into consecutive cells in reading
  // order from (row, col); a text runs on into the next row; cells outside
  // the picture are dropped.
  void Text(int row, int col, std::string_view cp437, int attribute);
  // A double-line frame (C9h CDh BBh BAh C8h BCh) with corners (row1, col1)
  // and (row2, col2), top-left first; the interior is left as it is.
  void DoubleBox(int row1, int col1, int row2, int col2, int attribute);
  // Marks a cell as not checked.
  void Uncheck(int row, int col);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  const ExpectedCell& at(int row, int col) const;
  ExpectedCell& at(int row, int col);

 private:
  int rows_;
  int cols_;
  std::vector<ExpectedCell> cells_;
};

struct CompareOptions {
  // Accept for a double-line frame glyph its single-line counterpart (how a
  // terminal shows DEC special graphics) or an ASCII stand-in (+ - = |).
  bool lenient_frame = false;
  // Compare the foreground of cells expected blank. A blank shows only its
  // background, so by default only that is compared.
  bool blank_foreground = false;
};

// Compares the terminal picture with the expectation over the cells that
// both have. Returns one line per mismatch ("row R col C: expected ...,
// got ..."), empty when everything matches.
std::vector<std::string> ComparePicture(const PtyRun& run,
                                        const Picture& expected,
                                        const CompareOptions& options = {});
// The same for a picture of rows x cols cells read elsewhere (e.g. from
// another terminal), cell_at(row, col) giving each, 1-based.
std::vector<std::string> ComparePicture(int rows, int cols,
                                        const std::function<Cell(int, int)>& cell_at,
                                        const Picture& expected,
                                        const CompareOptions& options = {});
// The mismatch lines (at most max_lines, then a count) followed by the
// terminal's text, for a failure message.
std::string DescribeMismatches(const PtyRun& run,
                               const std::vector<std::string>& mismatches,
                               size_t max_lines = 40);

// ---------------------------------------------------------------------------
// Helpers shared by the product tests.
//
// What the product tests (fatal, miss, system faults) expect of the program,
// stated here once and independently of the product's own code: its fixed
// texts, the log line it appends for a miss, the fatal report line, and the
// pieces of running and reading it that those tests repeat. The checks that
// report through GoogleTest (EXPECT_/ASSERT_) are marked; call those that
// may fail fatally inside ASSERT_NO_FATAL_FAILURE when the test must stop
// there.

// Texts the program shows. The miss texts stand in the frame; the report
// texts are written at the console's cursor.
inline constexpr std::string_view kFound = " FOUND ";
inline constexpr std::string_view kNotFound = " NOT FOUND ";
inline constexpr std::string_view kMissPrompt =
    " An Error Was Found Press Any Key To Continue! ";
inline constexpr std::string_view kErrorSummary =
    " View the DATWATCH.ERR File There Is A File Location Error ";
inline constexpr std::string_view kAllExist = " All Files Exist No Errors ";
inline constexpr std::string_view kProgramLine =
    " DatWatch v1.0 - PCBOARD.DAT Existance Checker ";
// The fatal report: "<message><tail><segment>:<offset>", then, on the
// console, the key prompt two line breaks later.
inline constexpr std::string_view kReportTail =
    " in line No line number in module WATCHER  at address ";
inline constexpr std::string_view kKeyPrompt = "Hit any key to return to system";

// The user and group that a test runs the program as when it must meet
// file modes that root would pass.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// Attributes of the frame: the box lines (yellow on black) and the three
// bracketed titles (yellow on red).
inline constexpr int kBoxColour = 14;
inline constexpr int kTitleAttribute = 78;

// Column of a text centred on the 80-column screen.
int Centre(std::string_view text);
// Draws into p what every run shows once its list is loaded: rows 1-24
// cleared in attribute 7, the five boxes, their titles and the program line.
void DrawFrame(Picture& p);
// The 25 x 80 picture after a run in which every entry was found: the
// frame, the check paths written over each other on row 9 in list order
// (row 9 is never blanked between entries), " FOUND ", and the summary on
// row 21 over 70 blanks. Row 25 is left unchecked.
Picture AllFoundPicture(const std::vector<std::string>& check_paths);
// The bundled demo installation (demo/) lists NODE1\\, node2\\, NODE3\\ and
// NODE4\\; NODE3 has no PCBOARD.DAT. Its picture while the miss handler
// waits for NODE3's key: the frame, NODE3's check path on row 9, " FOUND "
// blanked, " NOT FOUND " and the miss prompt. Row 25 is left unchecked.
Picture DemoMissPicture();
// Writes the demo installation's list and node directories into dir.
void WriteDemo(FixtureDir& dir);
// Its final picture: NODE4's check path, " FOUND ", " NOT FOUND " blanked
// and the error summary on row 21 over 70 blanks. Row 25 is left unchecked.
Picture DemoEndPicture();
// The picture before the list is loaded: cleared rows 1-24 and the title box
// with its two texts.
Picture TitleOnlyPicture();
// Marks the cells of a text written from (row, col) in reading order as not
// compared (their colours are the console's business); the glyphs are
// checked on their own.
void UncheckRun(Picture& p, int row, int col, int length);
// The path checked for a list entry, e.g. "NODE1\\" -> "NODE1\\PCBOARD.DAT".
std::string CheckPath(const std::string& entry);
// The line the miss handler appends to DATWATCH.ERR for entry `entry`,
// line `index` (1-based) of the list, CR LF included.
std::string LogLine(const std::string& entry, int index);

// The report line for a message as a regular expression (its 9-character
// address as 4 hex digits, a colon, 4 hex digits), and compiled.
std::string ReportRegex(std::string_view message);
std::regex ReportPattern(std::string_view message);
// Cells the report line for a message takes on the console.
int ReportLength(std::string_view message);
// Row of the key prompt after that report line written from row 2, column
// 1: the cursor is on the row after the line's last cell (a line of exactly
// 80 cells leaves it at the start of the next row), and the prompt stands
// two line breaks later.
int ReportPromptRow(std::string_view message);

// The text of `length` cells in reading order from (row, col) of an 80-column
// terminal, running on into the next rows.
std::string CellsFrom(const PtyRun& run, int row, int col, int length);

// The text of row 24, the row below the frame, trailing blanks cut: where a
// run that ended with the fatal report leaves, once it has put the terminal
// back, the plain line that says why (when standard error is the terminal).
std::string RowBelowFrame(const PtyRun& run);
// The `length` cells of a plain line that may be longer than a row: written
// from row 24, it has scrolled the screen up by the rows it took more.
std::string PlainLineShown(const PtyRun& run, size_t length);
// That line for a failed call on `file` in `directory` (as the program's
// working directory, links resolved), with the host's text for its cause:
// "datwatch: DATWATCH.LOC in /tmp/x: No such file or directory".
std::string PlainLine(std::string_view file, const std::string& directory,
                      std::string_view cause);

// The text in single quotes, as one word of a POSIX shell command line.
std::string ShellQuote(std::string_view text);

// Pointers to the strings' bytes, then a null pointer: the argv or envp of
// an execve. The strings must stay as they are while it is used.
std::vector<char*> ExecArray(std::vector<std::string>& strings);

// Options that run the binary in `cwd`, everything else by default.
RunOptions OptionsIn(const std::string& cwd);
RunOptions OptionsIn(const FixtureDir& dir);
// Opens the fixture dir to everyone (mode 0777; ASSERT) and has the run take
// user kNobody and group kNoGroup.
void RunAsNobody(const FixtureDir& dir, RunOptions& options);
// Lets the binary run under strace: a sanitizer build's leak check cannot
// run under ptrace, so the run turns it off; everything else the sanitizers
// check still runs.
void AllowPtrace(RunOptions& options);

// The list of three entries whose entry 2, GONE2\, is the one missing:
// DATWATCH.LOC with NODE1\, GONE2\ and NODE3\, and the PCBOARD.DAT of
// entries 1 and 3, all in the fixture directory `root` (relative, empty for
// the fixture dir itself).
void WriteThreeEntries(FixtureDir& dir, const std::string& root);
// Draws into p what the key wait of that list's entry 2 shows over the
// frame: GONE2\'s check path on row 9, " FOUND " blanked, " NOT FOUND " and
// the miss prompt.
void DrawSecondEntryMiss(Picture& p);
// The screen after the first miss of that list (entry 2) ended in the fatal
// report for `message` on the console: the report line from row 2, column 1,
// " NOT FOUND " shown and " FOUND " blanked, no miss prompt, and row 9 still
// showing entry 2, so entry 3 was not checked (EXPECT).
void ExpectReportScreenAtFirstMiss(const PtyRun& run, std::string_view message);

// A process's state letter as /proc shows it (R, S, T, Z ...); 0 when it is
// gone.
char ProcessStateOf(pid_t pid);
// The id of a live process named datwatch in session `session` (a shell's or
// a wrapper's, started in a PtyRun whose pid() leads the session) whose
// parent is in that session too, so not a helper the run left; -1 when
// there is none.
pid_t DatwatchInSession(pid_t session);

// Pumps the terminal for a while without expecting anything: a program that
// should be waiting for a key has had the chance to go on, or to end, if it
// does not.
void GiveTheProgramTime(PtyRun& run);

// The pty master that the one live PtyRun of the test holds, -1 when there
// is none: tcgetattr on a master reads the modes of its slave, the child's
// terminal.
int FindPtyMaster();
// The modes of a pty nobody has touched (EXPECT on opening and reading it).
termios FreshPtyModes();
// Every flag word and control character is as wanted (EXPECT).
void ExpectModesEqual(const termios& got, const termios& want);
// The modes of the live run's terminal now (EXPECT on finding and reading it).
termios ModesOfTheTerminal();
// Pumps until the terminal shows the picture (ASSERT, with `when` and the
// cells that differ).
void AwaitPicture(PtyRun& run, const Picture& expected, std::string_view when);

// Starts the binary in `cwd` as under cron: in a new session without a
// controlling terminal, standard input from `stdin_path`, standard output
// and error to `stdout_path` and `stderr_path` (created or truncated; one
// file when both name it). `env` entries NAME=VALUE replace the inherited
// entry of that name, an entry NAME alone removes it. Returns the child's
// id, -1 when the fork fails; a redirection that fails ends the child with
// exit code 126.
pid_t StartWithoutTerminal(const std::string& cwd, const std::string& stdin_path,
                           const std::string& stdout_path, const std::string& stderr_path,
                           const std::vector<std::string>& env = {});
// Starts `runs` copies of the binary at once in the fixture dir, each
// started by StartWithoutTerminal, standard input from the
// fixture file `keys`, standard output and error to the fixture file
// "stdout<r>.txt" (r from 0); waits for all of them (ASSERT) and expects
// each to exit with code 0 and to write nothing there (EXPECT).
void RunAtOnceWithoutTerminal(const FixtureDir& dir, int runs, const std::string& keys);
// Reads the log from byte `start` on as CR LF lines: a torn last line fails
// (ASSERT), a line not among `counts`' keys fails (EXPECT), every other one
// adds 1 to its count.
void CountLogLines(const std::string& log, size_t start, std::map<std::string, int>& counts);

}  // namespace dwtest

#endif  // DATWATCH_TESTS_E2E_HARNESS_H_
