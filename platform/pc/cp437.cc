#include "platform/pc/cp437.h"

#include <array>
#include <cstdlib>

namespace datwatch {
namespace {

constexpr std::array<char16_t, 256> kUnicode = {
    // 00h-0Fh: blank and pictures.
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  //
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  //
    // 10h-1Fh.
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  //
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  //
    // 20h-7Fh: ASCII, 7Fh the house.
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  //
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  //
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  //
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  //
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  //
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  //
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  //
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  //
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  //
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  //
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  //
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  //
    // 80h-FFh.
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  //
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  //
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  //
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  //
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  //
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  //
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  //
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  //
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  //
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  //
};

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
static_assert(kLowFallback.size() == 32);
static_assert(kHighFallback.size() == 128);

// VT100 line-drawing characters for the codes that have one.
char AcsFor(uint8_t code) {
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

bool IsPrintableAscii(char c) { return c >= 0x20 && c <= 0x7E; }

bool ContainsUtf8(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(p[0]) == 'u' && lower(p[1]) == 't' && lower(p[2]) == 'f') {
      const char* q = p + 3;
      if (*q == '-' || *q == '_') ++q;
      if (*q == '8') return true;
    }
  }
  return false;
}

}  // namespace

char32_t Cp437ToUnicode(uint8_t code) { return kUnicode[code]; }

int UnicodeToCp437(char32_t code_point) {
  if (code_point >= 0x20 && code_point <= 0x7E) {
    return static_cast<int>(code_point);
  }
  for (int code = 0; code < 256; ++code) {
    if (code == 0 || (code >= 0x20 && code <= 0x7E)) continue;
    if (kUnicode[static_cast<size_t>(code)] == code_point) return code;
  }
  return -1;
}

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
    for (size_t i = 0; i + 1 < acsc.size(); i += 2) {
      const char vt100 = acsc[i];
      const char mine = acsc[i + 1];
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
    glyph.length = 1;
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
    if (name != nullptr && name[0] != '\0') return ContainsUtf8(name);
  }
  return false;
}

bool EnvironmentLocaleIsUtf8() {
  return LocaleNamesUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                         std::getenv("LANG"));
}

}  // namespace datwatch
