// The characters that the console shows, and that keys stand for, for the
// 256 PC codes on this system.
//
// Names are read in the system's OEM code page (windows_files), so the
// screen shows bytes 80h-FFh in that code page too: on a system whose OEM
// code page is 850, byte 9Bh opens a name with "ø" and shows "ø". Bytes
// 00h-7Fh are always the PC pictures of code page 437 (a face for 01h, a
// house for 7Fh). A code page that is UTF-8 (65001) or has no single-byte
// table (a double-byte one) gives code page 437 for 80h-FFh, and so does
// each byte that the code page leaves undefined or maps to a control
// character.
#ifndef DATWATCH_PLATFORM_WINDOWS_PC_GLYPHS_H_
#define DATWATCH_PLATFORM_WINDOWS_PC_GLYPHS_H_

#include <array>
#include <cstdint>

#include "platform/pc/emulated_pc.h"

namespace datwatch {

class PcGlyphs : public HostGlyphs {
 public:
  // Code page 437 for every code.
  PcGlyphs();
  // The table for a code page: single_byte tells whether it has a
  // single-byte table, high[i] is the character of byte 80h + i (0 when the
  // code page has none).
  static PcGlyphs FromHighHalf(bool single_byte, const std::array<char16_t, 128>& high);
  // The table of a code page, through GetCPInfo and MultiByteToWideChar.
  static PcGlyphs ForCodePage(unsigned code_page);
  // The table of the system's OEM code page (GetOEMCP()).
  static PcGlyphs ForOemCodePage();

  char16_t operator[](uint8_t code) const { return glyphs_[code]; }
  // The code showing a character, or -1 when none does; of two codes
  // showing it, the lower one, never 00h (the blank is 20h).
  int CodeOf(char16_t character) const;
  // HostGlyphs: CodeOf, for a character of the Basic Multilingual Plane;
  // none shows one beyond it.
  int16_t CodeShowing(char32_t character) const override;

 private:
  std::array<char16_t, 256> glyphs_{};
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_PC_GLYPHS_H_
