#include "platform/posix/terminal/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <string_view>

#include "platform/posix/terminal/presenter.h"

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
// The process's group, which a session never changes: asked when it is
// opened and when it is entered, not at every look at the front.
pid_t g_own_group = -1;

bool InFront(int fd) {
  const pid_t front = tcgetpgrp(fd);
  return front >= 0 && front == g_own_group;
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
void (*HandlerFor(int signal_number))(int);

int InstallHandler(int signal_number, void (*handler)(int),
                   struct sigaction* previous = nullptr) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_mask = g_session_signals;
  action.sa_flags = SA_RESTART;
  return sigaction(signal_number, &action, previous);
}

// ---------------------------------------------------------------------------
// The stop watcher.
//
// A stopped process takes no signal but SIGKILL and SIGCONT: any other
// signal, even one whose default action ends it, waits until the process is
// continued. A shell whose kill sends no SIGCONT (dash, busybox ash, fish),
// or a kill from elsewhere, would thus leave the run stopped. So while the
// run is stopped (suspended, or behind another job waiting for the
// terminal) a small process of its own watches it: when a signal that ends
// the run waits for it, the watcher continues it, and the signal ends it at
// once. The watcher also tells once, after kAnnounceDelayNs, that the run
// waits for the terminal, when that is what it waits for. It is a process
// group of its own, ignores every signal, holds no descriptor but standard
// error and one on the run, and ends with the run, or when the run kills it
// after its wait.

// How often the watcher looks at the run, and when it tells that it waits.
constexpr long kWatchIntervalNs = 100L * 1000 * 1000;
constexpr long kAnnounceDelayNs = 1000L * 1000 * 1000;

constexpr char kWaitNotice[] =
    "datwatch: another process group holds the terminal; waiting for the foreground\n";

// Whether the notice was given in this run: a page shared with the
// watchers, which set it. Null when none could be made (then no notice).
volatile sig_atomic_t* g_noticed = nullptr;

using SignalBits = uint64_t;  // bit n-1: signal n, as /proc shows them

SignalBits Bit(int signal_number) { return SignalBits{1} << (signal_number - 1); }

// The signals that end the process when they are delivered now: the end
// signals at their default action or with the session's handler (which
// puts the terminal back and ends it). async-signal-safe.
SignalBits EndingSignalsNow() {
  SignalBits bits = 0;
  for (int signal_number = 1; signal_number < NSIG && signal_number <= 64; ++signal_number) {
    if (!IsEndSignal(signal_number)) continue;
    struct sigaction action = {};
    if (sigaction(signal_number, nullptr, &action) != 0) continue;
    if ((action.sa_flags & SA_SIGINFO) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == PutBackAndRaise) {
      bits |= Bit(signal_number);
    }
  }
  return bits;
}

long NanosecondsSince(const timespec& start) {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

// What /proc/<pid>/status tells of a process. async-signal-safe.
struct ProcessState {
  bool stopped = false;
  SignalBits pending = 0;  // to its main thread or to the whole process
  SignalBits blocked = 0;  // by its main thread
};

SignalBits HexAfter(const char* text, const char* end) {
  SignalBits value = 0;
  for (; text < end; ++text) {
    const char c = *text;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) break;
    value = (value << 4) | static_cast<SignalBits>(digit);
  }
  return value;
}

