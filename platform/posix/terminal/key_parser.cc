#include "platform/posix/terminal/key_parser.h"

#include "platform/pc/cp437.h"

namespace datwatch {
namespace {

constexpr uint8_t kEsc = 0x1B;

// Scan code of a printable ASCII character on a US keyboard; 0 if none.
uint8_t ScanOf(char c) {
  struct Row {
    std::string_view plain;
    std::string_view shifted;
    uint8_t first_scan;
  };
  static constexpr Row kRows[] = {
      {"1234567890-=", "!@#$%^&*()_+", 0x02},
      {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
      {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
      {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
  };
  if (c == ' ') return 0x39;
  for (const Row& row : kRows) {
    size_t at = row.plain.find(c);
    if (at == std::string_view::npos) at = row.shifted.find(c);
    if (at != std::string_view::npos) {
      return static_cast<uint8_t>(row.first_scan + at);
    }
  }
  return 0;
}

uint16_t Key(uint8_t scan, uint8_t character) {
  return static_cast<uint16_t>((scan << 8) | character);
}

// A byte below 80h as a key of its own.
uint16_t AsciiKey(uint8_t byte) {
  switch (byte) {
    case 0x00: return 0x0300;  // Ctrl+2 / Ctrl+Space
    case 0x08: return keys::kBackspace;
    case 0x09: return keys::kTab;
    case 0x0A: return 0x1C0A;  // Ctrl+Enter
    case 0x0D: return keys::kEnter;
    case 0x1B: return keys::kEscape;
    case 0x1C: return 0x2B1C;
    case 0x1D: return 0x1B1D;
    case 0x1E: return 0x071E;
    case 0x1F: return 0x0C1F;
    case 0x7F: return keys::kBackspace;
    default: break;
  }
  if (byte < 0x20) {
    // Ctrl+letter: the letter's scan code.
    return Key(ScanOf(static_cast<char>('a' + byte - 1)), byte);
  }
  return Key(ScanOf(static_cast<char>(byte)), byte);
}

// Alt with a byte below 80h.
uint16_t AltAsciiKey(uint8_t byte) {
  if (byte >= '1' && byte <= '9') return Key(static_cast<uint8_t>(0x78 + byte - '1'), 0);
  if (byte == '0') return 0x8100;
  if (byte == '-') return 0x8200;
  if (byte == '=') return 0x8300;
  if (byte == 0x09) return 0xA500;
  const uint16_t plain = AsciiKey(byte);
  const uint8_t scan = static_cast<uint8_t>(plain >> 8);
  return scan != 0 ? Key(scan, 0) : plain;
}

// Keys of a final byte that means the same after CSI and SS3.
uint16_t CursorKey(uint8_t final_byte) {
  switch (final_byte) {
    case 'A': return keys::kUp;
    case 'B': return keys::kDown;
    case 'C': return keys::kRight;
    case 'D': return keys::kLeft;
    case 'H': return keys::kHome;
    case 'F': return keys::kEnd;
    case 'E': return 0x4C00;  // keypad 5
    case 'P': return keys::kF1;
    case 'Q': return keys::kF1 + 0x0100;
    case 'R': return keys::kF1 + 0x0200;
    case 'S': return keys::kF1 + 0x0300;
    default: return keys::kUnknown;
  }
}

uint16_t TildeKey(int number) {
  switch (number) {
    case 1: case 7: return keys::kHome;
    case 2: return keys::kInsert;
    case 3: return keys::kDelete;
    case 4: case 8: return keys::kEnd;
    case 5: return keys::kPageUp;
    case 6: return keys::kPageDown;
    case 23: return keys::kF11;
    case 24: return keys::kF12;
    default: break;
  }
  if (number >= 11 && number <= 15) {
    return static_cast<uint16_t>(keys::kF1 + 0x0100 * (number - 11));
  }
  if (number >= 17 && number <= 21) {
    return static_cast<uint16_t>(keys::kF1 + 0x0100 * (number - 12));
  }
  return keys::kUnknown;
}

// Application keypad keys after SS3.
uint16_t KeypadKey(uint8_t final_byte) {
  static constexpr uint8_t kDigitScans[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                              0x4C, 0x4D, 0x47, 0x48, 0x49};
  if (final_byte == 'M') return keys::kEnter;
  if (final_byte >= 'p' && final_byte <= 'y') {
    return Key(kDigitScans[final_byte - 'p'],
               static_cast<uint8_t>('0' + final_byte - 'p'));
  }
  switch (final_byte) {
    case 'j': return 0x372A;
    case 'k': return 0x4E2B;
    case 'm': return 0x4A2D;
    case 'n': return 0x532E;
    case 'o': return 0x352F;
    default: return CursorKey(final_byte);
  }
}

}  // namespace

void KeyParser::Feed(std::string_view bytes) {
  for (char c : bytes) Feed(static_cast<uint8_t>(c));
}

void KeyParser::Feed(uint8_t byte) {
  switch (state_) {
    case State::kGround:
      Ground(byte);
      return;

    case State::kEscape:
      if (byte == kEsc) {
        Emit(keys::kEscape);  // the new ESC is pending in its turn
        return;
      }
      if (byte == '[' || byte == 'O') {
        StartSequence(byte == 'O', false);
        return;
      }
      if (byte == ']' || byte == 'P') {
        state_ = State::kStringIntro;
        string_introducer_ = byte;
        return;
      }
      if (byte < 0x80) {
        Emit(AltAsciiKey(byte));
        state_ = State::kGround;
        return;
      }
      if (byte >= 0xC2 && byte <= 0xF4) {
        StartUtf8(byte, true);
        return;
      }
      if (utf8_ || byte == 0x9B || byte == 0x8F) {
        Emit(keys::kEscape);
        state_ = State::kGround;
        Ground(byte);
        return;
      }
      EmitCharacter(byte, true);
      state_ = State::kGround;
      return;

    case State::kCsi:
    case State::kSs3:
      if (byte >= 0x30 && byte <= 0x3F) {
        if (sequence_bytes_ == 0 && byte >= 0x3C) private_marker_ = byte;
        ++sequence_bytes_;
        if (byte >= '0' && byte <= '9') {
          if (param_count_ == 0) param_count_ = 1;
          if (param_count_ <= 3) {
            int& value = params_[param_count_ - 1];
            if (value < 10000) value = value * 10 + (byte - '0');
          }
        } else if (byte == ';' || byte == ':') {
          if (param_count_ == 0) param_count_ = 1;
          ++param_count_;
        } else {
          odd_sequence_ = true;  // private marker
        }
        return;
      }
      if (byte >= 0x20 && byte <= 0x2F) {
        ++sequence_bytes_;
        odd_sequence_ = true;
        intermediate_ = byte;
        return;
      }
      if (byte >= 0x40 && byte <= 0x7E) {
        if (state_ == State::kCsi && byte == '[' && sequence_bytes_ == 0) {
          state_ = State::kLinuxFKey;
          return;
        }
        EndSequence(byte);
        return;
      }
      EndBroken();
      Ground(byte);
      return;

    case State::kLinuxFKey:
      if (byte >= 0x20 && byte <= 0x7E) {
        Emit(byte >= 'A' && byte <= 'E'
                 ? static_cast<uint16_t>(keys::kF1 + 0x0100 * (byte - 'A'))
                 : keys::kUnknown);
        state_ = State::kGround;
        return;
      }
      EndBroken();
      Ground(byte);
      return;

    case State::kStringIntro:
      // A reply of the terminal goes on at once with what it reports; a
      // key (Alt+] or Alt+P) is followed by nothing, or by another key.
      if ((byte >= '0' && byte <= '9') ||
          (string_introducer_ == ']' ? byte == 'L' || byte == 'l'
                                     : byte == '>' || byte == '!')) {
        state_ = State::kString;
        return;
      }
      EndBroken();
      Ground(byte);
      return;

    case State::kString:
    case State::kStringEscape:
      FeedString(byte);
      return;

    case State::kMouse:
      FeedMouse(byte);
      return;

    case State::kUtf8:
      if (byte >= utf8_low_ && byte <= utf8_high_) {
        utf8_value_ = (utf8_value_ << 6) | (byte & 0x3Fu);
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (--utf8_remaining_ == 0) {
          state_ = State::kGround;
          EmitCharacter(utf8_value_, utf8_alt_);
        }
        return;
      }
      EndBroken();
      Ground(byte);
      return;
  }
}

void KeyParser::Ground(uint8_t byte) {
  state_ = State::kGround;
  if (byte == kEsc) {
    state_ = State::kEscape;
    return;
  }
  if (byte < 0x80) {
    Emit(AsciiKey(byte));
    return;
  }
  if (byte >= 0xC2 && byte <= 0xF4) {
    StartUtf8(byte, false);
    return;
  }
  if (utf8_) {
    Emit(Key(0, byte));  // invalid: a key of its own
    return;
  }
  if (byte == 0x9B || byte == 0x8F) {
    StartSequence(byte == 0x8F, true);
    return;
  }
  if (byte == 0x9D || byte == 0x90) {  // OSC, DCS
    StartString(byte);
    return;
  }
  EmitCharacter(byte, false);
}

void KeyParser::StartUtf8(uint8_t lead, bool alt) {
  state_ = State::kUtf8;
  utf8_alt_ = alt;
  utf8_lead_ = lead;
  utf8_low_ = 0x80;
  utf8_high_ = 0xBF;
  if (lead < 0xE0) {
    utf8_remaining_ = 1;
    utf8_value_ = lead & 0x1Fu;
  } else if (lead < 0xF0) {
    utf8_remaining_ = 2;
    utf8_value_ = lead & 0x0Fu;
    if (lead == 0xE0) utf8_low_ = 0xA0;   // no overlong forms
    if (lead == 0xED) utf8_high_ = 0x9F;  // no surrogates
  } else {
    utf8_remaining_ = 3;
    utf8_value_ = lead & 0x07u;
    if (lead == 0xF0) utf8_low_ = 0x90;
    if (lead == 0xF4) utf8_high_ = 0x8F;  // nothing above U+10FFFF
  }
}

void KeyParser::EmitCharacter(char32_t code_point, bool alt) {
  if (code_point < 0x80) {
    Emit(alt ? AltAsciiKey(static_cast<uint8_t>(code_point))
             : AsciiKey(static_cast<uint8_t>(code_point)));
    return;
  }
  // In 8-bit mode the byte is taken as Latin-1. Characters the PC cannot
  // show come as '?'.
  const int code = UnicodeToCp437(code_point);
  Emit(Key(0, code > 0 ? static_cast<uint8_t>(code) : uint8_t{'?'}));
}

void KeyParser::StartSequence(bool ss3, bool eight_bit_introducer) {
  state_ = ss3 ? State::kSs3 : State::kCsi;
  ss3_ = ss3;
  eight_bit_introducer_ = eight_bit_introducer;
  sequence_bytes_ = 0;
  params_[0] = params_[1] = params_[2] = 0;
  param_count_ = 0;
  odd_sequence_ = false;
  private_marker_ = 0;
  intermediate_ = 0;
}

void KeyParser::StartString(uint8_t introducer) {
  state_ = State::kString;
  string_introducer_ = introducer;
}

// The body of a control string: everything up to its end is passed over.
// ESC ends it as ST (ESC \) or, followed by anything else, breaks it off
// and begins anew.
void KeyParser::FeedString(uint8_t byte) {
  if (state_ == State::kStringEscape) {
    state_ = State::kGround;
    if (byte == '\\') return;
    state_ = State::kEscape;
    Feed(byte);
    return;
  }
  constexpr uint8_t kBel = 0x07;
  constexpr uint8_t kCan = 0x18;
  constexpr uint8_t kSub = 0x1A;
  constexpr uint8_t kEightBitSt = 0x9C;
  if (byte == kEsc) {
    state_ = State::kStringEscape;
  } else if (byte == kBel || byte == kCan || byte == kSub ||
             (!utf8_ && byte == kEightBitSt)) {
    state_ = State::kGround;
  }
}

// X10 reports send each of their three values as one byte, 32 more than the
// value; in UTF-8 mode (1005) a value past 95 comes as a two-byte character.
void KeyParser::FeedMouse(uint8_t byte) {
  if (mouse_lead_) {
    mouse_lead_ = false;
    const bool continues = byte >= 0x80 && byte <= 0xBF;
    if (--mouse_left_ == 0) {
      state_ = State::kGround;
      if (!continues) Ground(byte);
      return;
    }
    if (continues) return;
  }
  if (utf8_ && byte >= 0xC2 && byte <= 0xDF) {
    mouse_lead_ = true;
    return;
  }
  if (--mouse_left_ == 0) state_ = State::kGround;
}

bool KeyParser::IsTerminalReport(uint8_t final_byte) const {
  if (private_marker_ != 0) return true;  // no key has one
  if (intermediate_ == '$' && final_byte == 'y') return true;  // a mode
  if (intermediate_ != 0) return false;
  switch (final_byte) {
    case 'n':  // device status
    case 't':  // window size or state
      return true;
    case 'I':  // focus in, focus out
    case 'O':
      return sequence_bytes_ == 0;
    case 'M':  // mouse, three numbers
      return param_count_ == 3;
    case '~':  // bracketed paste
      return param_count_ == 1 && (params_[0] == 200 || params_[0] == 201);
    case 'R': {  // cursor position; F3 with a modifier looks the same
      const bool modified_f3 = params_[0] == 1 && params_[1] >= 2 && params_[1] <= 16;
      return param_count_ == 2 && !modified_f3;
    }
    default:
      return false;
  }
}

void KeyParser::EndSequence(uint8_t final_byte) {
  state_ = State::kGround;
  if (!ss3_ && IsTerminalReport(final_byte)) return;
  if (!ss3_ && final_byte == 'M' && sequence_bytes_ == 0) {
    state_ = State::kMouse;
    mouse_left_ = 3;
    mouse_lead_ = false;
    return;
  }
  if (odd_sequence_) {
    Emit(keys::kUnknown);
    return;
  }
  if (ss3_) {
    Emit(KeypadKey(final_byte));
    return;
  }
  if (final_byte == '~') {
    Emit(TildeKey(params_[0]));
    return;
  }
  if (final_byte == 'Z') {
    Emit(keys::kShiftTab);
    return;
  }
  Emit(CursorKey(final_byte));
}

void KeyParser::EndBroken() {
  switch (state_) {
    case State::kGround:
      return;
    case State::kEscape:
      Emit(keys::kEscape);
      break;
    case State::kCsi:
    case State::kSs3:
      if (sequence_bytes_ == 0 && !eight_bit_introducer_) {
        Emit(AltAsciiKey(ss3_ ? 'O' : '['));  // Alt+[ or Alt+O
      } else if (sequence_bytes_ == 0) {
        EmitCharacter(ss3_ ? 0x8F : 0x9B, false);
      } else {
        Emit(keys::kUnknown);
      }
      break;
    case State::kLinuxFKey:
      Emit(keys::kUnknown);
      break;
    case State::kStringIntro:
      Emit(AltAsciiKey(string_introducer_));  // Alt+] or Alt+P
      break;
    case State::kString:
    case State::kStringEscape:
    case State::kMouse:
      break;  // a report cut short is no key either
    case State::kUtf8:
      // The character cut short: one key. In 8-bit mode its first byte was
      // most likely a character of a single-byte set (an accented letter).
      if (!utf8_) {
        EmitCharacter(utf8_lead_, utf8_alt_);
        break;
      }
      if (utf8_alt_) Emit(keys::kEscape);
      Emit(Key(0, utf8_lead_));
      break;
  }
  state_ = State::kGround;
}

void KeyParser::Timeout() { EndBroken(); }

uint16_t KeyParser::TakeKey() {
  if (keys_.empty()) return 0;
  const uint16_t key = keys_.front();
  keys_.pop_front();
  return key;
}

void KeyParser::Clear() {
  keys_.clear();
  state_ = State::kGround;
}

}  // namespace datwatch
