#include "platform/posix/terminal/terminfo.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pc/quoting.h"

// The terminfo header defines a macro for every capability name; it comes
// last and nothing below uses such a name.
#include <term.h>

namespace datwatch {
namespace {

// The padding that a terminal asks for with a delay ($<n>, n in
// milliseconds, with an optional tenth, '*' and '/') in its strings. A
// delay marked mandatory ('/') is always sent; any other only when the
// terminal has no flow control of its own (no xon) and the line runs at
// its padding_baud_rate (pb) or faster, pb absent meaning at any speed. A
// delay goes as pad characters (pad, NUL by default), as many as the line
// sends in that time at 9 bits a character; none at an unknown speed or
// when the terminal takes no pad character (npc). tputs would do the same
// only for a curses screen of its own: without one it pads every delay.
using Padding = TerminalDescription::Padding;

// The output speed of the terminal on fd in bits per second; 0 unknown.
int LineSpeed(int fd) {
  termios modes;
  if (fd < 0 || tcgetattr(fd, &modes) != 0) return 0;
  struct Speed {
    speed_t code;
    int bits;
  };
  static constexpr Speed kSpeeds[] = {
      {B50, 50},       {B75, 75},       {B110, 110},       {B134, 134},
      {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},
      {B1200, 1200},   {B1800, 1800},   {B2400, 2400},     {B4800, 4800},
      {B9600, 9600},   {B19200, 19200}, {B38400, 38400},   {B57600, 57600},
      {B115200, 115200}, {B230400, 230400},
  };
  const speed_t code = cfgetospeed(&modes);
  for (const Speed& speed : kSpeeds) {
    if (speed.code == code) return speed.bits;
  }
  return 0;
}

// A capability string with its delays replaced by the padding they need.
std::string Expand(const char* text, const Padding& padding) {
  std::string result;
  if (text == nullptr) return result;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] != '$' || p[1] != '<') {
      result.push_back(*p);
      continue;
    }
    const char* q = p + 2;
    int milliseconds = 0;
    bool digits = false;
    while (*q >= '0' && *q <= '9') {
      milliseconds = milliseconds * 10 + (*q++ - '0');
      digits = true;
      if (milliseconds > 100000) milliseconds = 100000;
    }
    if (*q == '.') {
      ++q;
      while (*q >= '0' && *q <= '9') ++q;  // tenths: below a millisecond
    }
    bool mandatory = false;
    while (*q == '*' || *q == '/') mandatory |= *q++ == '/';
    if (!digits || *q != '>') {
      result.push_back(*p);  // not a delay: the bytes as they are
      continue;
    }
    const bool wanted =
        mandatory ||
        (!padding.xon && (padding.lowest_padded_speed <= 0 ||
                          padding.line_speed >= padding.lowest_padded_speed));
    if (wanted && !padding.takes_no_pad) {
      const long count =
          static_cast<long>(milliseconds) * padding.line_speed / 9000;
      result.append(static_cast<size_t>(count), padding.pad_byte);
    }
    p = q;
  }
  return result;
}

using PlainShape = TerminalDescription::PlainShape;

// The plain shape of a parameter string: literal bytes ("%%" for a percent
// sign), at most one "%i" before any parameter, and parameters 1 and 2 as
// "%p1%d" and "%p2%d". Literal pieces are expanded (padding). Any other
// shape gives an empty one.
PlainShape PlainShapeOf(const char* text, const Padding& padding) {
  PlainShape shape;
  if (text == nullptr) return shape;
  std::string literal;
  bool parameters_seen = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      literal.push_back(*p);
      continue;
    }
    if (p[1] == '%') {
      literal.push_back('%');
      ++p;
      continue;
    }
    if (p[1] == 'i' && !parameters_seen && shape.increment == 0) {
      shape.increment = 1;
      ++p;
      continue;
    }
    if (p[1] == 'p' && (p[2] == '1' || p[2] == '2') && p[3] == '%' &&
        p[4] == 'd') {
      PlainShape::Piece piece;
      piece.literal = Expand(literal.c_str(), padding);
      piece.parameter = static_cast<int8_t>(p[2] - '1');
      shape.pieces.push_back(std::move(piece));
      literal.clear();
      parameters_seen = true;
      p += 4;
      continue;
    }
    return PlainShape();  // another shape: terminfo expands it
  }
  PlainShape::Piece last;
  last.literal = Expand(literal.c_str(), padding);
  shape.pieces.push_back(std::move(last));
  return shape;
}

