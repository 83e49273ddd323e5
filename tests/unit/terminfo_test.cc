// The terminal description against terminfo itself: every cursor address,
// column and row address, blank erase and colour that the presenter may
// send is the string that terminfo gives for it, whatever the shape of the
// terminal's parameter strings.
#include "platform/posix/terminal/terminfo.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

// The terminfo header defines a macro for every capability name; it comes
// last and nothing below uses such a name.
#include <term.h>

namespace datwatch {
namespace {

// What the description keeps of a terminfo string on an unknown line
// speed: the string without its delays ($<n>).
std::string WithoutDelays(const char* text) {
  if (text == nullptr) return "";
  if (std::string(text).find("$<") == std::string::npos) return text;
  return std::regex_replace(std::string(text),
                            std::regex(R"(\$<[0-9.]+[*/]*>)"), "");
}

const char* Capability(const char* name) {
  char* value = tigetstr(name);
  return value == nullptr || value == reinterpret_cast<char*>(-1) ? nullptr
                                                                  : value;
}

struct Case {
  const char* term;
  const char* shape;  // what its strings show of this code
  // Whether its addresses are filled in from their shape as needed rather
  // than all expanded by terminfo at load.
  bool from_shape;
  bool colours;
};

class TerminalDescriptionTest : public ::testing::TestWithParam<Case> {};

TEST_P(TerminalDescriptionTest, EveryStringIsTerminfosOwn) {
  const Case& c = GetParam();
  TerminalDescription description;
  std::string error;
  ASSERT_TRUE(LoadTerminalDescription(c.term, -1, description, &error))
      << error;
  EXPECT_EQ(!description.address_shape.empty(), c.from_shape);

  int status = 0;
  ASSERT_EQ(setupterm(c.term, -1, &status), 0);
  const char* cup = Capability("cup");
  ASSERT_NE(cup, nullptr);
  constexpr int kRows = TerminalDescription::kAddressRows;
  constexpr int kCols = TerminalDescription::kAddressCols;
  // Every position, and the column just right of the table.
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col <= kCols; ++col) {
      ASSERT_EQ(description.CursorAddress(row, col),
                WithoutDelays(tiparm(cup, row, col)))
          << "row " << row << " col " << col;
    }
  }
  // Asked again, the same (worked out once, then kept).
  EXPECT_EQ(description.CursorAddress(9, 34),
            WithoutDelays(tiparm(cup, 9, 34)));

  const char* hpa = Capability("hpa");
  const char* vpa = Capability("vpa");
  const char* ech = Capability("ech");
  for (int col = 0; col < kCols; ++col) {
    EXPECT_EQ(description.column_moves[static_cast<size_t>(col)],
              hpa != nullptr ? WithoutDelays(tiparm(hpa, col)) : "")
        << "hpa " << col;
  }
  for (int row = 0; row < kRows; ++row) {
    EXPECT_EQ(description.row_moves[static_cast<size_t>(row)],
              vpa != nullptr ? WithoutDelays(tiparm(vpa, row)) : "")
        << "vpa " << row;
  }
  EXPECT_EQ(description.blank_erases[0], "");
  for (int n = 1; n <= kCols; ++n) {
    EXPECT_EQ(description.blank_erases[static_cast<size_t>(n)],
              ech != nullptr ? WithoutDelays(tiparm(ech, n)) : "")
        << "ech " << n;
  }
  // The colours, in ANSI order; setf and setb take the PC order.
  const char* setaf = Capability("setaf");
  const char* setab = Capability("setab");
  const char* setf = Capability("setf");
  const char* setb = Capability("setb");
  static constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int colour = 0; colour < description.colour_count; ++colour) {
    SCOPED_TRACE("colour " + std::to_string(colour));
    if (setaf != nullptr && setab != nullptr) {
      EXPECT_EQ(description.Foreground(colour), WithoutDelays(tiparm(setaf, colour)));
      EXPECT_EQ(description.Background(colour), WithoutDelays(tiparm(setab, colour)));
    } else {
      ASSERT_TRUE(setf != nullptr && setb != nullptr);
      const int pc = kAnsiToPc[colour & 7] + (colour & 8);
      EXPECT_EQ(description.Foreground(colour), WithoutDelays(tiparm(setf, pc)));
      EXPECT_EQ(description.Background(colour), WithoutDelays(tiparm(setb, pc)));
    }
  }
  EXPECT_EQ(description.colour_count > 0, c.colours);
  del_curterm(cur_term);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalDescriptionTest,
    ::testing::Values(
        Case{"xterm-256color", "1-based decimal row and column", true, true},
        Case{"linux", "the same, with ech, hpa and vpa", true, true},
        Case{"tmux-256color", "the same", true, true},
        Case{"vt100", "a delay after the address", true, false},
        Case{"cons25", "hpa ending in a backquote", true, true},
        Case{"hp2621", "the column first, 0-based", true, false},
        Case{"vt52", "row and column as characters", false, false},
        Case{"adm3a", "the same, another prefix", false, false},
        Case{"qansi", "colours in the PC order (setf, setb)", true, true}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      std::string name = param_info.param.term;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace datwatch
