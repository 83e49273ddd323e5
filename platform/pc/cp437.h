// Code page 437, the character set of the PC text screen, rendered for a
// terminal.
//
// Every one of the 256 codes is a picture on the PC screen, control codes
// included (01h is a face, 1Bh an arrow, 7Fh a house). A terminal must never
// see any of them as a control: the renderings below are either UTF-8 text
// of a printable code point or a printable 7-bit character, optionally to be
// shown in the terminal's line-drawing set.
#ifndef DATWATCH_PLATFORM_PC_CP437_H_
#define DATWATCH_PLATFORM_PC_CP437_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/pc/code_page_437.h"  // Cp437ToUnicode, UnicodeToCp437

namespace datwatch {

// Writes the UTF-8 encoding of code_point (at most U+10FFFF, no surrogate)
// to out, which holds at least 4 bytes; returns the number of bytes.
size_t EncodeUtf8(char32_t code_point, char* out);

// The 7-bit rendering of a code. acs is the VT100 line-drawing character
// standing for it (as listed in terminfo's acsc: 'q' horizontal line, 'x'
// vertical line, 'l' 'k' 'm' 'j' corners, 't' 'u' 'v' 'w' tees, 'n' cross,
// 'a' checker board, 'f' degree, ...), or 0 when there is none. fallback is
// a printable ASCII character (20h-7Eh) used when the terminal has no line
// drawing for acs: '+' for corners, '-' or '=' for lines, '|' for uprights,
// '#' for blocks, the base letter for accented letters, '?' otherwise.
struct AsciiRendering {
  char acs;
  char fallback;
};
AsciiRendering Cp437ToAscii(uint8_t code);

// How one code reaches a terminal: up to 4 bytes of text and whether they
// are to be shown in the line-drawing set (between smacs and rmacs).
struct Glyph {
  char bytes[4];
  uint8_t length;
  bool line_drawing;
  std::string_view text() const { return {bytes, length}; }
};

// The renderings of all 256 codes for one terminal.
class Cp437Renderer {
 public:
  // UTF-8 output.
  Cp437Renderer();
  // 7-bit output. acsc is terminfo's acsc string (pairs of VT100 character
  // and the terminal's character; may be empty). Line drawing is used only
  // when the terminal can enter and leave its line-drawing set and acsc maps
  // the character to a printable 7-bit one; otherwise the ASCII stand-in.
  static Cp437Renderer SevenBit(std::string_view acsc, bool has_line_drawing);

  const Glyph& operator[](uint8_t code) const { return glyphs_[code]; }
  bool utf8() const { return utf8_; }
  // Whether any code is shown in the line-drawing set.
  bool uses_line_drawing() const { return uses_line_drawing_; }

 private:
  Glyph glyphs_[256];
  bool utf8_ = true;
  bool uses_line_drawing_ = false;
};

// Whether the locale named by the environment (LC_ALL, else LC_CTYPE, else
// LANG; the first one set and non-empty counts) uses UTF-8. Pass the
// variables' values (nullptr when unset).
bool LocaleNamesUtf8(const char* lc_all, const char* lc_ctype,
                     const char* lang);
// The same for this process's environment.
bool EnvironmentLocaleIsUtf8();

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_CP437_H_
