/*
 * Renders code page 437 for a terminal, as UTF-8 or as 7-bit text. Either way a table of 256
 * glyphs is filled once, and output afterwards is a lookup by code. The 7-bit table takes two
 * steps: each code gets a VT100 line-drawing character, if there is one, and an ASCII fallback,
 * and then the terminal's own acsc pairs decide between them. The locale functions at the end tell
 * whether the environment names UTF-8.
 */
#include "platform/pc/cp437.h"

#include <array>
#include <cstdlib>

namespace datwatch {
namespace {


// ASCII stand-ins for 00h-1Fh and 80h-FFh (20h-7Eh stand for themselves).
constexpr std::string_view kLowFallback = " @@*****#o#????*><|!PS-|^v><+-^v";
constexpr char kHouseFallback = '^';
constexpr std::string_view kHighFallback =
    "CueaaaaceeeiiiAA"   // 80h
    "EaAooouuyOUcLYPf"   // 90h
    "aiounNao?--?" "?!<>"   // A0h
    "###|++++++|+++++"   // B0h
    "++++-++++++++=++"   // C0h
    "+++++++++++#####"   // D0h
    "aBGpSsutFOOd?fen"   // E0h
    "=+><?" "?/~o..vn2# ";  // F0h
// Cp437ToAscii indexes both tables without a check; these sizes keep it in range, as code - 80h is
// at most 127.
static_assert(kLowFallback.size() == 32);
static_assert(kHighFallback.size() == 128);

// VT100 line-drawing characters for the codes that have one.
char AcsFor(uint8_t code) {
  // Single, double and mixed box codes share one character: C4h and CDh both give q. Every result
  // is 7-bit, which SevenBit needs to index its map of 128 entries.
  switch (code) {
    case 0xB3: case 0xBA:
      return 'x';  // vertical line
    case 0xC4: case 0xCD:
      return 'q';  // horizontal line
    case 0xDA: case 0xC9: case 0xD5: case 0xD6:
      return 'l';  // upper left corner
    case 0xBF: case 0xBB: case 0xB8: case 0xB7:
      return 'k';  // upper right corner
    case 0xC0: case 0xC8: case 0xD4: case 0xD3:
      return 'm';  // lower left corner
    case 0xD9: case 0xBC: case 0xBE: case 0xBD:
      return 'j';  // lower right corner
    case 0xC3: case 0xCC: case 0xC6: case 0xC7:
      return 't';  // tee pointing right
    case 0xB4: case 0xB9: case 0xB5: case 0xB6:
      return 'u';  // tee pointing left
    case 0xC1: case 0xCA: case 0xCF: case 0xD0:
      return 'v';  // tee pointing up
    case 0xC2: case 0xCB: case 0xD1: case 0xD2:
      return 'w';  // tee pointing down
    case 0xC5: case 0xCE: case 0xD8: case 0xD7:
      return 'n';  // cross
    case 0xB0: case 0xB1: case 0xB2:
      return 'a';  // checker board
    case 0xDB:
      return '0';  // solid block
    case 0x04:
      return '`';  // diamond
    case 0x07: case 0xF9: case 0xFA:
      return '~';  // bullet
    case 0x18:
      return '-';  // arrow up
    case 0x19:
      return '.';  // arrow down
    case 0x1A:
      return '+';  // arrow right
    case 0x1B:
      return ',';  // arrow left
    case 0xF8:
      return 'f';  // degree
    case 0xF1:
      return 'g';  // plus/minus
    case 0xF3:
      return 'y';  // less or equal
    case 0xF2:
      return 'z';  // greater or equal
    case 0xE3:
      return '{';  // pi
    case 0x9C:
      return '}';  // pound sterling
    default:
      return 0;
  }
}

// A byte of 80h or more fails either way: it is negative where char is signed and above 7Eh where
// it is not.
bool IsPrintableAscii(char c) { return c >= 0x20 && c <= 0x7E; }

bool ContainsUtf8(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // The chain stops at the first mismatch, the closing NUL included, so a short name is not read
    // past its end. Both en_US.UTF-8 and C.utf8 match.
    if (lower(p[0]) == 'u' && lower(p[1]) == 't' && lower(p[2]) == 'f') {
      const char* q = p + 3;
      if (*q == '-' || *q == '_') ++q;
      if (*q == '8') return true;
    }
  }
  return false;
}

}  // namespace

