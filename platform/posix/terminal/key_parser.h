// Turns the bytes a terminal sends for its keyboard into keys.
//
// One key is one character or one key sequence:
//  - a character: one byte below 80h (controls and DEL included), or a
//    whole well-formed UTF-8 character of 2-4 bytes, in both modes (a
//    terminal sends UTF-8 whatever the locale says); in 8-bit mode every
//    other byte is a character of its own;
//  - ESC [ (or, in 8-bit mode only, the single byte 9Bh) followed by
//    parameter bytes 30h-3Fh, intermediate bytes 20h-2Fh and a final byte
//    40h-7Eh: cursor, editing and function keys; ESC [ [ x (the Linux
//    console's F1-F5) is one key too;
//  - ESC O (in 8-bit mode also 8Fh), optional parameter bytes and a final
//    byte: cursor and function keys in application mode;
//  - ESC followed by a character (Alt+character);
//  - ESC alone: ESC followed by nothing for a while (the caller calls
//    Timeout()) or by another ESC.
// In UTF-8 mode the bytes 9Bh and 8Fh are not sequence introducers (no
// terminal sends 8-bit controls in UTF-8; the byte is invalid UTF-8 there).
// Some sequences are no keystroke and give no key at all:
//  - the markers around a bracketed paste, ESC [ 200 ~ and ESC [ 201 ~ (the
//    characters pasted between them are keys, as if typed);
//  - mouse reports: ESC [ M and three bytes (X10, a coordinate past 95 in
//    UTF-8 mode may be a two-byte character), ESC [ < ... M or m (SGR) and
//    ESC [ b ; x ; y M (three parameters);
//  - focus reports, ESC [ I and ESC [ O;
//  - the terminal's replies: every CSI sequence with a private marker
//    (< = > ?) first, as device attributes ESC [ ? ... c; device status
//    ESC [ ... n; cursor position ESC [ row ; col R (but ESC [ 1 ; m R with a
//    modifier m of 2-16 is F3 with Shift, Alt or Ctrl, as xterm sends it);
//    window reports ESC [ ... t; mode reports ESC [ ... $ y; and the control
//    strings OSC (ESC ] and a digit, L or l) and DCS (ESC P and a digit, >
//    or !), which run to BEL or ST (ESC \, or in 8-bit mode also 9Ch, and
//    9Dh and 90h introduce them there). A string cut short by Timeout() or
//    CAN or SUB gives no key either; ESC ] or ESC P followed by anything else
//    or by nothing for a while is Alt+] or Alt+P.
// A byte that cannot begin or continue a UTF-8 character is one key on its
// own; a UTF-8 character cut short by such a byte (or by Timeout()) is one
// key. In 8-bit mode a byte that can begin a UTF-8 character (C2h-F4h, most
// accented letters of Latin-1) therefore waits for more bytes or Timeout()
// like an ESC. A sequence broken off by a byte that does not belong to it (a
// control, ESC, a byte of 80h or above) is one key, and the byte then starts
// anew.
//
// Each key gets a BIOS-like value (scan code high, character low; character
// 0 for extended keys), following a US keyboard.
#ifndef DATWATCH_PLATFORM_POSIX_TERMINAL_KEY_PARSER_H_
#define DATWATCH_PLATFORM_POSIX_TERMINAL_KEY_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

