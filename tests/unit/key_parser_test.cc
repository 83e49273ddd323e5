// Keys from terminal bytes: the parser on its own, and the terminal
// keyboard reading from a pseudo-terminal.
#include "platform/posix/terminal/key_parser.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/terminal/keyboard.h"
#include "tests/unit/pseudo_terminal.h"

namespace datwatch {
namespace {

std::vector<uint16_t> TakeAll(KeyParser& parser) {
  std::vector<uint16_t> keys;
  while (parser.HasKey()) keys.push_back(parser.TakeKey());
  return keys;
}

struct CountCase {
  const char* name;
  std::string_view bytes;
  bool utf8;
  bool timeout;  // Timeout() after the bytes
  size_t keys;
};

class KeyCountTest : public ::testing::TestWithParam<CountCase> {};

// How many keys a byte string is, fed all at once and fed one byte per
// call: the split must not matter.
TEST_P(KeyCountTest, CountsKeys) {
  const CountCase& c = GetParam();
  KeyParser whole(c.utf8);
  whole.Feed(c.bytes);
  if (c.timeout) whole.Timeout();
  EXPECT_EQ(whole.KeyCount(), c.keys);
  EXPECT_FALSE(whole.Pending());

  KeyParser split(c.utf8);
  for (char byte : c.bytes) split.Feed(static_cast<uint8_t>(byte));
  if (c.timeout) split.Timeout();
  EXPECT_EQ(TakeAll(split), TakeAll(whole));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, KeyCountTest,
    ::testing::Values(
        CountCase{"letter", "a", true, false, 1},
        CountCase{"two_letters", "ab", true, false, 2},
        CountCase{"enter_and_controls", "\r\n\t\x7f\x03", true, false, 5},
        CountCase{"utf8_two_bytes", "\xc3\xa9", true, false, 1},
        CountCase{"utf8_three_bytes", "\xe2\x82\xac", true, false, 1},
        CountCase{"utf8_four_bytes", "\xf0\x9f\x98\x80", true, false, 1},
        CountCase{"utf8_mixed", "a\xc3\xa9z", true, false, 3},
        CountCase{"csi_up", "\x1b[A", true, false, 1},
        CountCase{"csi_ctrl_right", "\x1b[1;5C", true, false, 1},
        CountCase{"csi_delete", "\x1b[3~", true, false, 1},
        CountCase{"csi_f12_shift", "\x1b[24;2~", true, false, 1},
        CountCase{"ss3_f1", "\x1bOP", true, false, 1},
        CountCase{"ss3_modified", "\x1bO5P", true, false, 1},
        CountCase{"linux_f1", "\x1b[[A", true, false, 1},
        CountCase{"up_down", "\x1b[A\x1b[B", true, false, 2},
        CountCase{"alt_letter", "\x1b" "a", true, false, 1},
        CountCase{"alt_utf8", "\x1b\xc3\xa9", true, false, 1},
        CountCase{"alt_enter", "\x1b\r", true, false, 1},
        CountCase{"lone_escape", "\x1b", true, true, 1},
        CountCase{"two_escapes", "\x1b\x1b", true, true, 2},
        CountCase{"escape_then_csi", "\x1b\x1b[A", true, false, 2},
        CountCase{"alt_bracket", "\x1b[", true, true, 1},
        CountCase{"alt_o", "\x1bO", true, true, 1},
        CountCase{"csi_cut_short", "\x1b[1;", true, true, 1},
        CountCase{"csi_broken_by_letter_control", "\x1b[1\x03", true, false, 2},
        CountCase{"csi_broken_by_escape", "\x1b[1\x1b[B", true, false, 2},
        CountCase{"invalid_bytes", "\x80\xff\xc0\xc1", true, false, 4},
        CountCase{"utf8_cut_by_ascii", "\xe2\x82z", true, false, 2},
        CountCase{"utf8_overlong_lead", "\xe0\x80\x80", true, false, 3},
        CountCase{"utf8_surrogate", "\xed\xa0\x80", true, false, 3},
        CountCase{"utf8_cut_at_timeout", "\xe2\x82", true, true, 1},
        CountCase{"escape_then_invalid", "\x1b\x80", true, false, 2},
        CountCase{"c1_in_utf8_is_invalid", "\x9b" "A", true, false, 2},
        CountCase{"eight_bit_chars", "\xe9\xe8", false, true, 2},
        CountCase{"eight_bit_symbols", "\xa9\xb0\xff", false, false, 3},
        CountCase{"eight_bit_c1_csi", "\x9b" "A", false, false, 1},
        CountCase{"eight_bit_c1_ss3", "\x8fP", false, false, 1},
        CountCase{"eight_bit_alt", "\x1b\xe9", false, true, 1},
        // A UTF-8 terminal in a locale that is not UTF-8.
        CountCase{"eight_bit_utf8_two_bytes", "\xc3\xa9", false, false, 1},
        CountCase{"eight_bit_utf8_three_bytes", "\xe2\x82\xac", false, false, 1},
        CountCase{"eight_bit_utf8_four_bytes", "\xf0\x9f\x98\x80", false, false, 1},
        CountCase{"eight_bit_utf8_c1_continuation", "\xc3\x9b\xc3\x8f", false, false, 2},
        CountCase{"eight_bit_alt_utf8", "\x1b\xc3\xa9", false, false, 1},
        CountCase{"eight_bit_utf8_cut_by_ascii", "\xe2\x82z", false, false, 2},
        CountCase{"eight_bit_utf8_cut_by_lead", "\xc3\xc3\xa9", false, false, 2},
        CountCase{"eight_bit_utf8_cut_at_timeout", "\xf0\x9f\x98", false, true, 1},
        CountCase{"eight_bit_overlong", "\xe0\x80\x80", false, false, 3},
        // No keystroke: bracketed-paste markers (what is pasted counts),
        // mouse and focus reports, and the terminal's replies.
        CountCase{"paste_markers", "\x1b[200~ab\r\x1b[201~", true, false, 3},
        CountCase{"empty_paste", "\x1b[200~\x1b[201~", true, false, 0},
        CountCase{"mouse_sgr", "\x1b[<0;10;5M\x1b[<0;10;5m", true, false, 0},
        CountCase{"mouse_x10", "\x1b[M !!", true, false, 0},
        CountCase{"mouse_x10_then_key", "\x1b[M#!!a", true, false, 1},
        CountCase{"mouse_x10_high_bytes", "\x1b[M\xa0\xff\xfez", true, false, 1},
        CountCase{"mouse_x10_eight_bit", "\x1b[M\xc3\xff\xfez", false, false, 1},
        CountCase{"mouse_utf8_coordinates", "\x1b[M \xc2\x80\xdf\xbfz", true, false, 1},
        CountCase{"mouse_utf8_last_cut", "\x1b[M !\xc3", true, true, 0},
        CountCase{"mouse_urxvt", "\x1b[32;10;5M", true, false, 0},
        CountCase{"mouse_cut_short", "\x1b[M !", true, true, 0},
        CountCase{"focus_in_out", "\x1b[I\x1b[O", true, false, 0},
        CountCase{"osc_colour_bel", "\x1b]11;rgb:0000/0000/0000\x07", true, false, 0},
        CountCase{"osc_colour_st", "\x1b]10;rgb:ffff/ffff/ffff\x1b\\", true, false, 0},
        CountCase{"osc_title_report", "\x1b]lbash \xc3\xa9\x1b\\", true, false, 0},
        CountCase{"osc_then_key", "\x1b]11;rgb:0/0/0\x07q", true, false, 1},
        CountCase{"osc_cut_short", "\x1b]11;rgb:00", true, true, 0},
        CountCase{"osc_broken_by_sequence", "\x1b]11;rgb\x1b[A", true, false, 1},
        CountCase{"osc_cancelled", "\x1b]11;rgb\x18q", true, false, 1},
        CountCase{"dcs_status", "\x1bP1$r0m\x1b\\", true, false, 0},
        CountCase{"dcs_version", "\x1bP>|xterm(379)\x1b\\", true, false, 0},
        CountCase{"eight_bit_osc", "\x9d" "11;rgb:0/0/0\x9c", false, false, 0},
        CountCase{"eight_bit_dcs", "\x90" "1$r0m\x9cq", false, false, 1},
        CountCase{"cursor_position", "\x1b[12;40R", true, false, 0},
        CountCase{"cursor_position_top_left", "\x1b[1;1R", true, false, 0},
        CountCase{"shift_f3", "\x1b[1;2R", true, false, 1},
        CountCase{"device_status", "\x1b[0n", true, false, 0},
        CountCase{"device_attributes", "\x1b[?1;2c\x1b[>41;379;0c", true, false, 0},
        CountCase{"mode_report", "\x1b[?2004;1$y", true, false, 0},
        CountCase{"window_report", "\x1b[8;25;80t", true, false, 0},
        CountCase{"reply_then_key", "\x1b[12;40Rq", true, false, 1},
        // Alt+] and Alt+P are keys: nothing follows for a while, or a
        // character that begins no reply.
        CountCase{"alt_close_bracket", "\x1b]", true, true, 1},
        CountCase{"alt_close_bracket_then_letter", "\x1b]a", true, false, 2},
        CountCase{"alt_close_bracket_then_escape", "\x1b]\x1b", true, true, 2},
        CountCase{"alt_shift_p", "\x1bP", true, true, 1},
        CountCase{"alt_shift_p_then_letter", "\x1bPx", true, false, 2}),
    [](const ::testing::TestParamInfo<CountCase>& param_info) {
      return std::string(param_info.param.name);
    });

struct ValueCase {
  std::string_view bytes;
  uint16_t key;
};

TEST(KeyParserTest, KeysHaveBiosValues) {
  const ValueCase cases[] = {
      {"a", 0x1E61},
      {"A", 0x1E41},
      {" ", 0x3920},
      {"\r", keys::kEnter},
      {"\x7f", keys::kBackspace},
      {"\x01", 0x1E01},  // Ctrl+A
      {"\x1b[A", keys::kUp},
      {"\x1bOA", keys::kUp},
      {"\x1b[1;5D", keys::kLeft},
      {"\x1b[H", keys::kHome},
      {"\x1b[4~", keys::kEnd},
      {"\x1b[5~", keys::kPageUp},
      {"\x1b[6~", keys::kPageDown},
      {"\x1bOP", keys::kF1},
      {"\x1b[15~", 0x3F00},  // F5
      {"\x1b[21~", 0x4400},  // F10
      {"\x1b[24~", keys::kF12},
      {"\x1b[[B", 0x3C00},  // F2 on the Linux console
      {"\x1b[Z", keys::kShiftTab},
      {"\x1b" "a", 0x1E00},  // Alt+A
      {"\x1b" "1", 0x7800},  // Alt+1
      {"\xc3\xa9", 0x0082},  // é: code page 437 82h
      {"\xe2\x94\x80", 0x00C4},  // a box line
      {"\xe2\x82\xac", 0x003F},  // the euro sign has no PC code
      {"\x1b[99x", keys::kUnknown},
      {"\x1b[1;2R", keys::kF1 + 0x0200},  // Shift+F3
      {"\x1b[200~q\x1b[201~", 0x1071},   // pasted: the key as typed
      {"\x1b[M !!\r", keys::kEnter},     // after a mouse report
  };
  for (const ValueCase& c : cases) {
    KeyParser parser(true);
    parser.Feed(c.bytes);
    ASSERT_EQ(parser.KeyCount(), 1u) << c.bytes;
    EXPECT_EQ(parser.TakeKey(), c.key) << c.bytes;
  }
  KeyParser parser(true);
  parser.Feed("\x1b");
  EXPECT_TRUE(parser.Pending());
  EXPECT_FALSE(parser.HasKey());
  parser.Timeout();
  EXPECT_EQ(parser.TakeKey(), keys::kEscape);
  EXPECT_EQ(parser.TakeKey(), 0);  // none left

  parser.Feed("\x1b]");  // Alt+], or a reply still coming
  EXPECT_TRUE(parser.Pending());
  EXPECT_FALSE(parser.HasKey());
  parser.Timeout();
  EXPECT_EQ(parser.TakeKey(), 0x1B00);
}

// In 8-bit mode a UTF-8 character is the same key as in UTF-8 mode, and a
// lone byte is its Latin-1 character.
TEST(KeyParserTest, EightBitModeTakesUtf8AndLatin1Characters) {
  const ValueCase cases[] = {
      {"\xc3\xa9", 0x0082},      // é in UTF-8
      {"\xe2\x94\x80", 0x00C4},  // a box line
      {"\xe9", 0x0082},          // é in Latin-1, after the timeout
      {"\x1b\xc3\xa9", 0x0082},  // Alt+é
  };
  for (const ValueCase& c : cases) {
    KeyParser parser(false);
    parser.Feed(c.bytes);
    parser.Timeout();
    ASSERT_EQ(parser.KeyCount(), 1u) << c.bytes;
    EXPECT_EQ(parser.TakeKey(), c.key) << c.bytes;
  }
}

TEST(KeyParserTest, KeysStayInOrderUntilTakenAndClearDropsThem) {
  KeyParser parser(true);
  parser.Feed("x\x1b[A");
  parser.Feed("y\x1b");
  EXPECT_EQ(parser.KeyCount(), 3u);
  EXPECT_EQ(parser.TakeKey(), 0x2D78);
  parser.Feed("[B");
  EXPECT_EQ(TakeAll(parser), (std::vector<uint16_t>{keys::kUp, 0x1579,
                                                    keys::kDown}));
  parser.Feed("zz\x1b[1");
  parser.Clear();
  EXPECT_FALSE(parser.HasKey());
  EXPECT_FALSE(parser.Pending());
  parser.Feed("A");  // not the end of the dropped sequence
  EXPECT_EQ(parser.TakeKey(), 0x1E41);
}

// The keyboard on the slave side of a pseudo-terminal in raw mode.
class TerminalKeyboardTest : public PseudoTerminalTest<> {
 protected:
  void SetUp() override {
    PseudoTerminalTest::SetUp();
    if (HasFatalFailure()) return;
    SetSlaveMode(false);
  }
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

// A readable wake descriptor (a repaint request) ends a wait without limit
// at once; TakeKey waits on for a key. Should the wake be missed, a key
// typed 5 s later ends the wait instead, and the test fails.
TEST_F(TerminalKeyboardTest, AWakeEndsAWaitWithoutLimit) {
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  TerminalKeyboard keyboard(slave_, true, wake[0]);
  ASSERT_EQ(write(wake[1], "w", 1), 1);
  std::promise<void> returned;
  std::thread typist([&, done = returned.get_future()] {
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
      [[maybe_unused]] const ssize_t n = write(master_, "x", 1);
    }
  });
  const bool available = keyboard.KeyAvailable(-1);
  returned.set_value();
  typist.join();
  EXPECT_FALSE(available);

  Type("y");
  EXPECT_EQ(keyboard.TakeKey(), 0x1579);
  close(wake[0]);
  close(wake[1]);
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
