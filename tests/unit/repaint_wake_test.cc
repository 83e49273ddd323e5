// The terminal session's wake descriptor: every signal that asks for a
// repaint makes it readable, so that a wait in poll() ends even when the
// signal came before the wait began; taking the request empties it.
#include "platform/posix/terminal/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace datwatch {
namespace {

bool Readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, 0) == 1;
}

// In a child whose controlling terminal is a fresh pty: 0 when every check
// holds, otherwise the number of the first that failed.
int CheckInChild() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 90;
  if (setsid() < 0) return 91;
  const int slave = open(ptsname(master), O_RDWR);  // controlling now
  if (slave < 0) return 92;
  auto tty = TtySession::Open();
  if (tty == nullptr || !tty->Enter()) return 93;
  const int wake = TtySession::RepaintWakeFd();
  if (wake < 0) return 1;
  if (Readable(wake)) return 2;  // nothing asked yet
  int check = 10;
  for (int signal_number : {SIGWINCH, SIGCONT}) {
    raise(signal_number);
    if (!Readable(wake)) return check;
    if (!TtySession::TakeRepaintRequest()) return check + 1;
    if (Readable(wake)) return check + 2;
    check += 10;
  }
  // Two requests before anyone looks: one repaint, then quiet.
  raise(SIGWINCH);
  raise(SIGWINCH);
  if (!TtySession::TakeRepaintRequest()) return 30;
  if (Readable(wake) || TtySession::TakeRepaintRequest()) return 31;
  return 0;
}

TEST(RepaintWakeTest, RepaintRequestsWakeAndTakingThemEmptiesTheWake) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(CheckInChild());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed";
}

}  // namespace
}  // namespace datwatch
