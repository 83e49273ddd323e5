#include "platform/posix/tty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <string_view>

#include "platform/posix/presenter.h"

namespace datwatch {
namespace {

// State shared with the signal handlers. Everything the handlers touch is
// set up before they are installed and torn down after they are removed.
volatile sig_atomic_t g_fd = -1;
volatile sig_atomic_t g_entered = 0;
// 1 while the terminal is in the program's hands: its input mode set and
// the restore bytes not yet written since.
volatile sig_atomic_t g_taken_over = 0;
termios g_saved_mode;
termios g_input_mode;
std::atomic<const TerminalPresenter*> g_presenter{nullptr};
std::atomic<int> g_repaint{0};
// The self-pipe that a repaint request writes to, so that a wait in poll()
// ends for it even when the signal came just before the wait began.
volatile sig_atomic_t g_wake_read = -1;
volatile sig_atomic_t g_wake_write = -1;
static_assert(std::atomic<const TerminalPresenter*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Every signal whose default action ends the process, except SIGKILL (which
// cannot be caught) and SIGPIPE (ignored by the program), and the real-time
// signals SIGRTMIN to SIGRTMAX (IsEndSignal). SIGXFSZ, which the file layer
// ignores, stays ignored.
constexpr int kEndSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGSYS,  SIGTRAP,
    SIGILL,  SIGABRT, SIGBUS,    SIGFPE,  SIGSEGV,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Keeps errno for the scope: a handler leaves it as the code it interrupted
// had it. async-signal-safe.
class KeptErrno {
 public:
  KeptErrno() : saved_(errno) {}
  ~KeptErrno() { errno = saved_; }
  KeptErrno(const KeptErrno&) = delete;
  KeptErrno& operator=(const KeptErrno&) = delete;

 private:
  int saved_;
};

// The set of one signal.
sigset_t OnlySignal(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  return set;
}

// async-signal-safe. The flag first, then the byte: whoever empties the pipe
// before taking the flag sees every request.
void RequestRepaint() {
  const KeptErrno kept;
  g_repaint.store(1);
  const int fd = g_wake_write;
  if (fd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(fd, &byte, 1);  // full: already awake
  }
}

// By signal number: taken by the session, and the action it replaced.
struct sigaction g_previous[NSIG];
bool g_taken[NSIG] = {};

bool IsEndSignal(int signal_number) {
  for (int end : kEndSignals) {
    if (end == signal_number) return true;
  }
  return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
}

// Every signal a session may take.
sigset_t SessionSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (IsEndSignal(signal_number)) sigaddset(&set, signal_number);
  }
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  sigaddset(&set, SIGWINCH);
  return set;
}

// Every signal the session takes; blocked while one of its handlers runs
// and while the session changes what it holds.
const sigset_t g_session_signals = SessionSignals();

// Whether the process's group is the terminal's foreground group. Only then
// may it write to the terminal or set its modes; behind another job (after
// a suspend, or started with &) the terminal belongs to that job.
// async-signal-safe.
bool InFront(int fd) {
  const pid_t front = tcgetpgrp(fd);
  return front >= 0 && front == getpgrp();
}

// async-signal-safe: write() only.
void WriteRestoreBytes(int fd) {
  const TerminalPresenter* presenter =
      g_presenter.load(std::memory_order_acquire);
  if (presenter == nullptr) return;
  const std::string_view bytes = presenter->RestoreSequence();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The restore bytes and the saved mode, when the terminal is in the
// program's hands and the program is in front. async-signal-safe.
void PutTerminalBack() {
  const int fd = g_fd;
  if (fd < 0 || g_entered == 0 || g_taken_over == 0 || !InFront(fd)) return;
  WriteRestoreBytes(fd);
  tcsetattr(fd, TCSANOW, &g_saved_mode);
  g_taken_over = 0;
}

// After a continue: the input mode again and a repaint, when in front.
// Behind another job (bash's bg) the terminal is left as it is; the next
// continue in front, or the next look at the front (TakeWhenInFront), takes
// it. async-signal-safe.
void TakeTerminalAgain() {
  const int fd = g_fd;
  if (fd < 0 || g_entered == 0 || !InFront(fd)) return;
  tcsetattr(fd, TCSANOW, &g_input_mode);
  g_taken_over = 1;
  RequestRepaint();
}

void RaiseWithDefault(int signal_number) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  const sigset_t just_this = OnlySignal(signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
}

// Puts the terminal back, then takes the signal's default action: the end
// of the process (with a core dump where that is the default), or a stop.
void PutBackAndRaise(int signal_number) {
  PutTerminalBack();
  RaiseWithDefault(signal_number);
}

void OnStopSignal(int signal_number);

void InstallHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_mask = g_session_signals;
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

void OnStopSignal(int signal_number) {
  const KeptErrno kept;
  PutBackAndRaise(signal_number);  // stops here until SIGCONT
  InstallHandler(signal_number, OnStopSignal);
  TakeTerminalAgain();
}

void OnContinue(int) {
  const KeptErrno kept;
  TakeTerminalAgain();
}

void OnWindowChange(int) { RequestRepaint(); }

void (*HandlerFor(int signal_number))(int) {
  if (signal_number == SIGTSTP) return OnStopSignal;
  if (signal_number == SIGCONT) return OnContinue;
  if (signal_number == SIGWINCH) return OnWindowChange;
  return PutBackAndRaise;
}

// Only a signal at its default action is taken: one ignored at start stays
// ignored, and one that something caught before (a sanitizer's handler of
// faults, say) stays with it.
bool AtDefault(const struct sigaction& previous) {
  return (previous.sa_flags & SA_SIGINFO) == 0 &&
         previous.sa_handler == SIG_DFL;
}

// Blocks the session's signals for the scope.
class SignalBlock {
 public:
  SignalBlock() { sigprocmask(SIG_BLOCK, &g_session_signals, &previous_); }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous_;
};

// How often a wait for the front looks whether it came without a SIGCONT.
constexpr std::chrono::milliseconds kFrontLookInterval{100};

// Waits until the process's group is in front of the terminal. Behind, it
// asks for the terminal as any job does (tcdrain, a request only the front
// may make): the system then stops the group with SIGTTOU until a shell
// brings it to the front and continues it. Where the system lets the
// request through (SIGTTOU ignored or blocked), it waits for a SIGCONT and
// looks again. Nothing is written and no mode is set meanwhile, and the
// signals that end the process are not held, so that a kill (with the
// shell's SIGCONT) ends the wait at once. False when the terminal is gone,
// or when the system refuses the request (a group that no shell looks
// after, which can never be brought to the front).
bool WaitUntilInFront(int fd) {
  const sigset_t just_continue = OnlySignal(SIGCONT);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &just_continue, &previous);
  bool in_front = false;
  for (;;) {
    const pid_t front = tcgetpgrp(fd);
    if (front < 0) break;
    if (front == getpgrp()) {
      in_front = true;
      break;
    }
    if (tcdrain(fd) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (InFront(fd)) continue;
    // A shell's fg sends no SIGCONT to a job that is not stopped: the front
    // is looked at again now and then, so a job brought to it that way
    // takes the terminal all the same.
    const timespec look_again = {0, kFrontLookInterval.count() * 1000000L};
    sigtimedwait(&just_continue, nullptr, &look_again);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return in_front;
}

}  // namespace

std::unique_ptr<TtySession> TtySession::Open() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!isatty(fd)) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<TtySession>(new TtySession(fd));
}

TtySession::~TtySession() {
  Restore();
  close(fd_);
  if (g_wake_read >= 0) {
    close(g_wake_read);
    close(g_wake_write);
    g_wake_read = -1;
    g_wake_write = -1;
  }
}

bool TtySession::Enter() {
  if (entered_) return true;
  if (g_fd >= 0) return false;  // another session is entered
  if (!WaitUntilInFront(fd_)) return false;
  termios saved;
  if (tcgetattr(fd_, &saved) != 0) return false;
  termios mode = saved;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  mode.c_lflag |= ISIG;
  // IXON off: Ctrl-S and Ctrl-Q are keys, and output is never held.
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;

  SignalBlock block;
  if (g_wake_read < 0) {
    int wake[2];
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) == 0) {
      g_wake_read = wake[0];
      g_wake_write = wake[1];
    }
  }
  g_saved_mode = saved;
  g_input_mode = mode;
  if (tcsetattr(fd_, TCSANOW, &mode) != 0) return false;
  g_fd = fd_;
  g_entered = 1;
  g_taken_over = 1;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    g_taken[signal_number] = false;
    if (sigismember(&g_session_signals, signal_number) != 1) continue;
    if (sigaction(signal_number, nullptr, &g_previous[signal_number]) != 0) continue;
    if (!AtDefault(g_previous[signal_number])) continue;
    InstallHandler(signal_number, HandlerFor(signal_number));
    g_taken[signal_number] = true;
  }
  entered_ = true;
  return true;
}

