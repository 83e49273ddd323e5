/*
 * Builds a quoted, printable-ASCII copy of a byte string in one pass.
 */
#include "platform/pc/quoting.h"

namespace datwatch {

std::string Quoted(std::string_view value, char quote) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 2);
  out += quote;
  for (const char c : value) {
    // Unsigned, so that bytes from 80h up index kDigits correctly: 1Bh becomes \x1b.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  out += quote;
  return out;
}

}  // namespace datwatch