namespace datwatch {

namespace keys {
inline constexpr uint16_t kEscape = 0x011B;
inline constexpr uint16_t kEnter = 0x1C0D;
inline constexpr uint16_t kBackspace = 0x0E08;
inline constexpr uint16_t kTab = 0x0F09;
inline constexpr uint16_t kShiftTab = 0x0F00;
inline constexpr uint16_t kUp = 0x4800;
inline constexpr uint16_t kDown = 0x5000;
inline constexpr uint16_t kLeft = 0x4B00;
inline constexpr uint16_t kRight = 0x4D00;
inline constexpr uint16_t kHome = 0x4700;
inline constexpr uint16_t kEnd = 0x4F00;
inline constexpr uint16_t kPageUp = 0x4900;
inline constexpr uint16_t kPageDown = 0x5100;
inline constexpr uint16_t kInsert = 0x5200;
inline constexpr uint16_t kDelete = 0x5300;
inline constexpr uint16_t kF1 = 0x3B00;  // F2-F10 follow at 0100h steps
inline constexpr uint16_t kF11 = 0x8500;
inline constexpr uint16_t kF12 = 0x8600;
// A sequence of no key we know.
inline constexpr uint16_t kUnknown = 0xFF00;
}  // namespace keys

class KeyParser {
 public:
  // utf8: the terminal sends UTF-8; otherwise (8-bit mode) it may send
  // single-byte characters too, and 9Bh and 8Fh introduce sequences.
  explicit KeyParser(bool utf8 = true) : utf8_(utf8) {}

  void Feed(uint8_t byte);
  void Feed(std::string_view bytes);
  // No byte came for a while: whatever is pending (a lone ESC, a sequence
  // or character cut short) becomes a key.
  void Timeout();
  // Whether bytes are held that only more bytes or Timeout() complete.
  bool Pending() const { return state_ != State::kGround; }

  bool HasKey() const { return !keys_.empty(); }
  size_t KeyCount() const { return keys_.size(); }
  // The oldest complete key; 0 when there is none.
  uint16_t TakeKey();
  // Drops the complete keys and anything pending.
  void Clear();

  bool utf8() const { return utf8_; }

 private:
  enum class State {
    kGround,
    kEscape,      // ESC
    kCsi,         // ESC [ or 9Bh, collecting
    kLinuxFKey,   // ESC [ [
    kSs3,         // ESC O or 8Fh, collecting
    kUtf8,        // inside a UTF-8 character
    kStringIntro,  // ESC ] or ESC P: a control string or Alt+] / Alt+P
    kString,       // inside an OSC or DCS string, up to BEL or ST
    kStringEscape,  // ESC inside a string: ST, or the string broken off
    kMouse,        // the three bytes of an X10 mouse report
  };

  void Ground(uint8_t byte);
  void StartSequence(bool ss3, bool eight_bit_introducer);
  void StartUtf8(uint8_t lead, bool alt);
  void EndSequence(uint8_t final_byte);
  // Whether the CSI sequence ending in final_byte is a report or reply of
  // the terminal, no keystroke.
  bool IsTerminalReport(uint8_t final_byte) const;
  void StartString(uint8_t introducer);
  void FeedString(uint8_t byte);
  void FeedMouse(uint8_t byte);
  void EndBroken();
  void Emit(uint16_t key) { keys_.push_back(key); }
  void EmitCharacter(char32_t code_point, bool alt);

  bool utf8_;
  State state_ = State::kGround;
  std::deque<uint16_t> keys_;

  // The sequence being collected.
  bool ss3_ = false;
  bool eight_bit_introducer_ = false;
  size_t sequence_bytes_ = 0;  // bytes after the introducer
  int params_[3] = {0, 0, 0};
  int param_count_ = 0;       // parameters begun
  bool odd_sequence_ = false;  // private marker or intermediates
  uint8_t private_marker_ = 0;  // < = > or ? as the first byte; 0: none
  uint8_t intermediate_ = 0;    // the last intermediate byte; 0: none

  // The control string (OSC or DCS) being passed over: its introducer.
  uint8_t string_introducer_ = 0;

  // The X10 mouse report being passed over.
  int mouse_left_ = 0;        // bytes (or characters) still to come
  bool mouse_lead_ = false;   // a UTF-8 lead byte may begin a coordinate

  // The UTF-8 character being collected.
  bool utf8_alt_ = false;
  int utf8_remaining_ = 0;
  uint8_t utf8_low_ = 0x80;
  uint8_t utf8_high_ = 0xBF;
  char32_t utf8_value_ = 0;
  uint8_t utf8_lead_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_TERMINAL_KEY_PARSER_H_
