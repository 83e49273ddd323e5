#include "platform/windows/pc_glyphs.h"

#include <windows.h>

#include "platform/pc/cp437.h"

namespace datwatch {
namespace {

constexpr unsigned kUtf8CodePage = CP_UTF8;  // 65001

// A character the console cannot show as a glyph: none, a C0 or C1 control,
// DEL, or a surrogate half.
bool Unshowable(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

PcGlyphs::PcGlyphs() {
  for (int code = 0; code < 256; ++code) {
    glyphs_[code] = static_cast<char16_t>(Cp437ToUnicode(static_cast<uint8_t>(code)));
  }
}

PcGlyphs PcGlyphs::FromHighHalf(bool single_byte, const std::array<char16_t, 128>& high) {
  PcGlyphs glyphs;
  if (!single_byte) return glyphs;
  for (int i = 0; i < 128; ++i) {
    if (!Unshowable(high[i])) glyphs.glyphs_[0x80 + i] = high[i];
  }
  return glyphs;
}

PcGlyphs PcGlyphs::ForCodePage(unsigned code_page) {
  std::array<char16_t, 128> high{};
  CPINFO info{};
  const bool single_byte =
      code_page != kUtf8CodePage && GetCPInfo(code_page, &info) && info.MaxCharSize == 1;
  if (single_byte) {
    for (int i = 0; i < 128; ++i) {
      const char byte = static_cast<char>(0x80 + i);
      wchar_t wide = 0;
      // A byte the code page does not define fails here and stays 0.
      if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, &byte, 1, &wide, 1) == 1) {
        high[i] = static_cast<char16_t>(wide);
      }
    }
  }
  return FromHighHalf(single_byte, high);
}

PcGlyphs PcGlyphs::ForOemCodePage() { return ForCodePage(GetOEMCP()); }

int PcGlyphs::CodeOf(char16_t character) const {
  // 00h shows a blank too; the blank is 20h.
  for (int code = 1; code < 256; ++code) {
    if (glyphs_[code] == character) return code;
  }
  return -1;
}

int16_t PcGlyphs::CodeShowing(char32_t character) const {
  if (character > 0xFFFF) return -1;
  return static_cast<int16_t>(CodeOf(static_cast<char16_t>(character)));
}

}  // namespace datwatch