// Whether shape gives what terminfo gives for parameters of one and two
// digits (the largest the tables need among them); a delay that a
// parameter splits, say, shows here.
bool ShapeHolds(const PlainShape& shape, const char* text, int parameters,
                const Padding& padding) {
  static constexpr int kProbes[][2] = {{0, 0}, {9, 9}, {24, 80}};
  std::string formatted;
  for (const auto& probe : kProbes) {
    formatted.clear();
    shape.Format(probe[0], probe[1], formatted);
    const std::string expected =
        Expand(parameters == 2 ? tiparm(text, probe[0], probe[1])
                               : tiparm(text, probe[0]),
               padding);
    if (formatted != expected) return false;
  }
  return true;
}

// The strings of a one-parameter capability for the values 0 to count - 1,
// from its plain shape where it has one.
template <size_t N>
void FillOneParameter(const char* text, const Padding& padding, int first,
                      std::array<std::string, N>& strings) {
  if (text == nullptr) return;
  const PlainShape shape = PlainShapeOf(text, padding);
  const bool plain = !shape.empty() && ShapeHolds(shape, text, 1, padding);
  for (size_t i = static_cast<size_t>(first); i < N; ++i) {
    const int value = static_cast<int>(i);
    if (plain) {
      shape.Format(value, 0, strings[i]);
    } else {
      strings[i] = Expand(tiparm(text, value), padding);
    }
  }
}

const char* StringCap(const char* name) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return nullptr;
  return value;
}

bool FlagCap(const char* name) { return tigetflag(name) > 0; }

// Why no file could be opened now, when that is for want of a descriptor
// (EMFILE, ENFILE); otherwise 0. The terminfo reader gives no reason of its
// own: a description it could not open reads as an unknown terminal type.
int DescriptorShortage() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

std::string CannotAddress(const char* name) {
  return "terminal type " + Quoted(name != nullptr ? name : "") +
         " cannot address the cursor";
}

}  // namespace

void TerminalDescription::PlainShape::Format(int first, int second,
                                             std::string& out) const {
  const int values[2] = {first + increment, second + increment};
  for (const Piece& piece : pieces) {
    out += piece.literal;
    if (piece.parameter < 0) continue;
    char digits[12];
    const auto [end, ec] =
        std::to_chars(digits, digits + sizeof digits, values[piece.parameter]);
    out.append(digits, end);
  }
}

const std::string& TerminalDescription::Colour(int which, int colour) const {
  const size_t index = static_cast<size_t>(colour);
  if (!colour_known[which][index]) {
    colour_known[which][index] = true;
    if (colour < colour_count) {
      // setf and setb take the PC order: the table maps ANSI colour i back
      // to it.
      const int parameter =
          pc_colour_order ? kPcToAnsiColour[colour & 7] + (colour & 8) : colour;
      colours[which][index] =
          Expand(tiparm(colour_formats[which].c_str(), parameter), padding);
    }
  }
  return colours[which][index];
}

std::string_view TerminalDescription::CursorAddress(int row, int col) const {
  std::string& address =
      addresses[static_cast<size_t>(row * (kAddressCols + 1) + col)];
  if (address.empty()) address_shape.Format(row, col, address);
  return address;
}