void TtySession::set_restore_sequence_source(const TerminalPresenter* presenter) {
  g_presenter.store(presenter, std::memory_order_release);
}

void TtySession::Restore() {
  if (!entered_) return;
  SignalBlock block;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (g_taken[signal_number]) {
      sigaction(signal_number, &g_previous[signal_number], nullptr);
    }
    g_taken[signal_number] = false;
  }
  PutTerminalBack();
  g_taken_over = 0;
  g_entered = 0;
  g_fd = -1;
  entered_ = false;
}

bool TtySession::InHand() const { return entered_ && g_taken_over != 0 && InFront(fd_); }

bool TtySession::TakeWhenInFront() {
  if (!InFront(fd_)) return false;
  if (entered_ && g_taken_over == 0) {
    SignalBlock block;
    if (g_taken_over == 0) TakeTerminalAgain();
  }
  return true;
}

bool TtySession::AwaitForeground() {
  if (TakeWhenInFront()) return true;
  if (!WaitUntilInFront(fd_)) return false;
  // The SIGCONT that brought it to the front may have been taken by the
  // wait instead of the handler, or there was none.
  TakeWhenInFront();
  return true;
}

void TtySession::InputEnded() {
  if (!entered_ || !g_taken[SIGHUP]) return;  // SIGHUP ignored or not ours
  if (isatty(fd_) == 1) return;               // the terminal still answers
  // The hang-up's SIGHUP is on its way, or never comes (the session's
  // leader ignores it): the run ends now, as the signal would end it. The
  // terminal is gone, so nothing is written to it.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  g_taken_over = 0;
  RaiseWithDefault(SIGHUP);
}

bool TtySession::TakeRepaintRequest() {
  const int fd = g_wake_read;
  if (fd >= 0) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
  }
  return g_repaint.exchange(0) != 0;
}

int TtySession::RepaintWakeFd() { return g_wake_read; }

bool TtySession::WindowSize(int& rows, int& cols) const {
  winsize size = {};
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 ||
      size.ws_col == 0) {
    return false;
  }
  rows = size.ws_row;
  cols = size.ws_col;
  return true;
}

}  // namespace datwatch
