/*
 * Runs a program on a pseudo-terminal, feeds its output to a libvterm emulator and lets a test
 * compare the screen with an expected picture. A test fills a FixtureDir, builds RunOptions and
 * calls PtyRun::Start. From then on output moves only inside a wait, where Pump reads the master
 * and Feed hands the bytes to the emulator and to raw_. Reap records the child's end once;
 * WaitExit or the destructor sees to it. Rows and columns count from 1 in screens and pictures
 * alike. The last part holds pictures, fixtures and checks for the datwatch tests.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

// The test process's own environment; Start and StartWithoutTerminal copy it entry by entry,
// leaving out what they replace.
extern char** environ;

namespace dwtest {

// ---------------------------------------------------------------------------
// Code page 437.

namespace {

// Indexed by the byte itself. Bytes below 0x20 stand for their pictures, not for control codes,
// and byte 0 is a space, as an empty cell reads in CellAt.
constexpr std::array<char32_t, 256> kCp437 = {
    U' ',    U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'~', U'\u2302',
    U'\u00C7', U'\u00FC', U'\u00E9', U'\u00E2', U'\u00E4', U'\u00E0', U'\u00E5', U'\u00E7',
    U'\u00EA', U'\u00EB', U'\u00E8', U'\u00EF', U'\u00EE', U'\u00EC', U'\u00C4', U'\u00C5',
    U'\u00C9', U'\u00E6', U'\u00C6', U'\u00F4', U'\u00F6', U'\u00F2', U'\u00FB', U'\u00F9',
    U'\u00FF', U'\u00D6', U'\u00DC', U'\u00A2', U'\u00A3', U'\u00A5', U'\u20A7', U'\u0192',
    U'\u00E1', U'\u00ED', U'\u00F3', U'\u00FA', U'\u00F1', U'\u00D1', U'\u00AA', U'\u00BA',
    U'\u00BF', U'\u2310', U'\u00AC', U'\u00BD', U'\u00BC', U'\u00A1', U'\u00AB', U'\u00BB',
    U'\u2591', U'\u2592', U'\u2593', U'\u2502', U'\u2524', U'\u2561', U'\u2562', U'\u2556',
    U'\u2555', U'\u2563', U'\u2551', U'\u2557', U'\u255D', U'\u255C', U'\u255B', U'\u2510',
    U'\u2514', U'\u2534', U'\u252C', U'\u251C', U'\u2500', U'\u253C', U'\u255E', U'\u255F',
    U'\u255A', U'\u2554', U'\u2569', U'\u2566', U'\u2560', U'\u2550', U'\u256C', U'\u2567',
    U'\u2568', U'\u2564', U'\u2565', U'\u2559', U'\u2558', U'\u2552', U'\u2553', U'\u256B',
    U'\u256A', U'\u2518', U'\u250C', U'\u2588', U'\u2584', U'\u258C', U'\u2590', U'\u2580',
    U'\u03B1', U'\u00DF', U'\u0393', U'\u03C0', U'\u03A3', U'\u03C3', U'\u00B5', U'\u03C4',
    U'\u03A6', U'\u0398', U'\u03A9', U'\u03B4', U'\u221E', U'\u03C6', U'\u03B5', U'\u2229',
    U'\u2261', U'\u00B1', U'\u2265', U'\u2264', U'\u2320', U'\u2321', U'\u00F7', U'\u2248',
    U'\u00B0', U'\u2219', U'\u00B7', U'\u221A', U'\u207F', U'\u00B2', U'\u25A0', U'\u00A0',
};

// ANSI colour index 0-7 -> PC colour.
constexpr std::array<int, 8> kAnsiToPc = {0, 4, 2, 6, 1, 5, 3, 7};

// The cast makes the stream print a number. There is no zero padding, so a space comes out as
// U+20.
std::string Hex(char32_t ch) {
  std::ostringstream out;
  out << "U+" << std::hex << std::uppercase << static_cast<uint32_t>(ch);
  return out.str();
}

// Gives the glyph and its code, since a double and a single line, or two kinds of blank, are hard
// to tell apart in a test log.
std::string ShowGlyph(char32_t ch) {
  return "'" + Utf8(ch) + "' (" + Hex(ch) + ")";
}

}  // namespace

// The table has 256 entries, so no byte can index past its end.
char32_t Cp437ToUnicode(uint8_t byte) { return kCp437[byte]; }

// Encodes one code point in one to four bytes, chosen by its size. Surrogates and values above
// U+10FFFF are not singled out.
std::string Utf8(char32_t cp) {
  std::string out;
  const auto c = static_cast<uint32_t>(cp);
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+2554 takes this branch: 0xE0 | 2 gives E2, 0x80 | 0x15 gives 95 and 0x80 | 0x14 gives 94.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// One input byte may become up to three output bytes, so the size of the result is not a number of
// columns.
std::string Cp437ToUtf8(std::string_view bytes) {
  std::string out;
  for (char b : bytes) out += Utf8(Cp437ToUnicode(static_cast<uint8_t>(b)));
  return out;
}

// Gives one element for each code point, which is what lets WaitForText match one element per
// screen column. Continuation bytes are not checked for their 10xxxxxx form, and a sequence cut
// off by the end of the text yields the bits read so far.
std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    int extra = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07u;
    } else {
      // A byte that cannot start a sequence becomes the replacement character, and only that byte
      // is skipped, so decoding picks up again at the next one.
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    ++i;
    // The second condition keeps a lead byte near the end of the text from reading beyond it.
    for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
      cp = (cp << 6) | (static_cast<uint8_t>(text[i]) & 0x3Fu);
    }
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Fixture directory.

FixtureDir::FixtureDir() {
  // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer of our own and
  // not a literal.
  std::string pattern = "/tmp/datwatch-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}

// The error_code overload is used because an exception must not leave a destructor. A directory
// that cannot be removed is left behind without a word.
FixtureDir::~FixtureDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string FixtureDir::PathOf(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

// Makes the parent directories as needed and replaces an existing file. Binary mode keeps the
// bytes as given, so the CR LF line ends of the lists stay exact.
void FixtureDir::AddFile(std::string_view relative, std::string_view content) {
  const std::filesystem::path file(PathOf(relative));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open shows up here too, as the stream is then already in a failed state and the write
  // does nothing.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void FixtureDir::AddDir(std::string_view relative) {
  std::filesystem::create_directories(PathOf(relative));
}

// An error while looking, such as a directory that may not be searched, counts as not there.
bool FixtureDir::Exists(std::string_view relative) const {
  std::error_code ignored;
  return std::filesystem::exists(PathOf(relative), ignored);
}

// A file that is missing or cannot be opened reads as empty. A check against "" therefore also
// passes when the file was never made; use Exists where the difference matters.
std::string FixtureDir::ReadFile(std::string_view relative) const {
  std::ifstream in(PathOf(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Exit status.

std::string ExitStatus::Describe() const {
  // Asked first, since a run that was killed at the timeout has neither an exit code nor a signal
  // of its own to report.
  if (timed_out) return "still running at the timeout (killed)";
  if (exited) return "exit code " + std::to_string(code);
  if (signal != 0) {
    return "killed by signal " + std::to_string(signal) + " (" +
           strsignal(signal) + ")";
  }
  return "not started";
}

// Lets a failed expectation print the status in words instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  return out << status.Describe();
}

// ---------------------------------------------------------------------------
// libvterm callbacks.

struct VTermGlue {
  // The user pointer is the PtyRun given at registration. The positions are ignored, as CursorRow
  // and CursorCol ask the emulator's state; a return of 1 tells libvterm the event was handled.
  static int MoveCursor(VTermPos, VTermPos, int visible, void* user) {
    static_cast<PtyRun*>(user)->cursor_visible_ = visible != 0;
    return 1;
  }
  static int SetTermProp(VTermProp prop, VTermValue* value, void* user) {
    auto* run = static_cast<PtyRun*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) run->cursor_visible_ = value->boolean != 0;
    // Only ever set, never cleared here: it records that the alternate screen was entered at some
    // time, even if the program has left it since.
    if (prop == VTERM_PROP_ALTSCREEN && value->boolean != 0) {
      run->alt_screen_used_ = true;
    }
    return 1;
  }
  static int Bell(void* user) {
    ++static_cast<PtyRun*>(user)->bells_;
    return 1;
  }
  // Only counts the lines pushed off the top; their cells are not kept, so scrolled text can be
  // found in the raw output alone.
  static int PushLine(int, const VTermScreenCell*, void* user) {
    ++static_cast<PtyRun*>(user)->scrolled_lines_;
    return 1;
  }
  // libvterm's answers to terminal queries go back to the child.
  static void Output(const char* bytes, size_t length, void* user) {
    auto* run = static_cast<PtyRun*>(user);
    // There may be no master to answer through: prefill is fed to the emulator before the pty is
    // opened, and HangUp closes it while the emulator lives on.
    if (run->master_ >= 0) run->Send(std::string_view(bytes, length));
  }
};

namespace {

// The entries are matched by position to libvterm's struct, so their order must stay. libvterm
// keeps the pointer, so the table has to outlive the terminals that use it; a null entry means the
// event is not wanted.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,                   // damage
    nullptr,                   // moverect
    &VTermGlue::MoveCursor,    // movecursor
    &VTermGlue::SetTermProp,   // settermprop
    &VTermGlue::Bell,          // bell
    nullptr,                   // resize
    &VTermGlue::PushLine,      // sb_pushline
    nullptr,                   // sb_popline
};

// Dashes are dropped and case is folded, so "C.UTF-8" and "en_US.utf8" both contain "utf8" when
// compared.
bool LocaleIsUtf8(const std::string& locale) {
  std::string lower;
  for (char c : locale) {
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    if (c != '-') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.find("utf8") != std::string::npos;
}

// Start sets its own TERM, LANG and LC_ALL, and an inherited LC_ or LANGUAGE value could change
// the locale beside them. LINES and COLUMNS go too, because programs that honour them would take
// them over the size of the pty.
bool DropFromEnvironment(std::string_view entry) {
  const size_t eq = entry.find('=');
  // Without a '=' the position is npos and the whole entry serves as the name.
  const std::string_view name = entry.substr(0, eq);
  return name == "TERM" || name == "LANG" || name == "LANGUAGE" ||
         name == "LINES" || name == "COLUMNS" || name.substr(0, 3) == "LC_";
}

// Whether one of the entries names the inherited entry's variable.
bool ReplacedBy(const std::vector<std::string>& entries, std::string_view inherited) {
  // The names are compared whole, so TERM does not replace TERMINFO. An entry without '=' also
  // counts as naming its variable.
  const std::string_view name = inherited.substr(0, inherited.find('='));
  for (const std::string& entry : entries) {
    if (std::string_view(entry).substr(0, entry.find('=')) == name) return true;
  }
  return false;
}

// Gives a PC colour from 0 to 15, or -1 for a colour without one here, such as an RGB value or a
// palette index of 16 and up. ANSI red, index 1, gives 4; bright red, index 9, gives 4 + 8 = 12.
int ColourToPc(const VTermColor& colour, bool foreground) {
  // The defaults are asked about first, because libvterm marks a default colour on top of an
  // ordinary colour value, which the tests below would otherwise judge.
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&colour)) return 7;
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&colour)) return 0;
  if (!VTERM_COLOR_IS_INDEXED(&colour)) return -1;
  const int index = colour.indexed.idx;
  if (index < 8) return kAnsiToPc[static_cast<size_t>(index)];
  if (index < 16) return kAnsiToPc[static_cast<size_t>(index - 8)] + 8;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// PtyRun.

PtyRun::PtyRun(RunOptions options) : options_(std::move(options)) {
  // libvterm gets this object's address in the callbacks below, so a PtyRun must stay where it was
  // built.
  vt_ = vterm_new(options_.rows, options_.cols);
  // An explicit utf8 option wins over the locale, so emulator and program can be set to disagree
  // on purpose.
  vterm_set_utf8(vt_, options_.utf8.value_or(LocaleIsUtf8(options_.locale)) ? 1 : 0);
  vterm_output_set_callback(vt_, &VTermGlue::Output, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  // Without this libvterm has no second buffer and does not carry out a switch to the alternate
  // screen.
  vterm_screen_enable_altscreen(screen_, 1);
  // Comes last, so that the hard reset clears the screen with the callbacks and the alternate
  // buffer already in place.
  vterm_screen_reset(screen_, 1);
}

// A run nobody waited for is killed and then reaped with blocking, so that neither a running child
// nor a zombie outlives the test. A failed Start has no pid to kill but may still hold a master to
// close.
PtyRun::~PtyRun() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    Reap(true);
  }
  if (master_ >= 0) close(master_);
  vterm_free(vt_);
}

namespace {

// The session leader under job control: the binary's id, and what it does
// when the test asks for the terminal to be handed over (SIGUSR1: the
// binary's group in front, SIGUSR2: its own).
volatile sig_atomic_t g_leader_program = 0;

// Runs inside a signal handler, so it keeps to async-signal-safe calls. The leader has closed its
// standard descriptors and reaches its terminal through /dev/tty; if that is gone, after a hang-up
// for instance, nothing happens.
void LeaderPutsInFront(pid_t group) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  tcsetpgrp(fd, group);
  close(fd);
}

void LeaderGivesTheTerminalToTheProgram(int) {
  // The handler can interrupt the leader's wait loop, which looks at errno for EINTR, so the value
  // is put back on return.
  const int saved_errno = errno;
  LeaderPutsInFront(static_cast<pid_t>(g_leader_program));
  errno = saved_errno;
}

void LeaderTakesTheTerminalBack(int) {
  const int saved_errno = errno;
  // The leader made the session, so its own group has its own pid, which is pid_ in the test
  // process.
  LeaderPutsInFront(getpgrp());
  errno = saved_errno;
}

void LeaderHandles(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Lets an interrupted waitpid in the leader carry on after the handler.
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

// Opens the pty, prepares it, forks and, under job control, learns the binary's id. False with
// error() set means that something failed in the test process. A failure in the child comes as its
// exit code instead: 126 for the set-up, 125 for ids and limits, 127 for the exec.
bool PtyRun::Start() {
  // Goes to the emulator directly and not through Feed, so raw_ holds only what came from the pty.
  if (!options_.prefill.empty()) {
    vterm_input_write(vt_, options_.prefill.data(), options_.prefill.size());
  }
  // O_NOCTTY keeps the pty from becoming the test's own controlling terminal. O_CLOEXEC keeps
  // other programs the test starts from holding the master, since a hang-up happens only when its
  // last copy is closed.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error_ = std::string("pty: ") + std::strerror(errno);
    return false;
  }
  char slave_name[128];
  if (ptsname_r(master_, slave_name, sizeof slave_name) != 0) {
    error_ = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(options_.rows);
  size.ws_col = static_cast<unsigned short>(options_.cols);
  // Set before the fork, so the program finds the right size from its first look; a new pty has a
  // size of 0 by 0.
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) {
    error_ = std::string("TIOCSWINSZ: ") + std::strerror(errno);
    return false;
  }
  // Modes set through the master are those the program finds on its terminal, here again before it
  // starts.
  if (options_.initial_modes && tcsetattr(master_, TCSANOW, &*options_.initial_modes) != 0) {
    error_ = std::string("tcsetattr: ") + std::strerror(errno);
    return false;
  }
  // Pump reads until EAGAIN, and Send waits with poll; on a blocking master both could hang in the
  // call.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

  // Everything the child needs is built before the fork.
  std::vector<std::string> argv_strings{options_.binary};
  argv_strings.insert(argv_strings.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!DropFromEnvironment(*e) && !ReplacedBy(options_.extra_env, *e)) {
      env_strings.emplace_back(*e);
    }
  }
  env_strings.push_back("TERM=" + options_.term);
  env_strings.push_back("LANG=" + options_.locale);
  env_strings.push_back("LC_ALL=" + options_.locale);
  env_strings.insert(env_strings.end(), options_.extra_env.begin(), options_.extra_env.end());
  std::vector<char*> argv = ExecArray(argv_strings);
  std::vector<char*> envp = ExecArray(env_strings);
  const char* cwd = options_.cwd.empty() ? nullptr : options_.cwd.c_str();
  // A null path leaves that descriptor on the terminal.
  const char* in_path = options_.stdin_path ? options_.stdin_path->c_str() : nullptr;
  const char* out_path = options_.stdout_path ? options_.stdout_path->c_str() : nullptr;
  const char* err_path = options_.stderr_path ? options_.stderr_path->c_str() : nullptr;

  const std::optional<gid_t> run_gid = options_.run_as_gid;
  const std::optional<uid_t> run_uid = options_.run_as_uid;
  const std::optional<uint64_t> size_limit = options_.file_size_limit;
  const std::optional<uint64_t> data_limit = options_.data_limit;
  const bool job_control = options_.job_control;
  const bool in_background = options_.start_in_background;
  const bool leader_ignores_hang_up = options_.leader_ignores_hang_up;
  const std::vector<int> ignored_signals = options_.ignored_signals;
  // Under job control the session leader tells the binary's id through it.
  int id_pipe[2] = {-1, -1};
  // With close-on-exec the binary does not carry the pipe along. The leader's end of it closes
  // when the leader dies, which is how the read in the parent ends if no id was written.
  if (job_control && pipe2(id_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }

  pid_ = fork();
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    // The signal mask survives fork and exec, so signals blocked in the test process would stay
    // blocked in the program. An ignored SIGPIPE would be passed on in the same way.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    close(master_);
    // Must come before TIOCSCTTY: only a session leader without a terminal can take one. A freshly
    // forked child leads no group, so setsid is allowed.
    if (setsid() < 0) _exit(126);
    const int slave = open(slave_name, O_RDWR);
    if (slave < 0) _exit(126);
    if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    int in = slave;
    int out = slave;
    int err = slave;
    if (in_path != nullptr) in = open(in_path, O_RDONLY);
    if (out_path != nullptr) out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_path != nullptr) err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    // Whatever was opened ends up on 0, 1 and 2; the originals are closed only above 2, so that a
    // descriptor that already had its final number is not lost. The slave is skipped in the later
    // closes as it has been closed once.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (slave > 2) close(slave);
    if (in > 2 && in != slave) close(in);
    if (out > 2 && out != slave) close(out);
    if (err > 2 && err != slave) close(err);
    // Comes after the redirections, so relative paths for them are taken from the test's directory
    // and not from cwd.
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    if (job_control) {
      // From here the first child is the session leader and the second becomes the binary, as a
      // shell and its job would be.
      const pid_t program = fork();
      if (program < 0) _exit(126);
      if (program > 0) {
        // The session leader, like a shell: keeps no terminal descriptor,
        // waits for the binary and ends as it ended.
        setpgid(program, program);  // the binary does it too; either may be first
        // Ready to hand the terminal over before the test learns the id; it
        // never stops for doing so from behind.
        g_leader_program = program;
        signal(SIGTTOU, SIG_IGN);
        // Set only after the fork, so the binary does not inherit it: the leader survives the
        // hang-up while SIGHUP keeps its default in the binary.
        if (leader_ignores_hang_up) signal(SIGHUP, SIG_IGN);
        LeaderHandles(SIGUSR1, LeaderGivesTheTerminalToTheProgram);
        LeaderHandles(SIGUSR2, LeaderTakesTheTerminalBack);
        // A pid is far smaller than what a pipe writes in one piece, so the reader gets all of it
        // or nothing.
        ssize_t ignored = write(id_pipe[1], &program, sizeof program);
        (void)ignored;
        close(id_pipe[1]);
        // If the leader kept these, the pty would never report its end while the leader lives,
        // even with the binary's own descriptors closed.
        close(0);
        close(1);
        close(2);
        int raw_status = 0;
        // Stops are not asked for, so a suspended binary does not end this wait; only its death
        // does.
        while (waitpid(program, &raw_status, 0) < 0) {
          if (errno != EINTR) _exit(126);
        }
        if (WIFSIGNALED(raw_status)) {
          // The leader ignores or handles some signals, and raise would then not end it. With the
          // default restored, a binary killed by SIGHUP makes the leader die of SIGHUP, and Reap
          // in the test sees that signal.
          struct sigaction default_action {};
          default_action.sa_handler = SIG_DFL;
          sigaction(WTERMSIG(raw_status), &default_action, nullptr);
          raise(WTERMSIG(raw_status));
        }
        _exit(WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : 126);
      }
      close(id_pipe[1]);
      // A group of its own in front of the terminal; SIGTTOU blocked, since
      // the group is not in front yet when it asks.
      if (setpgid(0, 0) != 0) _exit(126);
      if (!in_background) {
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, nullptr);
        // Works through descriptor 2, so a start in the foreground under job control needs
        // standard error to be the terminal; otherwise the child ends with 126.
        if (tcsetpgrp(2, getpid()) != 0) _exit(126);
        sigprocmask(SIG_SETMASK, &none, nullptr);
      }
    }
    // An ignored signal stays ignored across execve. This comes after the second fork, so under
    // job control the leader is not touched.
    for (int signal_number : ignored_signals) signal(signal_number, SIG_IGN);
    if (run_gid || run_uid) {
      // The order is fixed: the extra groups and the group id need the privilege that setuid gives
      // away, so the user id comes last. A test without that privilege gets 125.
      if (setgroups(0, nullptr) != 0) _exit(125);
      if (run_gid && setgid(*run_gid) != 0) _exit(125);
      if (run_uid && setuid(*run_uid) != 0) _exit(125);
    }
    if (size_limit) {
      struct rlimit limit {};
      limit.rlim_cur = static_cast<rlim_t>(*size_limit);
      // The hard limit is lowered along with the soft one, so the program cannot raise its limit
      // again unless it is privileged.
      limit.rlim_max = static_cast<rlim_t>(*size_limit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    if (data_limit) {
      struct rlimit limit {};
      limit.rlim_cur = static_cast<rlim_t>(*data_limit);
      limit.rlim_max = static_cast<rlim_t>(*data_limit);
      if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(125);
    }
    // Takes the path as it stands, without a search in PATH, and returns only on failure.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Without job control the child is the binary itself, and both ids stay equal; Kill relies on
  // that.
  program_pid_ = pid_;
  if (job_control) {
    // Our own write end has to go before the read, or the read would wait for ever when the leader
    // dies without writing.
    close(id_pipe[1]);
    pid_t program = -1;
    ssize_t n;
    do {
      n = read(id_pipe[0], &program, sizeof program);
    } while (n < 0 && errno == EINTR);
    close(id_pipe[0]);
    // No id: the session leader failed before its fork and ends with 126.
    if (n == static_cast<ssize_t>(sizeof program)) program_pid_ = program;
  }
  return true;
}

// The binary goes first, then its leader; with only the leader killed the binary could run on by
// itself. Callers make sure that pid_ is positive and not yet reaped, since kill gives 0 and
// negative ids a wider meaning.
void PtyRun::Kill() {
  if (program_pid_ != pid_ && program_pid_ > 0) {
    // The binary's id is only safe to use while its session leader has not
    // ended, as it reaps the binary just before.
    Reap(false);
    if (reaped_) return;
    kill(program_pid_, SIGKILL);
  }
  kill(pid_, SIGKILL);
}

pid_t PtyRun::ForegroundGroup() const {
  // tcgetpgrp on the master tells the slave's foreground group.
  return master_ >= 0 ? tcgetpgrp(master_) : -1;
}

// Asks the leader with SIGUSR1 and then watches the pty until the binary's group is in front. The
// group has the binary's pid, as setpgid gave it.
bool PtyRun::BringToForeground(std::chrono::milliseconds timeout) {
  // Without job control pid_ is the binary, and an unhandled SIGUSR1 would kill it instead of
  // moving the terminal.
  if (!options_.job_control || pid_ <= 0 || reaped_ || program_pid_ <= 0) return false;
  if (kill(pid_, SIGUSR1) != 0) return false;
  return WaitUntil([&] { return ForegroundGroup() == program_pid_; }, timeout);
}

bool PtyRun::TakeTerminalBack(std::chrono::milliseconds timeout) {
  if (!options_.job_control || pid_ <= 0 || reaped_) return false;
  if (kill(pid_, SIGUSR2) != 0) return false;
  return WaitUntil([&] { return ForegroundGroup() == pid_; }, timeout);
}

// Writes everything, waiting in steps of 100 ms whenever the terminal's input is full, without an
// overall time limit. Any other error, as after the slave has gone, drops the rest silently.
void PtyRun::Send(std::string_view bytes) {
  while (!bytes.empty() && master_ >= 0) {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd p {master_, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return;
    }
  }
}

// Closing the last copy of the master is what hangs up: the system sends SIGHUP to the session
// leader, and reads at the slave end come back at once. The emulated screen stays as it was, but
// later output is lost.
void PtyRun::HangUp() {
  if (master_ >= 0) close(master_);
  master_ = -1;
  // No end of file can arrive through a closed master, so it is noted here; WaitExit then waits
  // only for the child's end.
  eof_ = true;
}

// Keeps raw_ and the emulated screen in step: both see the same bytes in the same order.
void PtyRun::Feed(const char* bytes, size_t length) {
  raw_.append(bytes, length);
  vterm_input_write(vt_, bytes, length);
}

// Waits up to wait_ms for the first output, then reads on without waiting until the master has no
// more. It may return early and with nothing read, so callers loop.
void PtyRun::Pump(int wait_ms) {
  if (master_ < 0 || eof_) return;
  struct pollfd p {master_, POLLIN, 0};
  const int ready = poll(&p, 1, wait_ms);
  if (ready <= 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      Feed(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing more for now. EIO (or 0): every slave descriptor is
    // closed, so nothing more will come once the child has ended; while it
    // runs, it may open its terminal again (nohup leaves no standard
    // descriptor on it, yet the program opens /dev/tty), as a terminal
    // window stays open for it.
    if (n == 0 || errno != EAGAIN) {
      // Lets the child's end be noticed here, as only an ended child turns a closed slave side
      // into a final end.
      Reap(false);
      if (reaped_) {
        eof_ = true;
      } else {
        // With no slave open, poll reports the hang-up at once every time, so without this pause
        // the callers' loops would spin.
        usleep(1000);
      }
    }
    return;
  }
}

// Safe to call at any time: before a start and after the child was collected it does nothing. The
// second guard matters because the system may give a reaped pid to another process.
void PtyRun::Reap(bool block) {
  if (pid_ <= 0 || reaped_) return;
  int raw_status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw_status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG the result is 0 while the child still runs, and status_ stays untouched.
  if (r != pid_) return;
  reaped_ = true;
  if (WIFEXITED(raw_status)) {
    status_.exited = true;
    status_.code = WEXITSTATUS(raw_status);
  } else if (WIFSIGNALED(raw_status)) {
    status_.signal = WTERMSIG(raw_status);
  }
}

// Checks, reaps and pumps in turn until the predicate holds, the terminal has ended or the time is
// up. The predicate may look at the screen or at process state, and is called many times, so it
// should have no lasting effects.
bool PtyRun::WaitUntil(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    Reap(false);
    // Nothing more can change the screen, so waiting out the timeout would be pointless; the last
    // look takes in what Reap has just found.
    if (eof_ || master_ < 0) return predicate();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return predicate();
    // Slices of at most 50 ms make sure that conditions which cause no output, such as a change of
    // foreground group, are still looked at again.
    Pump(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

// The text must stand in one row from the given column on; it is not followed into the next row.
// One code point is taken per column.
bool PtyRun::WaitForText(int row, int col, std::string_view utf8_text,
                         std::chrono::milliseconds timeout) {
  const std::vector<char32_t> wanted = DecodeUtf8(utf8_text);
  return WaitUntil(
      [&] {
        for (size_t i = 0; i < wanted.size(); ++i) {
          if (CellAt(row, col + static_cast<int>(i)).ch != wanted[i]) return false;
        }
        return true;
      },
      timeout);
}

// Collects the child's end and its last output. A child still running at the timeout is killed and
// reported as timed out.
ExitStatus PtyRun::WaitExit(std::chrono::milliseconds timeout) {
  // The end may already have been seen by a WaitUntil; a further call gives the same status again.
  if (pid_ <= 0 || reaped_) {
    Pump(0);
    return status_;
  }
  // Done when the child is reaped and the pty reports EOF (every slave
  // descriptor closed, all output read).
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Reap(false);
    if (reaped_ && eof_) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 20));
    if (!eof_) {
      Pump(wait_ms);
    } else {
      // After HangUp the end of the terminal is known before the child has ended, so Pump would
      // return at once; the sleep sets the pace for Reap.
      usleep(static_cast<useconds_t>(wait_ms) * 1000u);
    }
  }
  // Only a child that still runs is a timeout. One that has ended, while some other process holds
  // the terminal open, keeps its real status.
  if (!reaped_) {
    Kill();
    Reap(true);
    // Reap has just noted our own SIGKILL; that is wiped so that it does not look like the
    // program's own end.
    status_ = ExitStatus();
    status_.timed_out = true;
  }
  Pump(0);
  return status_;
}

namespace {

// A small file of /proc; empty when it cannot be read. (A stream would
// throw when the process goes away while it is read.)
std::string ReadProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read that fails halfway gives an empty text, not a part that could be taken for the whole.
    if (n < 0) text.clear();
    break;
  }
  close(fd);
  return text;
}

// The fields of /proc/<pid>/stat after the name (state first); empty when
// the process is gone.
std::string StatFieldsAfterName(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // For "12 (a) b) S 1 12 12" the last ')' is the one after b, and skipping it and the blank
  // leaves "S 1 12 12".
  const size_t name_end = stat.rfind(')');  // the name may hold ')'
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return "";
  return stat.substr(name_end + 2);
}

}  // namespace

// The kernel's state letter, such as 'T' for stopped or 'Z' for a zombie; 0 when the process is
// gone.
char ProcessStateOf(pid_t pid) {
  const std::string fields = StatFieldsAfterName(pid);
  return fields.empty() ? 0 : fields[0];
}

// Looks through /proc for a process named datwatch whose session, and whose parent's session, is
// the given one. Gives -1 when there is none at this moment, so a caller may have to ask again.
pid_t DatwatchInSession(pid_t session) {
  std::error_code error;
  // Processes come and go during the walk; the error_code forms end it instead of throwing.
  for (std::filesystem::directory_iterator entry("/proc", error), end;
       !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // Only the entries of /proc made up of digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ReadProcFile("/proc/" + name + "/comm") != "datwatch\n") continue;
    // The run's parent (the shell, a wrapper) is in the session too; a
    // helper that the run made and left (its parent init) is not.
    auto session_and_parent = [](pid_t of, pid_t& parent) {
      // state, parent, group, session
      std::istringstream fields(StatFieldsAfterName(of));
      std::string state;
      pid_t group = 0;
      pid_t its_session = -1;
      if (!(fields >> state >> parent >> group >> its_session) || state == "Z") return pid_t{-1};
      return its_session;
    };
    pid_t parent = 0;
    pid_t grandparent = 0;
    // The && matters: parent is filled in by the first call, and the second one needs it.
    if (session_and_parent(pid, parent) == session &&
        session_and_parent(parent, grandparent) == session) {
      return pid;
    }
  }
  return -1;
}

// Looks at the binary and not at its leader. The check of reaped_ keeps a finished run from being
// judged by a pid that may belong to another process by now.
bool PtyRun::WaitStopped(std::chrono::milliseconds timeout) {
  if (program_pid_ <= 0) return false;
  return WaitUntil([&] { return !reaped_ && ProcessStateOf(program_pid_) == 'T'; }, timeout);
}

// The emulator is resized before the pty, since TIOCSWINSZ sends SIGWINCH to the foreground group
// and the redraw must meet a screen of the new size. CellAt and RowText take their bounds from
// options_, so that changes as well.
void PtyRun::Resize(int rows, int cols) {
  options_.rows = rows;
  options_.cols = cols;
  vterm_set_size(vt_, rows, cols);
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (master_ >= 0) ioctl(master_, TIOCSWINSZ, &size);
}

// Changes the emulated screen behind the program's back: nothing is sent to the program and
// nothing is added to raw_.
void PtyRun::FeedTerminal(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
}

// The literals are split after \x1b where a digit follows, because a hex escape takes in all hex
// digits after it.
void PtyRun::ClearEmulatedScreen() {
  // Save the cursor and pen, erase with the default colours, restore.
  FeedTerminal("\x1b" "7\x1b[m\x1b[2J\x1b" "8");
}

// Turns libvterm's cell into a glyph and PC colours. Positions count from 1 and libvterm's from 0;
// a position off the screen gives a default Cell.
Cell PtyRun::CellAt(int row, int col) const {
  Cell cell;
  if (row < 1 || col < 1 || row > options_.rows || col > options_.cols) return cell;
  VTermScreenCell vc;
  std::memset(&vc, 0, sizeof vc);
  VTermPos pos{row - 1, col - 1};
  vterm_screen_get_cell(screen_, pos, &vc);
  cell.glyph.clear();
  // Entries after the first are combining characters. They go into glyph, while ch holds just the
  // base character, which is what the pictures compare.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i] != 0; ++i) {
    if (vc.chars[i] == static_cast<uint32_t>(-1)) break;  // right half of a wide glyph
    cell.glyph += Utf8(static_cast<char32_t>(vc.chars[i]));
  }
  if (cell.glyph.empty()) cell.glyph = " ";
  cell.ch = (vc.chars[0] == 0 || vc.chars[0] == static_cast<uint32_t>(-1))
                ? U' '
                : static_cast<char32_t>(vc.chars[0]);
  cell.bold = vc.attrs.bold != 0;
  int fg = ColourToPc(vc.fg, true);
  int bg = ColourToPc(vc.bg, false);
  // Bold brightens a dark foreground as on a PC: ANSI 3 becomes 6, and with bold 14. Colours
  // already bright, and -1, are left as they are.
  if (cell.bold && fg >= 0 && fg < 8) fg += 8;
  // Comes after the bold step, so with reverse it is the brightened colour that ends up as the
  // background.
  if (vc.attrs.reverse) std::swap(fg, bg);
  cell.fg = fg;
  cell.bg = bg;
  return cell;
}

std::string PtyRun::RowText(int row) const {
  std::string out;
  for (int col = 1; col <= options_.cols; ++col) out += Utf8(CellAt(row, col).ch);
  return out;
}

// Trailing blanks are cut from the rows, but empty rows stay, so line n of the text is row n of
// the screen. Cutting byte by byte is fine, as no part of a longer UTF-8 sequence equals a space.
std::string PtyRun::ScreenText() const {
  std::string out;
  for (int row = 1; row <= options_.rows; ++row) {
    std::string line = RowText(row);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

// Asks the emulator's state at the moment of the call; output not yet pumped is not in it.
int PtyRun::CursorRow() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row + 1;
}

int PtyRun::CursorCol() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

// ---------------------------------------------------------------------------
// Expected pictures.

Picture::Picture(int rows, int cols)
    : rows_(rows), cols_(cols), cells_(static_cast<size_t>(rows * cols)) {}

// Throws only when the index leaves the whole picture. A column too far to the right lands in the
// next row: at 80 columns, (1, 81) is the cell (2, 1).
const ExpectedCell& Picture::at(int row, int col) const {
  return cells_.at(static_cast<size_t>((row - 1) * cols_ + (col - 1)));
}

ExpectedCell& Picture::at(int row, int col) {
  return cells_.at(static_cast<size_t>((row - 1) * cols_ + (col - 1)));
}

// Both corners are included. The attribute is a PC text attribute: the low four bits are the
// foreground, the next four the background. The cells written are marked as checked.
void Picture::Fill(int row1, int col1, int row2, int col2, char32_t ch,
                   int attribute) {
  for (int r = row1; r <= row2; ++r) {
    for (int c = col1; c <= col2; ++c) {
      // Clips at the edges; without it a column past the right edge would write into the next row,
      // or at() would throw.
      if (r < 1 || c < 1 || r > rows_ || c > cols_) continue;
      at(r, c) = ExpectedCell{true, ch, attribute & 0x0F, (attribute >> 4) & 0x0F};
    }
  }
}

// At 80 columns, four characters from (1, 79) fill (1, 79), (1, 80), (2, 1) and (2, 2). Characters
// outside the picture are dropped.
void Picture::Text(int row, int col, std::string_view cp437, int attribute) {
  // Linear cell index, so a text runs on into the next row.
  long index = static_cast<long>(row - 1) * cols_ + (col - 1);
  for (char b : cp437) {
    if (index >= 0 && index < static_cast<long>(rows_) * cols_) {
      cells_[static_cast<size_t>(index)] =
          ExpectedCell{true, Cp437ToUnicode(static_cast<uint8_t>(b)),
                       attribute & 0x0F, (attribute >> 4) & 0x0F};
    }
    ++index;
  }
}

// Draws the edges without their ends and then the corners. The inside is not touched, so text
// there survives; text on an edge has to be written after the box.
void Picture::DoubleBox(int row1, int col1, int row2, int col2, int attribute) {
  Fill(row1, col1 + 1, row1, col2 - 1, U'\u2550', attribute);
  Fill(row2, col1 + 1, row2, col2 - 1, U'\u2550', attribute);
  Fill(row1 + 1, col1, row2 - 1, col1, U'\u2551', attribute);
  Fill(row1 + 1, col2, row2 - 1, col2, U'\u2551', attribute);
  Fill(row1, col1, row1, col1, U'\u2554', attribute);
  Fill(row1, col2, row1, col2, U'\u2557', attribute);
  Fill(row2, col1, row2, col1, U'\u255A', attribute);
  Fill(row2, col2, row2, col2, U'\u255D', attribute);
}

// The cell keeps its glyph and colours, but ComparePicture passes over it.
void Picture::Uncheck(int row, int col) { at(row, col).checked = false; }

namespace {

// Stand-ins a terminal without the double-line glyphs may show.
bool FrameStandIn(char32_t expected, char32_t got) {
  // Works in one direction only: a single line or ASCII sign is accepted where a double line is
  // expected, not the other way round.
  switch (expected) {
    case U'\u2554': return got == U'\u250C' || got == U'+';
    case U'\u2557': return got == U'\u2510' || got == U'+';
    case U'\u255A': return got == U'\u2514' || got == U'+';
    case U'\u255D': return got == U'\u2518' || got == U'+';
    case U'\u2550': return got == U'\u2500' || got == U'-' || got == U'=';
    case U'\u2551': return got == U'\u2502' || got == U'|';
    default: return false;
  }
}

}  // namespace

std::vector<std::string> ComparePicture(const PtyRun& run,
                                        const Picture& expected,
                                        const CompareOptions& options) {
  return ComparePicture(
      run.rows(), run.cols(), [&run](int row, int col) { return run.CellAt(row, col); },
      expected, options);
}

// An empty result means a match. Only the area both sides share is compared, so a picture larger
// than the screen is not a mismatch by itself.
std::vector<std::string> ComparePicture(int picture_rows, int picture_cols,
                                        const std::function<Cell(int, int)>& cell_at,
                                        const Picture& expected,
                                        const CompareOptions& options) {
  std::vector<std::string> mismatches;
  const int rows = std::min(picture_rows, expected.rows());
  const int cols = std::min(picture_cols, expected.cols());
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      const ExpectedCell& want = expected.at(r, c);
      if (!want.checked) continue;
      const Cell got = cell_at(r, c);
      const bool glyph_ok =
          got.ch == want.ch || (options.lenient_frame && FrameStandIn(want.ch, got.ch));
      // The foreground of a blank cannot be seen, so it counts only when blank_foreground asks for
      // it; its background always counts.
      const bool blank = want.ch == U' ';
      const bool fg_ok = got.fg == want.fg || (blank && !options.blank_foreground);
      const bool bg_ok = got.bg == want.bg;
      if (glyph_ok && fg_ok && bg_ok) continue;
      std::ostringstream line;
      line << "row " << r << " col " << c << ": expected " << ShowGlyph(want.ch)
           << " fg " << want.fg << " bg " << want.bg << ", got " << ShowGlyph(got.ch)
           << " fg " << got.fg << " bg " << got.bg << (got.bold ? " (bold)" : "");
      mismatches.push_back(line.str());
    }
  }
  return mismatches;
}

// Lists at most max_lines of the mismatches, as a shifted screen can give hundreds, and then shows
// the whole screen.
std::string DescribeMismatches(const PtyRun& run,
                               const std::vector<std::string>& mismatches,
                               size_t max_lines) {
  std::ostringstream out;
  out << mismatches.size() << " cell(s) differ\n";
  for (size_t i = 0; i < mismatches.size() && i < max_lines; ++i) {
    out << "  " << mismatches[i] << '\n';
  }
  if (mismatches.size() > max_lines) {
    out << "  ... and " << mismatches.size() - max_lines << " more\n";
  }
  out << "terminal shows:\n" << run.ScreenText();
  return out.str();
}

// ---------------------------------------------------------------------------
// Helpers shared by the product tests.

using namespace std::chrono_literals;

// For an 80-column screen. "[ Program Title ]" has 17 characters, so it starts at (80 - 17) / 2 =
// 31. Counts bytes, so the text must have one byte per column.
int Centre(std::string_view text) { return (80 - static_cast<int>(text.size())) / 2; }

// The order counts: the blanks go down first, then the boxes, then the titles on top of their
// upper edges. Row 25 is not drawn.
void DrawFrame(Picture& p) {
  p.Fill(1, 1, 24, 80, U' ', 7);
  p.DoubleBox(1, 1, 5, 80, kBoxColour);
  p.Text(1, Centre("[ Program Title ]"), "[ Program Title ]", kTitleAttribute);
  p.Text(3, Centre(kProgramLine), kProgramLine, 15);
  p.DoubleBox(7, 1, 11, 80, kBoxColour);
  p.Text(7, Centre("[ Checking Existance Of ]"), "[ Checking Existance Of ]",
         kTitleAttribute);
  p.DoubleBox(13, 5, 17, 21, kBoxColour);
  p.DoubleBox(13, 59, 17, 75, kBoxColour);
  p.DoubleBox(19, 1, 23, 80, kBoxColour);
  p.Text(19, Centre("[ Displays ]"), "[ Displays ]", kTitleAttribute);
}

Picture AllFoundPicture(const std::vector<std::string>& check_paths) {
  Picture p(25, 80);
  DrawFrame(p);
  // The paths are written one over the other without blanking between them, so the end of a longer
  // earlier path stays visible behind a shorter later one.
  for (const std::string& path : check_paths) p.Text(9, Centre(path), path, 15);
  p.Text(15, 10, std::string(kFound), 11);
  // Blanks columns 5 to 74 first; the message then overwrites its part with its own attribute.
  p.Text(21, 5, std::string(70, ' '), 12);
  p.Text(21, Centre(kAllExist), kAllExist, 15);
  return p;
}

namespace {

// The frame with the check path of a demo entry on row 9 (the demo's check
// paths are all as long, so the last one written hides the others).
Picture DemoPicture(const std::string& entry) {
  Picture p(25, 80);
  DrawFrame(p);
  p.Text(9, Centre(CheckPath(entry)), CheckPath(entry), 15);
  return p;
}

}  // namespace

// The demo's one miss is NODE3, which exists as a directory without the data file. Blanks stand
// where the found mark of the entry before was.
Picture DemoMissPicture() {
  Picture p = DemoPicture("NODE3\\");
  p.Text(15, 10, std::string(kFound.size(), ' '), 7);
  p.Text(15, 62, kNotFound, 11);
  p.Text(21, Centre(kMissPrompt), kMissPrompt, 15);
  return p;
}

// node2/pcboard.dat is in lower case, unlike the name CheckPath adds, so on a case-sensitive file
// system it is found only by a lookup that ignores case.
void WriteDemo(FixtureDir& dir) {
  dir.AddFile("DATWATCH.LOC", "NODE1\\\r\nnode2\\\r\nNODE3\\\r\nNODE4\\\r\n");
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  dir.AddFile("node2/pcboard.dat", "");
  dir.AddDir("NODE3");
  dir.AddFile("NODE4/PCBOARD.DAT", "");
}

// The last entry is found again, so the miss mark is blanked and the summary takes the place of
// the prompt.
Picture DemoEndPicture() {
  Picture p = DemoPicture("NODE4\\");
  p.Text(15, 10, kFound, 11);
  p.Text(15, 62, std::string(kNotFound.size(), ' '), 7);
  p.Text(21, 5, std::string(70, ' '), 12);
  p.Text(21, Centre(kErrorSummary), kErrorSummary, 15);
  return p;
}

Picture TitleOnlyPicture() {
  Picture p(25, 80);
  p.Fill(1, 1, 24, 80, U' ', 7);
  p.DoubleBox(1, 1, 5, 80, 14);
  // 78 is 0x4E, which gives foreground 14 on background 4.
  p.Text(1, Centre("[ Program Title ]"), "[ Program Title ]", 78);
  p.Text(3, Centre(kProgramLine), kProgramLine, 15);
  return p;
}

// Runs on into the next row like Picture::Text, but with a fixed width of 80, so it suits only
// pictures that wide.
void UncheckRun(Picture& p, int row, int col, int length) {
  for (int i = 0; i < length; ++i) {
    const int index = (row - 1) * 80 + (col - 1) + i;
    p.Uncheck(index / 80 + 1, index % 80 + 1);
  }
}

// Adds no separator: the entry must end in its own backslash, as in the list.
std::string CheckPath(const std::string& entry) { return entry + "PCBOARD.DAT"; }

// The index is the entry's line in the list, counted from 1. The CR LF is included, so whole logs
// can be built by joining such lines.
std::string LogLine(const std::string& entry, int index) {
  return "Could Not Open " + entry + "PCBOARD.DAT - Line # " + std::to_string(index) +
         " Of your DATWATCH.LOC file\r\n";
}

// The message goes in without escaping, so a character with a meaning in regular expressions keeps
// that meaning.
std::string ReportRegex(std::string_view message) {
  return std::string(message) + std::string(kReportTail) + "[0-9A-F]{4}:[0-9A-F]{4}";
}

std::regex ReportPattern(std::string_view message) { return std::regex(ReportRegex(message)); }

int ReportLength(std::string_view message) {
  // The 9 is the length of the address at the end: four hex digits, a colon and four more.
  return static_cast<int>(message.size() + kReportTail.size()) + 9;
}

// The report starts in row 2 and wraps at 80: a length of 60 gives row 4, one of 100 gives row 5.
int ReportPromptRow(std::string_view message) { return 2 + ReportLength(message) / 80 + 2; }

// The length counts cells, running on into the next row after column 80. The result is UTF-8, so
// it can have more bytes than that.
std::string CellsFrom(const PtyRun& run, int row, int col, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    const int index = (row - 1) * 80 + (col - 1) + i;
    out += Utf8(run.CellAt(index / 80 + 1, index % 80 + 1).ch);
  }
  return out;
}

std::string RowBelowFrame(const PtyRun& run) {
  std::string row = run.RowText(24);
  // For a blank row the search gives npos, and npos + 1 is 0, so the whole row is erased and the
  // result is empty.
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

std::string PlainLineShown(const PtyRun& run, size_t length) {
  // The text is taken to end in row 24: a length of 100 needs (100 + 79) / 80 = 2 rows and is read
  // from row 23. A length of 0 still counts as one row.
  const int rows = std::max<int>(1, static_cast<int>((length + 79) / 80));
  return CellsFrom(run, 24 - (rows - 1), 1, static_cast<int>(length));
}

std::string PlainLine(std::string_view file, const std::string& directory,
                      std::string_view cause) {
  // Resolves symbolic links, so the expected line holds the real path; throws when the directory
  // does not exist.
  const std::string real = std::filesystem::canonical(directory).string();
  return "datwatch: " + std::string(file) + " in " + real + ": " + std::string(cause);
}

// Nothing is special to sh within single quotes but the quote itself, which is written by closing,
// adding an escaped quote and opening again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged until
// the exec. The null at the end is what execve stops at.
std::vector<char*> ExecArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

RunOptions OptionsIn(const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return options;
}

RunOptions OptionsIn(const FixtureDir& dir) { return OptionsIn(dir.path()); }

void RunAsNobody(const FixtureDir& dir, RunOptions& options) {
  // mkdtemp makes the directory for its owner alone, so the other user could not reach or write
  // anything there. If this fails, the assertion leaves only this helper, with the ids not set.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  options.run_as_gid = kNoGroup;
  options.run_as_uid = kNobody;
}

// The leak check does not work in a traced process. The setting goes after any inherited options
// so that it wins, and Start drops the inherited variable in favour of this one.
void AllowPtrace(RunOptions& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.extra_env.push_back(std::string("ASAN_OPTIONS=") +
                              (asan != nullptr ? std::string(asan) + ":" : "") +
                              "detect_leaks=0");
}

// The middle entry is the one miss. The root is relative to the fixture directory, and an empty
// one means the directory itself.
void WriteThreeEntries(FixtureDir& dir, const std::string& root) {
  const std::string prefix = root.empty() ? "" : root + "/";
  dir.AddFile(prefix + "DATWATCH.LOC", "NODE1\\\r\nGONE2\\\r\nNODE3\\\r\n");
  dir.AddFile(prefix + "NODE1/PCBOARD.DAT", "");
  dir.AddFile(prefix + "NODE3/PCBOARD.DAT", "");
}

void DrawSecondEntryMiss(Picture& p) {
  p.Text(9, Centre(CheckPath("GONE2\\")), CheckPath("GONE2\\"), 15);
  p.Text(15, 10, std::string(7, ' '), 11);
  p.Text(15, 62, kNotFound, 11);
  p.Text(21, 16, kMissPrompt, 15);
}

void ExpectReportScreenAtFirstMiss(const PtyRun& run, std::string_view message) {
  // The cells are read for exactly the expected length and matched whole, so a report that is
  // shorter or differs in its fixed part fails.
  const std::string report = CellsFrom(run, 2, 1, ReportLength(message));
  EXPECT_TRUE(std::regex_match(report, ReportPattern(message)))
      << report << "\n" << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 15, 62, 11), kNotFound) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 15, 10, 7), std::string(7, ' ')) << "\" FOUND \" blanked";
  EXPECT_EQ(run.RowText(21).find("An Error Was Found"), std::string::npos) << run.ScreenText();
  EXPECT_NE(run.RowText(9).find("GONE2\\PCBOARD.DAT"), std::string::npos) << run.RowText(9);
}

// The predicate never holds, so this pumps output for the full 400 ms, or until the terminal ends.
// Tests use it before checking that something did not happen.
void GiveTheProgramTime(PtyRun& run) { run.WaitUntil([] { return false; }, 400ms); }

// Finds the master by where the descriptor links lead and gives the first one met, so the answer
// is definite only while the process holds a single master. Gives -1 when there is none.
int FindPtyMaster() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) {
      return std::stoi(e.path().filename().string());
    }
  }
  return -1;
}

termios FreshPtyModes() {
  termios modes{};
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The EXPECT forms are used because an ASSERT cannot return from a function with a result.
  EXPECT_GE(master, 0);
  EXPECT_EQ(tcgetattr(master, &modes), 0);
  close(master);
  return modes;
}

void ExpectModesEqual(const termios& got, const termios& want) {
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(got.c_cc[i], want.c_cc[i]) << "c_cc[" << i << "]";
}

termios ModesOfTheTerminal() {
  termios modes{};
  // The descriptor belongs to the PtyRun that opened it, so it is not closed here.
  const int master = FindPtyMaster();
  EXPECT_GE(master, 0);
  EXPECT_EQ(tcgetattr(master, &modes), 0);
  return modes;
}

void AwaitPicture(PtyRun& run, const Picture& expected, std::string_view when) {
  const bool shown = run.WaitUntil([&] { return ComparePicture(run, expected).empty(); });
  // The assertion returns only from this helper; a caller that must not go on has to check for the
  // failure itself.
  ASSERT_TRUE(shown) << when << ": " << DescribeMismatches(run, ComparePicture(run, expected));
}

// Starts the binary with files as its standard descriptors and gives its pid, or -1 if the fork
// failed. The caller has to wait for it.
pid_t StartWithoutTerminal(const std::string& cwd, const std::string& stdin_path,
                           const std::string& stdout_path, const std::string& stderr_path,
                           const std::vector<std::string>& env) {
  // Everything the child needs is built before the fork.
  const std::string binary = RunOptions().binary;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // An entry of env without '=' still drops the inherited variable here and is not added below,
    // so a bare name removes that variable.
    if (!ReplacedBy(env, *e)) env_strings.emplace_back(*e);
  }
  for (const std::string& entry : env) {
    if (entry.find('=') != std::string::npos) env_strings.push_back(entry);
  }
  std::vector<char*> envp = ExecArray(env_strings);
  const bool one_output = stdout_path == stderr_path;

  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  if (setsid() < 0) _exit(126);  // a new session without a terminal
  const int in = open(stdin_path.c_str(), O_RDONLY);
  const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With the same path for both, one descriptor is shared, so the outputs follow one another; two
  // separate opens would each write from the start of the file.
  const int err = one_output ? out : open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // chdir comes after the opens, so relative paths are taken from the test's directory.
  if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (in > 2) close(in);
  if (out > 2) close(out);
  if (err > 2 && err != out) close(err);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  execve(argv[0], argv, envp.data());
  _exit(127);
}

void RunAtOnceWithoutTerminal(const FixtureDir& dir, int runs, const std::string& keys) {
  std::vector<pid_t> pids;
  // All runs are started before the first is waited for, so that they can overlap. Each gets an
  // output file of its own, while the key file is shared.
  for (int r = 0; r < runs; ++r) {
    const std::string out = dir.PathOf("stdout" + std::to_string(r) + ".txt");
    const pid_t pid = StartWithoutTerminal(dir.path(), dir.PathOf(keys), out, out);
    ASSERT_GE(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "raw status " << status;
  }
  for (int r = 0; r < runs; ++r) {
    EXPECT_EQ(dir.ReadFile("stdout" + std::to_string(r) + ".txt"), "") << "run " << r;
  }
}

// The map must come in holding every line that may occur, as a line not in it is a failure and is
// not added. The start offset lets a caller skip a part of the log it does not want counted.
void CountLogLines(const std::string& log, size_t start, std::map<std::string, int>& counts) {
  while (start < log.size()) {
    const size_t end = log.find("\r\n", start);
    // Without its CR LF the last line was cut short, and counting stops there.
    ASSERT_NE(end, std::string::npos) << "torn last line: " << log.substr(start);
    const std::string line = log.substr(start, end + 2 - start);
    auto it = counts.find(line);
    EXPECT_TRUE(it != counts.end()) << "unexpected line at offset " << start << ": " << line;
    if (it != counts.end()) ++it->second;
    start = end + 2;
  }
}

}  // namespace dwtest
