// A pseudo-terminal for a unit test: the master, and its slave opened so
// that it does not become the test's controlling terminal; both closed at
// the end. Base is the GoogleTest fixture to build on (::testing::Test, or
// ::testing::TestWithParam<...>).
#ifndef DATWATCH_TESTS_UNIT_PSEUDO_TERMINAL_H_
#define DATWATCH_TESTS_UNIT_PSEUDO_TERMINAL_H_

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace datwatch {

template <typename Base = ::testing::Test>
class PseudoTerminalTest : public Base {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_name_ = ptsname(master_);
    // Held open here for the whole test, so that the master never reads as
    // hung up while no one else has the slave open.
    slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  // Puts the slave in raw mode, or in line mode (ICANON) without echo.
  void SetSlaveMode(bool line_mode) {
    termios mode{};
    ASSERT_EQ(tcgetattr(slave_, &mode), 0);
    if (line_mode) {
      mode.c_lflag |= ICANON;
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    } else {
      cfmakeraw(&mode);
    }
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
  }

  // Types bytes on the master and waits until the slave has something to
  // read; nothing for no bytes.
  void Type(std::string_view bytes) {
    if (bytes.empty()) return;
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    pollfd readable{slave_, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
  }

  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

}  // namespace datwatch

#endif  // DATWATCH_TESTS_UNIT_PSEUDO_TERMINAL_H_
