/*
 * Turns a terminfo entry into plain byte strings, so that drawing code can send them without
 * calling terminfo again. The loader makes the entry current, looks up each capability, fills in
 * its parameters and runs the result through tputs into a string. Cursor addresses, column and row
 * moves, erases, repeats and colours are expanded in advance for every value in their fixed
 * ranges. The library's current terminal and the expansion target are process-wide state, so two
 * loads must not run at the same time.
 */
#include "platform/posix/terminfo.h"

#include <cstdlib>
#include <string>

// The terminfo header defines a macro for every capability name; it comes
// last and nothing below uses such a name.
#include <term.h>

namespace datwatch {
namespace {

// tputs hands its output function nothing but the character, so the target string is passed
// through this pointer. It is set only while Expand() runs.
std::string* g_expansion = nullptr;

int AppendChar(int c) {
  g_expansion->push_back(static_cast<char>(c));
  return c;
}

// Runs a capability string through tputs (padding) into a byte string.
std::string Expand(const char* text) {
  std::string result;
  if (text == nullptr) return result;
  g_expansion = &result;
  tputs(text, 1, AppendChar);
  g_expansion = nullptr;
  return result;
}

// tigetstr gives null for an absent capability and (char*)-1 for a name that is no string
// capability; both become null here. The result belongs to the current terminal's entry and must
// be used before that entry is deleted.
const char* StringCap(const char* name) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return nullptr;
  return value;
}

bool FlagCap(const char* name) { return tigetflag(name) > 0; }

// What rep sends after the character for a repeat of count in all, when
// that is the same for any character: rep expanded for two characters, each
// result starting with its character and the rest alike. Otherwise empty.
std::string RepeatTail(const char* rep, int count) {
  // With a rep that sends the character and then ESC [ count-1 b, a count of 5 gives "x ESC[4b"
  // and "y ESC[4b", so the tail is "ESC[4b".
  const std::string with_x = Expand(tiparm(rep, 'x', count));
  const std::string with_y = Expand(tiparm(rep, 'y', count));
  if (with_x.size() < 2 || with_x.front() != 'x' || with_y.empty() ||
      with_y.front() != 'y' ||
      with_x.compare(1, std::string::npos, with_y, 1) != 0) {
    return std::string();
  }
  return with_x.substr(1);
}

std::string CannotAddress(const char* name) {
  return std::string("terminal type '") + (name != nullptr ? name : "") +
         "' cannot address the cursor";
}

}  // namespace

bool LoadTerminalDescription(const char* term, int fd,
                             TerminalDescription& description,
                             std::string* error) {
  // An empty name counts as none, so setupterm falls back to TERM.
  if (term != nullptr && term[0] == '\0') term = nullptr;
  TERMINAL* const previous = cur_term;
  int status = 0;
  const char* const name = term != nullptr ? term : std::getenv("TERM");
  // Passing a status pointer makes setupterm return on failure; with a null one it would print a
  // message and exit the process.
  if (setupterm(term, fd, &status) != 0) {
    if (error != nullptr) {
      if (name == nullptr || name[0] == '\0') {
        *error = "TERM is not set";
      } else if (status == -1) {
        *error = "no terminfo database found";
      } else {
        *error = std::string("unknown terminal type '") + name + "'";
      }
    }
    set_curterm(previous);
    return false;
  }
  TERMINAL* const mine = cur_term;

  // Filled locally, so a failed load leaves the caller's description untouched.
  TerminalDescription d;
  const char* cup = StringCap("cup");
  bool ok = cup != nullptr && !FlagCap("hc");
  if (ok) {
    d.am = FlagCap("am");
    d.xenl = FlagCap("xenl");
    d.bce = FlagCap("bce");
    d.home = Expand(StringCap("home"));
    if (const char* hpa = StringCap("hpa")) {
      for (int col = 0; col < TerminalDescription::kAddressCols; ++col) {
        d.column_moves[static_cast<size_t>(col)] = Expand(tiparm(hpa, col));
      }
    }
    if (const char* vpa = StringCap("vpa")) {
      for (int row = 0; row < TerminalDescription::kAddressRows; ++row) {
        d.row_moves[static_cast<size_t>(row)] = Expand(tiparm(vpa, row));
      }
    }
    d.erase_to_end = Expand(StringCap("el"));
    if (const char* ech = StringCap("ech")) {
      for (int n = 1; n <= TerminalDescription::kAddressCols; ++n) {
        d.blank_erases[static_cast<size_t>(n)] = Expand(tiparm(ech, n));
      }
    }
    if (const char* rep = StringCap("rep")) {
      bool all = true;
      // One length without a usable tail ends the loop and clears them all, so the table is either
      // complete from 2 up or empty.
      for (int n = 2; n <= TerminalDescription::kAddressCols && all; ++n) {
        d.repeat_tails[static_cast<size_t>(n)] = RepeatTail(rep, n);
        all = !d.repeat_tails[static_cast<size_t>(n)].empty();
      }
      if (!all) d.repeat_tails.fill(std::string());
    }
    d.sgr0 = Expand(StringCap("sgr0"));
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
    // Colours are kept only when sgr0 can switch them off again.
    if (colours >= 8 && (ansi || pc) && !d.sgr0.empty()) {
      d.colour_count = colours >= 16 ? 16 : 8;
      for (int i = 0; i < d.colour_count; ++i) {
        // setf and setb take the PC order: the table maps ANSI colour i
        // back to it.
        const int index = ansi ? i : kPcToAnsiColour[i & 7] + (i & 8);
        d.foreground[static_cast<size_t>(i)] =
            Expand(tiparm(ansi ? setaf : setf, index));
        d.background[static_cast<size_t>(i)] =
            Expand(tiparm(ansi ? setab : setb, index));
      }
    }

    constexpr int kRows = TerminalDescription::kAddressRows;
    constexpr int kCols = TerminalDescription::kAddressCols;
    d.address_start.reserve(kRows * kCols + 1);
    for (int row = 0; row < kRows; ++row) {
      for (int col = 0; col < kCols; ++col) {
        // Cell row * kCols + col has its bytes from its own offset up to the next cell's.
        d.address_start.push_back(static_cast<uint32_t>(d.address_data.size()));
        const std::string address = Expand(tiparm(cup, row, col));
        if (address.empty()) ok = false;
        d.address_data += address;
      }
    }
    // The closing offset gives the last cell an end too.
    d.address_start.push_back(static_cast<uint32_t>(d.address_data.size()));
    if (!ok && error != nullptr) *error = CannotAddress(name);
  } else if (error != nullptr) {
    *error = CannotAddress(name);
  }

  // The caller's terminal becomes current before ours is deleted, and ours is deleted only when
  // setupterm did not hand back the same one.
  set_curterm(previous);
  if (mine != previous) del_curterm(mine);
  if (ok) description = std::move(d);
  return ok;
}

}  // namespace datwatch
