/*
 * Checks the code page 437 tables in both directions, the UTF-8 encoder, the glyphs a renderer
 * holds for the 256 codes, and the choice of UTF-8 from locale settings. The first test pins
 * sample codes to literal characters, which matters because the UTF-8 rendering test takes
 * Cp437ToUnicode as its reference. A default-constructed renderer gives UTF-8 glyphs, while
 * SevenBit builds ASCII ones from a line-drawing map and a flag. The tests share no state and can
 * run in any order.
 */
#include "platform/pc/cp437.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace datwatch {
namespace {

TEST(Cp437Test, CodesShowThePcPictures) {
  struct Case {
    uint8_t code;
    char32_t unicode;
  };
  // Codes below 0x20 must give pictures, not control characters: 0x0D is a note, not a carriage
  // return. 0xFF is a no-break space, which keeps it distinct from 0x20.
  const Case cases[] = {
      {0x00, U' '},      {0x01, U'\u263A'}, {0x03, U'\u2665'},
      {0x0A, U'\u25D9'}, {0x0D, U'\u266A'}, {0x1B, U'\u2190'},
      {0x1F, U'\u25BC'}, {0x20, U' '},      {0x41, U'A'},
      {0x7E, U'~'},      {0x7F, U'\u2302'}, {0x80, U'\u00C7'},
      {0x82, U'\u00E9'}, {0x9B, U'\u00A2'}, {0x9E, U'\u20A7'},
      {0xB0, U'\u2591'}, {0xB3, U'\u2502'}, {0xBA, U'\u2551'},
      {0xBB, U'\u2557'}, {0xC4, U'\u2500'}, {0xC9, U'\u2554'},
      {0xCD, U'\u2550'}, {0xDA, U'\u250C'}, {0xDB, U'\u2588'},
      {0xE1, U'\u00DF'}, {0xE3, U'\u03C0'}, {0xF8, U'\u00B0'},
      {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cp437ToUnicode(c.code), c.unicode) << int{c.code};
  }
}

TEST(Cp437Test, TableIsOneToOneAndReversible) {
  // Starts at 1 because 0x00 and 0x20 both show a space, and the way back can name only one of
  // them. The check after the loop settles that it is 0x20.
  for (int code = 1; code < 256; ++code) {
    const char32_t unicode = Cp437ToUnicode(static_cast<uint8_t>(code));
    EXPECT_EQ(UnicodeToCp437(unicode), code) << code;
  }
  EXPECT_EQ(UnicodeToCp437(U' '), 0x20);
  // The euro sign has no code here; -1 lies outside 0 to 255, so it cannot be mistaken for one.
  EXPECT_EQ(UnicodeToCp437(U'\u20AC'), -1);
}

TEST(Cp437Test, Utf8Encoding) {
  struct Case {
    char32_t unicode;
    std::string utf8;
  };
  // One case for each encoded length, from one to four bytes. The last fills the buffer with no
  // room for a terminator, so the result is read by its length.
  const Case cases[] = {
      {U'A', "A"},
      {U'\u00E9', "\xc3\xa9"},
      {U'\u2550', "\xe2\x95\x90"},
      {U'\U0001F600', "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    char out[4];
    const size_t length = EncodeUtf8(c.unicode, out);
    EXPECT_EQ(std::string(out, length), c.utf8);
  }
}

// The UTF-8 text of every code is one printable character: valid UTF-8,
// no C0, DEL or C1 code point.
TEST(Cp437Test, Utf8RenderingHasNoControls) {
  const Cp437Renderer renderer;
  EXPECT_TRUE(renderer.utf8());
  for (int code = 0; code < 256; ++code) {
    const Glyph& glyph = renderer[static_cast<uint8_t>(code)];
    SCOPED_TRACE(code);
    EXPECT_FALSE(glyph.line_drawing);
    ASSERT_GE(glyph.length, 1);
    const auto first = static_cast<uint8_t>(glyph.bytes[0]);
    char32_t value;
    if (glyph.length == 1) {
      value = first;
    } else {
      ASSERT_LE(glyph.length, 4);
      // Lead byte patterns 110xxxxx, 1110xxxx, 11110xxx.
      const uint8_t kMask[5] = {0, 0, 0xE0, 0xF0, 0xF8};
      const uint8_t kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
      ASSERT_EQ(first & kMask[glyph.length], kLead[glyph.length]);
      // Keeps the payload bits of the lead byte. For E2 95 90 the length is 3, so the mask is 0x0F
      // and leaves 2; the next bytes add 0x15 and 0x10, giving 0x95 and then 0x2550.
      value = first & (0x7Fu >> glyph.length);
      for (int k = 1; k < glyph.length; ++k) {
        const auto next = static_cast<uint8_t>(glyph.bytes[k]);
        ASSERT_EQ(next & 0xC0, 0x80);
        value = value << 6 | (next & 0x3Fu);
      }
    }
    EXPECT_EQ(value, Cp437ToUnicode(static_cast<uint8_t>(code)));
    // 0xFF passes narrowly: its U+00A0 is the first code point after the C1 range.
    EXPECT_FALSE(value < 0x20 || (value >= 0x7F && value <= 0x9F));
  }
}

// In 7-bit mode every code is one printable ASCII byte, whether it goes
// through the line-drawing set or not.
TEST(Cp437Test, SevenBitRenderingIsPrintableAscii) {
  // Pairs of a line-set letter and the byte to send for it; here each letter stands for itself.
  const std::string vt100_like =
      "``aaffggjjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~";
  // The same kind of pairs, but with bytes above 0x7F, which a 7-bit line cannot carry. The
  // renderer must then leave the line set unused although the terminal has one.
  const std::string eight_bit_mapping = "q\xc4x\xb3l\xda";
  struct Case {
    const char* name;
    std::string acsc;
    bool has_line_drawing;
    bool expect_line_drawing;
  };
  const Case cases[] = {
      {"vt100 set", vt100_like, true, true},
      {"no smacs", vt100_like, false, false},
      {"8-bit acsc", eight_bit_mapping, true, false},
      {"no acsc", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cp437Renderer renderer =
        Cp437Renderer::SevenBit(c.acsc, c.has_line_drawing);
    EXPECT_FALSE(renderer.utf8());
    EXPECT_EQ(renderer.uses_line_drawing(), c.expect_line_drawing);
    for (int code = 0; code < 256; ++code) {
      const Glyph& glyph = renderer[static_cast<uint8_t>(code)];
      ASSERT_EQ(glyph.length, 1) << code;
      EXPECT_GE(glyph.bytes[0], 0x20) << code;
      EXPECT_LE(glyph.bytes[0], 0x7E) << code;
      if (code >= 0x20 && code <= 0x7E) {
        EXPECT_EQ(glyph.bytes[0], static_cast<char>(code));
        // A plain letter marked as line drawing would come out as a frame piece, "q" as a
        // horizontal line for example.
        EXPECT_FALSE(glyph.line_drawing);
      }
    }
    // Frame pieces: the line set where there is one, stand-ins otherwise.
    const Glyph& corner = renderer[0xC9];
    const Glyph& line = renderer[0xCD];
    const Glyph& upright = renderer[0xB3];
    if (c.expect_line_drawing) {
      EXPECT_TRUE(corner.line_drawing);
      EXPECT_EQ(corner.text(), "l");
      EXPECT_EQ(line.text(), "q");
      EXPECT_EQ(upright.text(), "x");
    } else {
      EXPECT_FALSE(corner.line_drawing || line.line_drawing ||
                   upright.line_drawing);
      EXPECT_EQ(corner.text(), "+");
      EXPECT_EQ(line.text(), "=");
      EXPECT_EQ(upright.text(), "|");
    }
    EXPECT_EQ(renderer[0x82].text(), "e");   // é
    EXPECT_EQ(renderer[0x00].text(), " ");
    EXPECT_EQ(renderer[0xFF].text(), " ");
  }
}

TEST(Cp437Test, LocaleNamesUtf8) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  };
  // The first variable that is set and not empty decides alone, in the order LC_ALL, LC_CTYPE,
  // LANG. In the fifth row the empty LC_ALL is passed over and POSIX decides, so the UTF-8 in LANG
  // does not count.
  const Case cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", true},
      {nullptr, nullptr, "de_DE.utf8", true},
      {nullptr, "C.UTF-8", "C", true},
      {"C", nullptr, "en_US.UTF-8", false},  // LC_ALL wins
      {"", "POSIX", "en_US.UTF-8", false},   // empty counts as unset
      {nullptr, nullptr, "en_US.ISO-8859-1", false},
      {nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    // Null stands for an unset variable, and the output replaces it with "-" because a null char
    // pointer must not be streamed.
    EXPECT_EQ(LocaleNamesUtf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-")
        << " " << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace datwatch
