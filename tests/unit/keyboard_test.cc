// The terminal keyboard reading keys from a pseudo-terminal.
#include "platform/terminal/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string_view>

#include <gtest/gtest.h>

#include "platform/terminal/key_parser.h"

namespace datwatch {
namespace {

// The keyboard on the slave side of a pseudo-terminal in raw mode.
class TerminalKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    termios mode{};
    ASSERT_EQ(tcgetattr(slave_, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    // Until the slave can read them.
    pollfd readable{slave_, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalKeyboardTest, KeysTypedAheadAreKeptUntilTaken) {
  TerminalKeyboard keyboard(slave_, true);
  EXPECT_FALSE(keyboard.KeyAvailable(0));
  Type("ab\x1b[A\xc3\xa9");
  EXPECT_TRUE(keyboard.KeyAvailable(0));
  EXPECT_EQ(keyboard.TakeKey(), 0x1E61);
  EXPECT_EQ(keyboard.TakeKey(), 0x3062);
  EXPECT_EQ(keyboard.TakeKey(), keys::kUp);
  EXPECT_EQ(keyboard.TakeKey(), 0x0082);
  EXPECT_FALSE(keyboard.KeyAvailable(0));
}

TEST_F(TerminalKeyboardTest, LoneEscapeBecomesAKeyWhenNothingFollows) {
  TerminalKeyboard keyboard(slave_, true);
  Type("\x1b");
  // Waiting longer than the escape timeout turns it into the Esc key.
  EXPECT_TRUE(keyboard.KeyAvailable(5000));
  EXPECT_EQ(keyboard.TakeKey(), keys::kEscape);

  // TakeKey waits through the timeout on its own.
  Type("\x1b");
  EXPECT_EQ(keyboard.TakeKey(), keys::kEscape);
}

TEST_F(TerminalKeyboardTest, FlushTypeAheadDropsEverythingWaiting) {
  TerminalKeyboard keyboard(slave_, true);
  Type("abc");
  EXPECT_TRUE(keyboard.KeyAvailable(0));  // parsed, not yet taken
  Type("def");                            // still in the terminal
  keyboard.FlushTypeAhead();
  EXPECT_FALSE(keyboard.KeyAvailable(0));
  Type("g");
  EXPECT_EQ(keyboard.TakeKey(), 0x2267);
}

TEST_F(TerminalKeyboardTest, HangUpEndsTheWait) {
  TerminalKeyboard keyboard(slave_, true);
  Type("q");
  EXPECT_TRUE(keyboard.KeyAvailable(0));
  close(master_);  // the terminal drops what it still holds
  master_ = -1;
  EXPECT_EQ(keyboard.TakeKey(), 0x1071);  // a key already read is kept
  EXPECT_EQ(keyboard.TakeKey(), 0);
  EXPECT_TRUE(keyboard.input_closed());
}

}  // namespace
}  // namespace datwatch
