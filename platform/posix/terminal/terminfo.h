// What the presenter needs of a terminal's terminfo description, read once
// and expanded into plain byte strings (parameters filled in, padding
// applied), so that drawing needs no terminfo call at all.
//
// A cursor address is worked out when it is first needed. Where the
// address string has the plain shape (literal bytes and the row and column
// as decimal numbers, 1-based or not) it is filled in from that shape; any
// other address string is expanded by terminfo for every position of the
// table at load.
#ifndef DATWATCH_PLATFORM_POSIX_TERMINAL_TERMINFO_H_
#define DATWATCH_PLATFORM_POSIX_TERMINAL_TERMINFO_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace datwatch {

// The ANSI colour index (0 black, 1 red, 2 green, 3 yellow, 4 blue,
// 5 magenta, 6 cyan, 7 white) of each PC colour 0-7 (0 black, 1 blue,
// 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 grey). The two orders swap
// red and blue and cyan and yellow, so the same table also gives the PC
// colour of each ANSI colour.
inline constexpr int8_t kPcToAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct TerminalDescription {
  // Rows and columns covered by the cursor-address table: the PC screen.
  static constexpr int kAddressRows = kScreenRows;
  static constexpr int kAddressCols = kScreenColumns;

  bool am = false;    // auto margins: writing the last column wraps
  bool xenl = false;  // ... but only at the next character
  bool bce = false;   // erased cells take the current background colour
  int colour_count = 0;  // 0 when the terminal cannot set colours
  // Attribute and mode strings; empty when the terminal has none.
  std::string sgr0, bold, reverse, cnorm, civis, smacs, rmacs, enacs, acsc;
  // Both colours back to the terminal's own (op); empty when it has none.
  std::string default_colours;
  // Foreground and background colour strings in ANSI order (0 black,
  // 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white, 8-15
  // their bright forms), 0 to colour_count - 1; worked out when first
  // needed. Valid as long as the description is.
  const std::string& Foreground(int colour) const { return Colour(0, colour); }
  const std::string& Background(int colour) const { return Colour(1, colour); }

  // Moves shorter than a cursor address, each empty when the terminal
  // lacks it: home (row 0,
  // column 0), column address (hpa) within the row and row address (vpa)
  // within the column, 0-based. A carriage return is not used: the output
  // settings of the terminal (OCRNL, ONOCR) may change what it does.
  std::string home;
  // One row down (cud1). Often a newline, which the terminal's output
  // settings may turn into a carriage return and a newline, and which
  // scrolls on the last row: only safe from column 0 to column 0 of a row
  // that is not the last.
  std::string down;
  std::array<std::string, kAddressCols> column_moves;
  std::array<std::string, kAddressRows> row_moves;
  // Erase of n characters from the cursor on (ech), n = 1 to kAddressCols;
  // index 0 stays empty. The cursor does not move.
  std::array<std::string, kAddressCols + 1> blank_erases;
  // Erase from the cursor to the end of the line (el); the cursor stays.
  std::string erase_to_end;

  // The cursor address (cup) of a 0-based position inside the table, or
  // of column kAddressCols (just right of the table, where a row goes on on
  // a wider terminal). Valid as long as the description is.
  std::string_view CursorAddress(int row, int col) const;

  // A parameter string of the plain shape: literal pieces (padding already
  // applied) and decimal parameters. Empty when the string has another
  // shape.
  struct PlainShape {
    struct Piece {
      std::string literal;  // sent as it is
      int8_t parameter = -1;  // after the literal: 0 or 1, -1 none
    };
    std::vector<Piece> pieces;
    int increment = 0;  // %i: 1-based parameters
    bool empty() const { return pieces.empty(); }
    void Format(int first, int second, std::string& out) const;
  };
  PlainShape address_shape;

  // How delays ($<n>) in a string become padding (see terminfo.cc).
  struct Padding {
    bool xon = false;             // xon: the terminal has flow control
    int lowest_padded_speed = 0;  // pb; 0: pads at any speed
    int line_speed = 0;           // bits per second, 0 unknown
    char pad_byte = '\0';         // pad
    bool takes_no_pad = false;    // npc
  };
  Padding padding;
  // The colour strings as terminfo has them (setaf and setab, or setf and
  // setb, which take the PC order), and those worked out so far.
  std::string colour_formats[2];
  bool pc_colour_order = false;
  mutable std::array<std::string, 16> colours[2];
  mutable std::array<bool, 16> colour_known[2] = {};
  const std::string& Colour(int which, int colour) const;
  // Filled as needed (from address_shape), or all at load (an address
  // string of another shape); an empty string is not yet worked out.
  mutable std::vector<std::string> addresses;  // kAddressRows*(kAddressCols+1)
};

// Reads the terminfo description of term (nullptr or empty: $TERM) with
// setupterm on fd (which may be -1 when output goes elsewhere). Returns
// false with a message when there is no such terminal or it cannot address
// the cursor. The terminfo state of the process is left as it was.
bool LoadTerminalDescription(const char* term, int fd,
                             TerminalDescription& description,
                             std::string* error);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_TERMINAL_TERMINFO_H_
