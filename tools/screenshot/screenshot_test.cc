// The screen-picture pipeline end to end: scripts/screenshot.sh with the
// built datwatch and capture tool, on the bundled demo, into a temporary
// directory. The PNGs must be whole PNG files of the 80 x 25 screen in the
// 9-pixel font (720 x 400), and each ANSI art file, read back the way a
// renderer of such files reads it (cursor positions, SGR, code page 437
// bytes; bold = bright foreground, blink = bright background), must show
// every cell of the moment it stands for, glyph and colours, all 25 rows.
// A demo whose run has no miss must make the pipeline fail and leave no
// picture.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

constexpr int kRows = 25;
constexpr int kCols = 80;

std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs scripts/screenshot.sh on `demo` with PNGs and ANSI files into `out`;
// its exit code, with everything it printed in `log`.
int RunPipeline(const std::string& demo, const std::string& out, std::string& log) {
  const std::string log_path = out + "/pipeline.log";
  const std::string command =
      "bash " + ShellQuote(SCREENSHOT_SCRIPT) + " --out " + ShellQuote(out) + " --demo " +
      ShellQuote(demo) + " --datwatch " + ShellQuote(DATWATCH_BINARY) + " --capture " +
      ShellQuote(SCREEN_CAPTURE_BINARY) + " >" + ShellQuote(log_path) + " 2>&1";
  const int status = std::system(command.c_str());
  log = ReadBytes(log_path);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ---------------------------------------------------------------------------
// PNG.

uint32_t BigEndian32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// A PNG file from its signature to its IEND chunk, with the size from its
// IHDR (EXPECT).
void ExpectPngOfSize(const std::string& path, uint32_t width, uint32_t height) {
  const std::string png = ReadBytes(path);
  ASSERT_GE(png.size(), 8u + 25u + 12u) << path;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
  EXPECT_EQ(BigEndian32(png, 8), 13u) << path << ": IHDR length";
  EXPECT_EQ(png.substr(12, 4), "IHDR") << path;
  EXPECT_EQ(BigEndian32(png, 16), width) << path << ": width";
  EXPECT_EQ(BigEndian32(png, 20), height) << path << ": height";
  EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12))
      << path << ": no IEND at the end";
}

// ---------------------------------------------------------------------------
// ANSI art read back.

struct ArtCell {
  bool written = false;
  char32_t ch = U' ';
  int fg = 7;
  int bg = 0;
};

// The cells an ANSI art file paints on an 80-column page, read as a
// renderer with iCE colours reads it: ESC [ row ; col H places the cursor,
// ESC [ ... m sets the pen (0 reset, 1 bold, 5 blink, 30-37, 40-47 in ANSI
// colour order), every other byte is a code page 437 glyph at the cursor,
// which then moves right and, past column 80, on to the next row. Returns
// false with `error` for anything else, or for a glyph below row 25.
bool ReadArt(std::string_view art, std::vector<ArtCell>& cells, std::string& error) {
  static constexpr std::array<int, 8> kPcOfAnsi = {0, 4, 2, 6, 1, 5, 3, 7};
  cells.assign(kRows * kCols, ArtCell{});
  int row = 1;
  int col = 1;
  int fg = 7;
  int bg = 0;
  bool bold = false;
  bool blink = false;
  size_t i = 0;
  while (i < art.size()) {
    const auto byte = static_cast<uint8_t>(art[i]);
    if (byte == 0x1B) {
      if (i + 1 >= art.size() || art[i + 1] != '[') {
        error = "escape without [ at byte " + std::to_string(i);
        return false;
      }
      size_t end = i + 2;
      while (end < art.size() && (std::isdigit(static_cast<unsigned char>(art[end])) ||
                                  art[end] == ';')) {
        ++end;
      }
      if (end >= art.size()) {
        error = "unfinished sequence at byte " + std::to_string(i);
        return false;
      }
      std::vector<int> params;
      std::stringstream list(std::string(art.substr(i + 2, end - i - 2)));
      std::string item;
      while (std::getline(list, item, ';')) params.push_back(item.empty() ? 0 : std::stoi(item));
      if (params.empty()) params.push_back(0);
      const char final_byte = art[end];
      if (final_byte == 'H') {
        row = params[0] == 0 ? 1 : params[0];
        col = params.size() < 2 || params[1] == 0 ? 1 : params[1];
      } else if (final_byte == 'm') {
        for (int p : params) {
          if (p == 0) {
            fg = 7;
            bg = 0;
            bold = blink = false;
          } else if (p == 1) {
            bold = true;
          } else if (p == 5) {
            blink = true;
          } else if (p >= 30 && p <= 37) {
            fg = kPcOfAnsi[static_cast<size_t>(p - 30)];
          } else if (p >= 40 && p <= 47) {
            bg = kPcOfAnsi[static_cast<size_t>(p - 40)];
          } else {
            error = "SGR " + std::to_string(p) + " at byte " + std::to_string(i);
            return false;
          }
        }
      } else {
        error = std::string("sequence ending in '") + final_byte + "' at byte " + std::to_string(i);
        return false;
      }
      i = end + 1;
      continue;
    }
    if (byte == 0x09 || byte == 0x0A || byte == 0x0D || byte == 0x1A) {
      error = "control byte " + std::to_string(byte) + " at byte " + std::to_string(i);
      return false;
    }
    if (col > kCols) {
      ++row;
      col = 1;
    }
    if (row < 1 || row > kRows) {
      error = "a glyph on row " + std::to_string(row) + " at byte " + std::to_string(i);
      return false;
    }
    ArtCell& cell = cells[static_cast<size_t>((row - 1) * kCols + (col - 1))];
    cell.written = true;
    cell.ch = Cp437ToUnicode(byte);
    cell.fg = fg + (bold ? 8 : 0);
    cell.bg = bg + (blink ? 8 : 0);
    ++col;
    ++i;
  }
  return true;
}