bool LoadTerminalDescription(const char* term, int fd,
                             TerminalDescription& description,
                             std::string* error) {
  if (term != nullptr && term[0] == '\0') term = nullptr;
  TERMINAL* const previous = cur_term;
  int status = 0;
  const char* const name = term != nullptr ? term : std::getenv("TERM");
  if (setupterm(term, fd, &status) != 0) {
    if (error != nullptr) {
      if (name == nullptr || name[0] == '\0') {
        *error = "TERM is not set";
      } else if (const int cause = DescriptorShortage()) {
        *error = "terminal type " + Quoted(name) +
                 " could not be looked up: " + std::strerror(cause);
      } else if (status == -1) {
        *error = "no terminfo database found";
      } else {
        *error = "unknown terminal type " + Quoted(name);
      }
    }
    set_curterm(previous);
    return false;
  }
  TERMINAL* const mine = cur_term;

  TerminalDescription d;
  const char* cup = StringCap("cup");
  bool ok = cup != nullptr && !FlagCap("hc");
  if (ok) {
    Padding padding;
    padding.xon = FlagCap("xon");
    padding.lowest_padded_speed = std::max(tigetnum("pb"), 0);
    padding.line_speed = LineSpeed(fd);
    if (const char* pad = StringCap("pad")) padding.pad_byte = pad[0];
    padding.takes_no_pad = FlagCap("npc");
    auto Expand = [&padding](const char* text) {
      return datwatch::Expand(text, padding);
    };
    d.am = FlagCap("am");
    d.xenl = FlagCap("xenl");
    d.bce = FlagCap("bce");
    d.home = Expand(StringCap("home"));
    d.down = Expand(StringCap("cud1"));
    FillOneParameter(StringCap("hpa"), padding, 0, d.column_moves);
    FillOneParameter(StringCap("vpa"), padding, 0, d.row_moves);
    d.erase_to_end = Expand(StringCap("el"));
    FillOneParameter(StringCap("ech"), padding, 1, d.blank_erases);
    d.sgr0 = Expand(StringCap("sgr0"));
    d.default_colours = Expand(StringCap("op"));
    d.bold = Expand(StringCap("bold"));
    d.reverse = Expand(StringCap("rev"));
    d.cnorm = Expand(StringCap("cnorm"));
    d.civis = Expand(StringCap("civis"));
    d.smacs = Expand(StringCap("smacs"));
    d.rmacs = Expand(StringCap("rmacs"));
    d.enacs = Expand(StringCap("enacs"));
    if (const char* acsc = StringCap("acsc")) d.acsc = acsc;

    const int colours = tigetnum("colors");
    const char* setaf = StringCap("setaf");
    const char* setab = StringCap("setab");
    const char* setf = StringCap("setf");
    const char* setb = StringCap("setb");
    const bool ansi = setaf != nullptr && setab != nullptr;
    const bool pc = !ansi && setf != nullptr && setb != nullptr;
    if (colours >= 8 && (ansi || pc) && !d.sgr0.empty()) {
      d.colour_count = colours >= 16 ? 16 : 8;
      // Expanded when first used: terminfo's expansion needs no terminal
      // loaded.
      d.colour_formats[0] = ansi ? setaf : setf;
      d.colour_formats[1] = ansi ? setab : setb;
      d.pc_colour_order = pc;
    }
    d.padding = padding;

    constexpr int kRows = TerminalDescription::kAddressRows;
    constexpr int kCols = TerminalDescription::kAddressCols;
    d.addresses.resize(static_cast<size_t>(kRows * (kCols + 1)));
    d.address_shape = PlainShapeOf(cup, padding);
    if (d.address_shape.empty() || !ShapeHolds(d.address_shape, cup, 2, padding)) {
      // Another shape: every address now, while terminfo is at hand.
      d.address_shape = PlainShape();
      for (int row = 0; row < kRows; ++row) {
        for (int col = 0; col <= kCols; ++col) {
          std::string& address =
              d.addresses[static_cast<size_t>(row * (kCols + 1) + col)];
          address = Expand(tiparm(cup, row, col));
          if (address.empty() && col < kCols) ok = false;
        }
      }
    } else {
      std::string origin;
      d.address_shape.Format(0, 0, origin);
      if (origin.empty()) ok = false;
    }
    if (!ok && error != nullptr) *error = CannotAddress(name);
  } else if (error != nullptr) {
    *error = CannotAddress(name);
  }

  set_curterm(previous);
  if (mine != previous) del_curterm(mine);
  if (ok) description = std::move(d);
  return ok;
}

}  // namespace datwatch
