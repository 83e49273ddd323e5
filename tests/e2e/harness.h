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

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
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
  // Further environment entries NAME=VALUE, added last. LINES and COLUMNS
  // are removed from the inherited environment.
  std::vector<std::string> extra_env;
  // Terminal size, set on the pty and on libvterm.
  int rows = 25;
  int cols = 80;
  // Redirections: stdin from this file (e.g. "/dev/null"), stdout to this
  // file (created or truncated). Unset: the pty slave.
  std::optional<std::string> stdin_path;
  std::optional<std::string> stdout_path;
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
  // Bytes fed to libvterm only, before the child starts (see top).
  std::string prefill;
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
  // The child's process id once Start() succeeded, else -1; e.g. to send it
  // a signal. Valid until it has been reaped.
  pid_t pid() const { return pid_; }

  // Types bytes at the terminal (writes them to the pty master).
  void Send(std::string_view bytes);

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
  friend struct VTermGlue;

  RunOptions options_;
  std::string error_;
  int master_ = -1;
  pid_t pid_ = -1;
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
// The mismatch lines (at most max_lines, then a count) followed by the
// terminal's text, for a failure message.
std::string DescribeMismatches(const PtyRun& run,
                               const std::vector<std::string>& mismatches,
                               size_t max_lines = 40);

}  // namespace dwtest

#endif  // DATWATCH_TESTS_E2E_HARNESS_H_