// Every cell of the page is painted, and each matches the expected cell
// (blanks by background only) (EXPECT).
void ExpectArtShows(const std::string& path, const Picture& expected) {
  std::vector<ArtCell> cells;
  std::string error;
  ASSERT_TRUE(ReadArt(ReadBytes(path), cells, error)) << path << ": " << error;
  std::string text;
  std::vector<std::string> mismatches;
  for (int row = 1; row <= kRows; ++row) {
    for (int col = 1; col <= kCols; ++col) {
      const ArtCell& got = cells[static_cast<size_t>((row - 1) * kCols + (col - 1))];
      text += Utf8(got.ch);
      const std::string where = "row " + std::to_string(row) + " col " + std::to_string(col);
      if (!got.written) {
        mismatches.push_back(where + ": not painted");
        continue;
      }
      const ExpectedCell& want = expected.at(row, col);
      if (!want.checked) continue;
      const bool blank = want.ch == U' ';
      if (got.ch != want.ch || got.bg != want.bg || (!blank && got.fg != want.fg)) {
        mismatches.push_back(where + ": expected " + Utf8(want.ch) + " fg " +
                             std::to_string(want.fg) + " bg " + std::to_string(want.bg) +
                             ", got " + Utf8(got.ch) + " fg " + std::to_string(got.fg) +
                             " bg " + std::to_string(got.bg));
      }
    }
    text += "\n";
  }
  std::string report;
  for (size_t m = 0; m < mismatches.size() && m < 30; ++m) report += mismatches[m] + "\n";
  EXPECT_TRUE(mismatches.empty()) << path << ": " << mismatches.size() << " cells differ\n"
                                  << report << text;
}

// The demo's pictures with row 25 blank, as on a fresh terminal.
Picture WithBlankRow25(Picture p) {
  p.Fill(25, 1, 25, 80, U' ', 7);
  return p;
}

TEST(ScreenshotTest, DemoGivesBothMomentsAsAnsiArtAndFullSizePngs) {
  FixtureDir out;
  std::string log;
  ASSERT_EQ(RunPipeline(DEMO_DIR, out.path(), log), 0) << log;

  ExpectPngOfSize(out.PathOf("screen-miss.png"), 720, 400);
  ExpectPngOfSize(out.PathOf("screen-end.png"), 720, 400);
  ExpectArtShows(out.PathOf("screen-miss.ans"), WithBlankRow25(DemoMissPicture()));
  ExpectArtShows(out.PathOf("screen-end.ans"), WithBlankRow25(DemoEndPicture()));
}

TEST(ScreenshotTest, DemoWithoutAMissFailsAndLeavesNoPicture) {
  FixtureDir demo;
  demo.AddFile("DATWATCH.LOC", "NODE1\\\r\n");
  demo.AddFile("NODE1/PCBOARD.DAT", "");
  FixtureDir out;
  std::string log;
  EXPECT_NE(RunPipeline(demo.path(), out.path(), log), 0) << log;
  EXPECT_NE(log.find("the miss prompt never showed"), std::string::npos) << log;
  EXPECT_FALSE(out.Exists("screen-miss.png"));
  EXPECT_FALSE(out.Exists("screen-end.png"));
}

}  // namespace
}  // namespace dwtest