size_t EncodeUtf8(char32_t code_point, char* out) {
  auto byte = [](char32_t value) { return static_cast<char>(value & 0xFF); };
  if (code_point < 0x80) {
    out[0] = byte(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = byte(0xC0 | (code_point >> 6));
    out[1] = byte(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    // U+2502, for example, gives E2h 94h 82h: the top 4 bits, then 6, then 6.
    out[0] = byte(0xE0 | (code_point >> 12));
    out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = byte(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (code_point >> 18));
  out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = byte(0x80 | (code_point & 0x3F));
  return 4;
}

AsciiRendering Cp437ToAscii(uint8_t code) {
  char fallback;
  if (code < 0x20) {
    fallback = kLowFallback[code];
  } else if (code < 0x7F) {
    fallback = static_cast<char>(code);
  } else if (code == 0x7F) {
    fallback = kHouseFallback;
  } else {
    fallback = kHighFallback[code - 0x80u];
  }
  return {AcsFor(code), fallback};
}

Cp437Renderer::Cp437Renderer() {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int code = 0; code < 256; ++code) {
    Glyph& glyph = glyphs_[code];
    glyph.length = static_cast<uint8_t>(
        EncodeUtf8(Cp437ToUnicode(static_cast<uint8_t>(code)), glyph.bytes));
    glyph.line_drawing = false;
  }
}

Cp437Renderer Cp437Renderer::SevenBit(std::string_view acsc,
                                      bool has_line_drawing) {
  // The terminal's character for each VT100 line-drawing character; 0 when
  // it has none we can send.
  std::array<char, 128> map{};
  if (has_line_drawing) {
    // Written as i + 1 < size, the test drops an odd last character and handles an empty string,
    // where size() - 1 would wrap. Of two pairs for the same VT100 character, the later one wins.
    for (size_t i = 0; i + 1 < acsc.size(); i += 2) {
      const char vt100 = acsc[i];
      const char mine = acsc[i + 1];
      // The first test makes vt100 a valid index into map; the second keeps control codes and
      // 8-bit bytes out of the output.
      if (IsPrintableAscii(vt100) && IsPrintableAscii(mine)) {
        map[static_cast<size_t>(vt100)] = mine;
      }
    }
  }
  Cp437Renderer renderer;
  renderer.utf8_ = false;
  renderer.uses_line_drawing_ = false;
  for (int code = 0; code < 256; ++code) {
    const AsciiRendering ascii = Cp437ToAscii(static_cast<uint8_t>(code));
    Glyph& glyph = renderer.glyphs_[code];
    // The remaining bytes still hold parts of the UTF-8 glyph from the constructor; text() stops
    // at length and so hides them.
    glyph.length = 1;
    // C4h has acs q: if acsc holds the pair qq it is sent as q in the line-drawing set, otherwise
    // as the fallback '-'.
    const char mapped =
        ascii.acs != 0 ? map[static_cast<size_t>(ascii.acs)] : '\0';
    if (mapped != '\0') {
      glyph.bytes[0] = mapped;
      glyph.line_drawing = true;
      renderer.uses_line_drawing_ = true;
    } else {
      glyph.bytes[0] = ascii.fallback;
      glyph.line_drawing = false;
    }
  }
  return renderer;
}

bool LocaleNamesUtf8(const char* lc_all, const char* lc_ctype,
                     const char* lang) {
  for (const char* name : {lc_all, lc_ctype, lang}) {
    // The first non-empty name decides alone: LC_ALL=C gives false even when LANG is en_US.UTF-8.
    if (name != nullptr && name[0] != '\0') return ContainsUtf8(name);
  }
  return false;
}

bool EnvironmentLocaleIsUtf8() {
  return LocaleNamesUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                         std::getenv("LANG"));
}

}  // namespace datwatch
