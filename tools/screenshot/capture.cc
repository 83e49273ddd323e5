// Screen capture for the README pictures: runs the real datwatch binary on a
// copy of a demo installation in an 80 x 25 pseudo-terminal (read through
// the end-to-end harness), and saves two moments of its screen as ANSI art
// in code page 437:
//
//   1. the miss handler waiting for its key (the miss prompt shows);
//   2. the final screen after one key, once the run ended with status 0.
//
//   screen_capture DATWATCH DEMO_DIR MISS.ans END.ans
//
// Each file holds all 25 rows of 80 cells, every row placed by an explicit
// cursor position (so a renderer's wrap after column 80 cannot shift the
// next row), every cell's glyph as its code page 437 byte and its PC colours
// as SGR: PC colour order mapped to ANSI order, a bright foreground as bold,
// a bright background as blink (which renderers with iCE colours show as a
// bright background; only written when a cell has one).
//
// Exits 0 when both files are written, 1 with a message on standard error
// when a run does not reach a moment, the exit status is not 0, or a cell
// cannot be carried in such a file.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/e2e/harness.h"

namespace {

constexpr int kRows = 25;
constexpr int kCols = 80;

// ANSI colour number (30 + n, 40 + n) of a PC colour 0-7: the PC order is
// black, blue, green, cyan, red, magenta, brown, grey; ANSI swaps blue with
// red and cyan with brown.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Bytes that a renderer of ANSI art takes as controls rather than glyphs:
// tab, line feed, carriage return, end of file (Ctrl-Z) and escape.
bool IsRendererControl(uint8_t byte) {
  return byte == 0x09 || byte == 0x0A || byte == 0x0D || byte == 0x1A || byte == 0x1B;
}

// The code page 437 byte that shows a glyph; the printable range first, so
// that U+0020 is 20h rather than 00h.
std::optional<uint8_t> Cp437ByteOf(char32_t glyph) {
  static const std::map<char32_t, uint8_t> table = [] {
    std::map<char32_t, uint8_t> t;
    for (int b = 0x20; b <= 0xFF; ++b) {
      t.emplace(dwtest::Cp437ToUnicode(static_cast<uint8_t>(b)), static_cast<uint8_t>(b));
    }
    for (int b = 0x01; b < 0x20; ++b) {
      t.emplace(dwtest::Cp437ToUnicode(static_cast<uint8_t>(b)), static_cast<uint8_t>(b));
    }
    return t;
  }();
  const auto it = table.find(glyph);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string Hex(char32_t code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(code_point));
  return buffer;
}

// SGR that sets the pen to a PC foreground and background (0-15).
std::string Pen(int fg, int bg) {
  std::string sgr = "\x1b[0";
  if (fg >= 8) sgr += ";1";
  if (bg >= 8) sgr += ";5";
  sgr += ";3" + std::to_string(kAnsiOfPc[fg & 7]);
  sgr += ";4" + std::to_string(kAnsiOfPc[bg & 7]);
  return sgr + "m";
}

// The terminal picture as ANSI art; false with `error` when a cell has a
// glyph or a colour that the file cannot carry.
bool EncodeScreen(const dwtest::PtyRun& run, std::string& out, std::string& error) {
  out.clear();
  int pen_fg = -1;
  int pen_bg = -1;
  for (int row = 1; row <= kRows; ++row) {
    out += "\x1b[" + std::to_string(row) + ";1H";
    for (int col = 1; col <= kCols; ++col) {
      const dwtest::Cell cell = run.CellAt(row, col);
      const std::string where = "row " + std::to_string(row) + " col " + std::to_string(col);
      if (cell.fg < 0 || cell.fg > 15 || cell.bg < 0 || cell.bg > 15) {
        error = where + " has a colour that is no PC text colour";
        return false;
      }
      if (!cell.glyph.empty() && cell.glyph != dwtest::Utf8(cell.ch)) {
        error = where + " holds more than one code point";
        return false;
      }
      const std::optional<uint8_t> byte = Cp437ByteOf(cell.ch);
      if (!byte) {
        error = where + " shows " + Hex(cell.ch) + ", which code page 437 does not have";
        return false;
      }
      if (IsRendererControl(*byte)) {
        error = where + " shows " + Hex(cell.ch) + ", whose byte a renderer takes as a control";
        return false;
      }
      if (cell.fg != pen_fg || cell.bg != pen_bg) {
        out += Pen(cell.fg, cell.bg);
        pen_fg = cell.fg;
        pen_bg = cell.bg;
      }
      out += static_cast<char>(*byte);
    }
  }
  out += "\x1b[0m";
  return true;
}

bool Save(const dwtest::PtyRun& run, const std::string& path, std::string& error) {
  std::string art;
  if (!EncodeScreen(run, art, error)) return false;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << art;
  file.close();
  if (!file) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool ScreenShows(const dwtest::PtyRun& run, std::string_view text) {
  return run.ScreenText().find(text) != std::string::npos;
}

int Fail(const std::string& message, const dwtest::PtyRun* run = nullptr) {
  std::cerr << "screen_capture: " << message << "\n";
  if (run != nullptr) std::cerr << "screen:\n" << run->ScreenText() << "\n";
  return 1;
}

int Capture(char** argv) {
  const std::string binary = argv[1];
  const std::string demo = argv[2];
  const std::string miss_path = argv[3];
  const std::string end_path = argv[4];

  std::error_code ec;
  if (!std::filesystem::is_directory(demo, ec)) return Fail("no demo directory " + demo);
  dwtest::FixtureDir dir;
  std::filesystem::copy(demo, dir.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks,
                        ec);
  if (ec) return Fail("cannot copy " + demo + ": " + ec.message());

  dwtest::RunOptions options = dwtest::OptionsIn(dir);
  options.binary = binary;
  options.rows = kRows;
  options.cols = kCols;
  options.term = "xterm-256color";
  options.locale = "C.UTF-8";
  dwtest::PtyRun run(options);
  if (!run.Start()) return Fail("cannot start " + binary + ": " + run.error());

  const auto prompt_shows = [&run] { return ScreenShows(run, dwtest::kMissPrompt); };
  if (!run.WaitUntil(prompt_shows)) {
    return Fail("the miss prompt never showed (does the demo list an entry without its "
                "PCBOARD.DAT?)",
                &run);
  }
  // Let whatever the program still draws before its key wait arrive.
  dwtest::GiveTheProgramTime(run);
  if (!prompt_shows()) return Fail("the miss prompt did not stay while the key was awaited", &run);
  std::string error;
  if (!Save(run, miss_path, error)) return Fail(error, &run);

  run.Send("x");
  const dwtest::ExitStatus status = run.WaitExit();
  if (!(status == dwtest::ExitStatus::Code(0))) {
    return Fail("the run ended with " + status.Describe() + ", not with status 0", &run);
  }
  if (!ScreenShows(run, dwtest::kErrorSummary)) {
    return Fail("the final screen does not show the error summary", &run);
  }
  if (!Save(run, end_path, error)) return Fail(error, &run);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: screen_capture DATWATCH DEMO_DIR MISS.ans END.ans\n";
    return 2;
  }
  try {
    return Capture(argv);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