bool ReadProcessState(pid_t pid, ProcessState& state) {
  char path[40] = "/proc/";
  char digits[20];
  int count = 0;
  for (auto rest = static_cast<unsigned long>(pid); rest != 0 || count == 0; rest /= 10) {
    digits[count++] = static_cast<char>('0' + rest % 10);
  }
  int at = 6;
  while (count > 0) path[at++] = digits[--count];
  for (const char* tail = "/status"; *tail != '\0'; ++tail) path[at++] = *tail;
  path[at] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  size_t length = 0;
  for (;;) {
    const ssize_t n = read(fd, text + length, sizeof text - length);
    if (n > 0) {
      length += static_cast<size_t>(n);
      if (length < sizeof text) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  close(fd);
  state = {};
  const char* const end = text + length;
  for (const char* line = text; line < end;) {
    const char* line_end = line;
    while (line_end < end && *line_end != '\n') ++line_end;
    auto field = [&](const char* name, size_t size) {
      return static_cast<size_t>(line_end - line) > size &&
             std::string_view(line, size) == std::string_view(name, size);
    };
    if (field("State:\t", 7)) state.stopped = line[7] == 'T';
    if (field("SigPnd:\t", 8)) state.pending |= HexAfter(line + 8, line_end);
    if (field("ShdPnd:\t", 8)) state.pending |= HexAfter(line + 8, line_end);
    if (field("SigBlk:\t", 8)) state.blocked = HexAfter(line + 8, line_end);
    line = line_end + 1;
  }
  return true;
}

void OnNoticeAlarm(int) {}

// The notice on standard error, where it can be written without holding up
// the watcher: not on the terminal that the run waits for when that holds
// the output of jobs behind (TOSTOP), and never longer than a second (a
// terminal whose output is held by Ctrl-S, a full pipe).
void GiveWaitNotice() {
  if (isatty(STDERR_FILENO) == 1 && tcgetsid(STDERR_FILENO) == getsid(0)) {
    termios mode = {};
    if (tcgetattr(STDERR_FILENO, &mode) != 0 || (mode.c_lflag & TOSTOP) != 0) return;
  }
  struct sigaction alarm_action = {};
  alarm_action.sa_handler = OnNoticeAlarm;
  sigemptyset(&alarm_action.sa_mask);
  sigaction(SIGALRM, &alarm_action, nullptr);  // no SA_RESTART: the write ends
  alarm(1);
  [[maybe_unused]] const ssize_t ignored =
      write(STDERR_FILENO, kWaitNotice, sizeof kWaitNotice - 1);
  alarm(0);
}

[[noreturn]] void WatchTheRun(pid_t run, int run_fd, SignalBits ending, bool notice) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    sigaction(signal_number, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the run's is held: its terminal, files and pipes close as if
  // the watcher were not there.
  constexpr int kRunFd = 3;
  if (run_fd >= 0 && run_fd != kRunFd) {
    run_fd = dup2(run_fd, kRunFd) == kRunFd ? kRunFd : -1;
  }
  close_range(run_fd >= 0 ? kRunFd + 1 : kRunFd, ~0U, 0);
  close(STDIN_FILENO);
  close(STDOUT_FILENO);

  timespec start = {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool noticed = !notice || g_noticed == nullptr || *g_noticed != 0;
  for (;;) {
    if (run_fd >= 0) {
      pollfd ended = {run_fd, POLLIN, 0};
      if (poll(&ended, 1, static_cast<int>(kWatchIntervalNs / 1000000)) > 0) _exit(0);
    } else {
      const timespec interval = {0, kWatchIntervalNs};
      nanosleep(&interval, nullptr);
    }
    if (getppid() != run) _exit(0);  // the run is gone
    ProcessState state;
    if (ReadProcessState(run, state) && state.stopped &&
        (state.pending & ~state.blocked & ending) != 0) {
      kill(run, SIGCONT);  // the signal waiting ends it
    }
    if (!noticed && NanosecondsSince(start) >= kAnnounceDelayNs) {
      noticed = true;
      if (*g_noticed == 0) {
        *g_noticed = 1;
        GiveWaitNotice();
      }
    }
  }
}

// Starts a watcher of this process; -1 when none can be made (the run then
// waits as a stopped process does). async-signal-safe.
pid_t StartWatcher(bool notice) {
  const SignalBits ending = EndingSignalsNow();
  const pid_t run = getpid();
  const int run_fd = static_cast<int>(syscall(SYS_pidfd_open, run, 0));
  const pid_t watcher = _Fork();
  if (watcher == 0) {
    // A group of its own, so that what stops or ends the run's group (the
    // SIGTTOU of a wait for the terminal, kill %1) does not reach it: set
    // here and by the run, so that it holds before the run goes on. A name
    // of its own tells it from the run in a list of processes.
    setpgid(0, 0);
    prctl(PR_SET_NAME, "datwatch-watch", 0, 0, 0);
    WatchTheRun(run, run_fd, ending, notice);
  }
  if (watcher > 0) setpgid(watcher, watcher);
  if (run_fd >= 0) close(run_fd);
  return watcher;
}

// Ends and reaps the watcher. async-signal-safe.
void StopWatcher(pid_t watcher) {
  if (watcher <= 0) return;
  kill(watcher, SIGKILL);
  while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Ctrl-Z: the terminal put back, then the process stops. While it is
// stopped, every signal that ends it takes its default action and is not
// blocked, so that it ends the run at once when the run is continued (or
// its watcher continues it); continued, the session's handlers and mask
// come back and the terminal is taken again.
void OnStopSignal(int signal_number) {
  const KeptErrno kept;
  PutTerminalBack();
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t unblocked = OnlySignal(signal_number);
  for (int other = 1; other < NSIG; ++other) {
    if (!IsEndSignal(other)) continue;
    sigaddset(&unblocked, other);
    if (g_taken[other]) sigaction(other, &default_action, nullptr);
  }
  sigaction(signal_number, &default_action, nullptr);
  const pid_t watcher = StartWatcher(false);
  sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal_number);  // stops here until SIGCONT
  sigprocmask(SIG_BLOCK, &g_session_signals, nullptr);
  StopWatcher(watcher);
  for (int other = 1; other < NSIG; ++other) {
    if (g_taken[other] && (other == signal_number || IsEndSignal(other))) {
      InstallHandler(other, HandlerFor(other));
    }
  }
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
  const pid_t first_front = tcgetpgrp(fd);
  if (first_front < 0) return false;
  if (first_front == g_own_group) return true;
  const sigset_t just_continue = OnlySignal(SIGCONT);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &just_continue, &previous);
  if (g_noticed == nullptr) {
    void* page = mmap(nullptr, sizeof(sig_atomic_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) g_noticed = static_cast<volatile sig_atomic_t*>(page);
  }
  // Stopped behind, the run is ended by a kill all the same, and the user
  // is told after a while why nothing happens.
  const pid_t watcher = StartWatcher(true);
  bool in_front = false;
  for (pid_t front = first_front;; front = tcgetpgrp(fd)) {
    if (front < 0) break;
    if (front == g_own_group) {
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
  StopWatcher(watcher);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return in_front;
}

}  // namespace

std::unique_ptr<TtySession> TtySession::Open() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  g_own_group = getpgrp();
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
  g_own_group = getpgrp();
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
    // One call installs the handler and tells what it replaced; the
    // session's signals are blocked, so none reaches the handler before a
    // replaced action other than the default is put back.
    struct sigaction& previous = g_previous[signal_number];
    if (InstallHandler(signal_number, HandlerFor(signal_number), &previous) != 0) continue;
    if (!AtDefault(previous)) {
      sigaction(signal_number, &previous, nullptr);
      continue;
    }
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

bool TtySession::TakenOver() const { return entered_ && g_taken_over != 0; }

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
  // The flag is set before its byte is written: with the flag clear the
  // pipe is empty, and a byte written after the flag was taken here is
  // read below (its request is met by the repaint that follows, which
  // reads the size after this), so no byte is ever left without a flag.
  if (g_repaint.exchange(0) == 0) return false;
  const int fd = g_wake_read;
  if (fd >= 0) {
    char bytes[64];
    // A read gives all the pipe holds, up to the buffer's size.
    while (read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
    }
  }
  return true;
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
