#include "platform/posix/tty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "platform/posix/presenter.h"

namespace datwatch {
namespace {

// State shared with the signal handlers. Everything the handlers touch is
// set up before they are installed and torn down after they are removed.
volatile sig_atomic_t g_fd = -1;
volatile sig_atomic_t g_entered = 0;
termios g_saved_mode;
termios g_input_mode;
std::atomic<const TerminalPresenter*> g_presenter{nullptr};
std::atomic<int> g_repaint{0};
static_assert(std::atomic<const TerminalPresenter*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kAllSignals[] = {SIGINT, SIGTERM,  SIGHUP,  SIGQUIT,
                               SIGTSTP, SIGCONT, SIGWINCH};
constexpr int kSignalCount = sizeof(kAllSignals) / sizeof(kAllSignals[0]);
struct sigaction g_previous[kSignalCount];
bool g_taken[kSignalCount] = {};

// async-signal-safe: write() and tcsetattr() only.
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

void PutTerminalBack() {
  const int fd = g_fd;
  if (fd < 0 || g_entered == 0) return;
  WriteRestoreBytes(fd);
  tcsetattr(fd, TCSANOW, &g_saved_mode);
}

void RaiseWithDefault(int signal_number) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
}

void OnEndSignal(int signal_number) {
  PutTerminalBack();
  RaiseWithDefault(signal_number);
}

void OnStopSignal(int signal_number);

void InstallHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int other : kAllSignals) sigaddset(&action.sa_mask, other);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

void OnStopSignal(int signal_number) {
  const int saved_errno = errno;
  PutTerminalBack();
  RaiseWithDefault(signal_number);  // stops here until SIGCONT
  InstallHandler(signal_number, OnStopSignal);
  if (g_fd >= 0 && g_entered != 0) tcsetattr(g_fd, TCSANOW, &g_input_mode);
  g_repaint.store(1);
  errno = saved_errno;
}

void OnContinue(int) {
  const int saved_errno = errno;
  if (g_fd >= 0 && g_entered != 0) tcsetattr(g_fd, TCSANOW, &g_input_mode);
  g_repaint.store(1);
  errno = saved_errno;
}

void OnWindowChange(int) { g_repaint.store(1); }

void (*HandlerFor(int signal_number))(int) {
  for (int end : kEndSignals) {
    if (end == signal_number) return OnEndSignal;
  }
  if (signal_number == SIGTSTP) return OnStopSignal;
  if (signal_number == SIGCONT) return OnContinue;
  return OnWindowChange;
}

bool IgnoredAtStart(const struct sigaction& previous) {
  return (previous.sa_flags & SA_SIGINFO) == 0 &&
         previous.sa_handler == SIG_IGN;
}

// Blocks the session's signals for the scope.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kAllSignals) sigaddset(&set, signal_number);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous_;
};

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
}

bool TtySession::Enter() {
  if (entered_) return true;
  if (g_fd >= 0) return false;  // another session is entered
  termios saved;
  if (tcgetattr(fd_, &saved) != 0) return false;
  termios mode = saved;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  mode.c_lflag |= ISIG;
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;

  SignalBlock block;
  g_saved_mode = saved;
  g_input_mode = mode;
  if (tcsetattr(fd_, TCSANOW, &mode) != 0) return false;
  g_fd = fd_;
  g_entered = 1;
  for (int i = 0; i < kSignalCount; ++i) {
    const int signal_number = kAllSignals[i];
    g_taken[i] = false;
    if (sigaction(signal_number, nullptr, &g_previous[i]) != 0) continue;
    if (IgnoredAtStart(g_previous[i])) continue;
    InstallHandler(signal_number, HandlerFor(signal_number));
    g_taken[i] = true;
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
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_taken[i]) sigaction(kAllSignals[i], &g_previous[i], nullptr);
    g_taken[i] = false;
  }
  PutTerminalBack();
  g_entered = 0;
  g_fd = -1;
  entered_ = false;
}

bool TtySession::TakeRepaintRequest() { return g_repaint.exchange(0) != 0; }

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
