// The terminal session on a pseudo-terminal that a child process takes as
// its controlling terminal: input mode, and the terminal put back on the
// signals that end, stop and continue the process.
#include "platform/posix/terminal/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/posix/terminal/presenter.h"
#include "platform/pc/video_memory.h"
#include "tests/unit/pseudo_terminal.h"

namespace datwatch {
namespace {

// The slave is held open here too, so the master never reads as hung up
// between children.
class TtySessionTest : public PseudoTerminalTest<> {
 protected:
  void TearDown() override {
    if (worker_ > 0) kill(worker_, SIGKILL);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    PseudoTerminalTest::TearDown();
  }

  // Starts a child that makes the pseudo-terminal its controlling
  // terminal, enters a session with a presenter on it, reports "ready"
  // and then reports repaint requests until it is ended by a signal.
  void StartChild() {
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ != 0) return;
    close(slave_);
    setsid();
    const int slave = open(slave_name_.c_str(), O_RDWR);  // controlling now
    if (slave < 0) _exit(10);
    RunSession();
  }

  [[noreturn]] void RunSession() {
    auto tty = TtySession::Open();
    if (tty == nullptr) _exit(11);
    TerminalPresenter presenter;
    TerminalPresenter::Options options;
    options.term = "xterm-256color";
    if (!presenter.Setup(tty->fd(), options)) _exit(12);
    VideoMemory video;
    video.SetCursorShape(VideoMemory::kInitialCursorShape |
                         VideoMemory::kHiddenBit);
    video.SetCursorPosition(0, 5, 7);
    presenter.Flush(video);
    tty->set_restore_sequence_source(&presenter);
    if (!tty->Enter()) _exit(13);
    // The signals wait until the child waits for them, so that none is
    // handled between the report and the wait.
    sigset_t session;
    sigset_t waiting;
    sigemptyset(&session);
    for (int signal_number : {SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&session, signal_number);
    sigprocmask(SIG_BLOCK, &session, &waiting);
    const std::string ready = "<pid " + std::to_string(getpid()) + "><ready>";
    if (write(tty->fd(), ready.data(), ready.size()) < 0) _exit(14);
    for (;;) {
      sigsuspend(&waiting);
      if (TtySession::TakeRepaintRequest()) {
        int rows = 0;
        int cols = 0;
        tty->WindowSize(rows, cols);
        const std::string note =
            "<repaint " + std::to_string(rows) + "x" + std::to_string(cols) + ">";
        if (write(tty->fd(), note.data(), note.size()) < 0) _exit(15);
      }
    }
  }

  // Reads terminal output until marker shows up; returns all of it.
  std::string ReadUntil(std::string_view marker) {
    std::string seen;
    while (seen.find(marker) == std::string::npos) {
      pollfd readable{master_, POLLIN, 0};
      if (poll(&readable, 1, 10000) != 1) {
        ADD_FAILURE() << "no " << marker << " in " << seen;
        return seen;
      }
      char buffer[512];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        ADD_FAILURE() << "terminal closed before " << marker;
        return seen;
      }
      seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
  }

  tcflag_t LocalFlags() {
    termios mode{};
    EXPECT_EQ(tcgetattr(master_, &mode), 0);
    return mode.c_lflag;
  }

  pid_t child_ = -1;
  pid_t worker_ = -1;  // grandchild running the session
};

TEST_F(TtySessionTest, EndSignalPutsTheTerminalBackAndEndsTheProcess) {
  const tcflag_t before = LocalFlags();
  ASSERT_NE(before & ECHO, 0u);
  ASSERT_NE(before & ICANON, 0u);
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    StartChild();
    ReadUntil("<ready>");
    const tcflag_t entered = LocalFlags();
    EXPECT_EQ(entered & (ECHO | ICANON), 0u);
    EXPECT_NE(entered & ISIG, 0u);

    kill(child_, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    child_ = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(LocalFlags(), before);
    // The cursor was shown again (cnorm of xterm-256color ends in ?25h).
    EXPECT_NE(ReadUntil("\x1b[?25h").find("\x1b[?25h"), std::string::npos);
  }
}

// A stop needs a process group that is not orphaned, as under a shell: the
// child leads the session and runs the session in a grandchild in a
// foreground group of its own, reporting its stops and continuing it on
// request.
TEST_F(TtySessionTest, StopRestoresAndContinueReentersAndAsksForRepaint) {
  const tcflag_t before = LocalFlags();
  int report[2];
  int command[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(command), 0);
  child_ = fork();
  ASSERT_GE(child_, 0);
  if (child_ == 0) {
    close(slave_);
    setsid();
    const int slave = open(slave_name_.c_str(), O_RDWR);
    if (slave < 0) _exit(10);
    const pid_t worker = fork();
    if (worker == 0) {
      setpgid(0, 0);
      while (tcgetpgrp(slave) != getpgrp()) usleep(1000);
      child_ = 0;
      RunSession();
    }
    setpgid(worker, worker);
    tcsetpgrp(slave, worker);
    for (;;) {
      int status = 0;
      if (waitpid(worker, &status, WUNTRACED) != worker) _exit(0);
      if (!WIFSTOPPED(status)) _exit(0);
      char c = 'S';
      if (write(report[1], &c, 1) != 1) _exit(16);
      if (read(command[0], &c, 1) != 1) _exit(17);
      kill(worker, SIGCONT);
    }
  }
  const std::string ready = ReadUntil("<ready>");
  const size_t at = ready.find("<pid ");
  ASSERT_NE(at, std::string::npos);
  worker_ = static_cast<pid_t>(std::stol(ready.substr(at + 5)));

  kill(worker_, SIGTSTP);
  char c = 0;
  ASSERT_EQ(read(report[0], &c, 1), 1);
  EXPECT_EQ(c, 'S');
  EXPECT_EQ(LocalFlags(), before);
  ReadUntil("\x1b[?25h");

  c = 'c';
  ASSERT_EQ(write(command[1], &c, 1), 1);
  ReadUntil("<repaint");
  EXPECT_EQ(LocalFlags() & (ECHO | ICANON), 0u);
  for (int fd : {report[0], report[1], command[0], command[1]}) close(fd);
}

TEST_F(TtySessionTest, WindowChangeAsksForRepaintWithTheNewSize) {
  StartChild();
  ReadUntil("<ready>");
  winsize size{};
  size.ws_row = 31;
  size.ws_col = 97;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  ReadUntil("<repaint 31x97>");
}

void CaughtBefore(int) {}
void CaughtBeforeWithInfo(int, siginfo_t*, void*) {}

// What a signal's action is, as far as a session may change it.
enum class Action { kDefault, kIgnored, kCaught, kCaughtWithInfo, kOther };

Action ActionOf(int signal_number) {
  struct sigaction now {};
  if (sigaction(signal_number, nullptr, &now) != 0) return Action::kOther;
  if ((now.sa_flags & SA_SIGINFO) != 0) {
    return now.sa_sigaction == CaughtBeforeWithInfo ? Action::kCaughtWithInfo : Action::kOther;
  }
  if (now.sa_handler == SIG_DFL) return Action::kDefault;
  if (now.sa_handler == SIG_IGN) return Action::kIgnored;
  return now.sa_handler == CaughtBefore ? Action::kCaught : Action::kOther;
}

// Only signals at their default action are the session's; one ignored or
// caught before keeps that action while the session holds the terminal and
// after, and the session's own go back to the default when it ends.
TEST_F(TtySessionTest, SignalsNotAtTheirDefaultKeepTheirActionThroughASession) {
  struct Case {
    int signal_number;
    Action before;
  };
  const Case cases[] = {
      {SIGINT, Action::kIgnored},         {SIGHUP, Action::kIgnored},
      {SIGTERM, Action::kCaught},         {SIGTSTP, Action::kIgnored},
      {SIGUSR1, Action::kCaughtWithInfo}, {SIGRTMIN + 2, Action::kCaught},
      {SIGQUIT, Action::kDefault},        {SIGCONT, Action::kDefault},
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(slave_);
    setsid();
    const int slave = open(slave_name_.c_str(), O_RDWR);
    if (slave < 0) _exit(100);
    for (const Case& c : cases) {
      struct sigaction action {};
      sigemptyset(&action.sa_mask);
      if (c.before == Action::kIgnored) action.sa_handler = SIG_IGN;
      if (c.before == Action::kCaught) action.sa_handler = CaughtBefore;
      if (c.before == Action::kCaughtWithInfo) {
        action.sa_sigaction = CaughtBeforeWithInfo;
        action.sa_flags = SA_SIGINFO;
      }
      if (c.before != Action::kDefault && sigaction(c.signal_number, &action, nullptr) != 0) {
        _exit(101);
      }
    }
    auto tty = TtySession::Open();
    if (tty == nullptr || !tty->Enter()) _exit(102);
    // Exit code: the first case (1-based) that is wrong in the session, or
    // 50 + the first that is wrong after it.
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Action want =
          cases[i].before == Action::kDefault ? Action::kOther : cases[i].before;
      if (ActionOf(cases[i].signal_number) != want) _exit(static_cast<int>(i + 1));
    }
    tty.reset();
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (ActionOf(cases[i].signal_number) != cases[i].before) _exit(static_cast<int>(50 + i + 1));
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1..: wrong in the session, 51..: wrong after it";
}

TEST(TtySessionOpenTest, NoControllingTerminalGivesNoSession) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();  // a new session has no controlling terminal
    _exit(TtySession::Open() == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace datwatch
