// The check run, the list loader, the miss handler and the fatal report, on
// the in-memory machine.
#include "app/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/memory_files.h"
#include "platform/testing/memory_platform.h"

namespace datwatch {
namespace {

using Kind = MachineEvent::Kind;

// The names the program is expected to open in its current directory. The tests plant, read and
// compare files under exactly these strings.
constexpr char kLog[] = "DATWATCH.ERR";
constexpr char kList[] = "DATWATCH.LOC";

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace. So it stands in datwatch itself, between two unnamed blocks. The enum members are
// cast to int so that they print as numbers.
void PrintTo(const FatalCause& c, std::ostream* out) {
  *out << "{kind " << static_cast<int>(c.kind) << ", call " << static_cast<int>(c.call)
       << ", file '" << c.file << "', error " << static_cast<int>(c.error) << "/"
       << static_cast<int>(c.extended) << ", limit " << c.limit << ", line " << c.line << "}";
}

namespace {

// One machine with its files and a fresh program.
struct Machine {
  // The declaration order of these three members matters: platform is built on files and watcher
  // on platform. Destruction runs the other way, so neither outlives what it was built on. Tests
  // may still add files after construction, as long as they do it before the run reads them.
  MemoryFiles files;
  MemoryPlatform platform{files};
  Watcher watcher{platform};

  // Runs to the end; a wait for a key that was not provided ends the run
  // here (the test then looks at the picture at that moment).
  bool RunUntilEndOrWait() {
    // Only KeyboardStarved counts as reaching a key wait. Another exception leaves this function
    // and fails the test, so a false result means that the run wanted a key and none was left.
    try {
      watcher.Run();
      return true;
    } catch (const KeyboardStarved&) {
      return false;
    }
  }

  // Rows and columns are 1-based in these helpers, while Page0Cell counts from 0: Char(15, 10)
  // reads cell (14, 9). The cast keeps the low byte of the cell, which is the character.
  uint8_t Char(int row, int col) const {
    return static_cast<uint8_t>(platform.video().Page0Cell(row - 1, col - 1));
  }
  // The high byte of a cell is its attribute. A cell of 0x0F46 gives 15 here and 'F' from Char.
  uint8_t Attr(int row, int col) const {
    return static_cast<uint8_t>(platform.video().Page0Cell(row - 1, col - 1) >>
                                8);
  }
  // The column simply counts up and is not carried to the next row, so callers stay within columns
  // 1 to 80. Text that runs over a row end is joined from two calls, as the console report test
  // does.
  std::string Text(int row, int col, size_t length) const {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
      out.push_back(static_cast<char>(Char(row, col + static_cast<int>(i))));
    }
    return out;
  }
  // True when every cell of the text has the attribute.
  bool TextIs(int row, int col, const std::string& text, uint8_t attr) const {
    // The characters are compared before the attributes, so a wrong text and a wrong colour both
    // give false. When only the colour is wrong, the failure message does not say so.
    if (Text(row, col, text.size()) != text) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (Attr(row, col + static_cast<int>(i)) != attr) return false;
    }
    return true;
  }
  // Names come in call order, and attempts that failed are included: a run without a list still
  // shows the list's name here. Creating a file is a separate operation and adds no entry by
  // itself.
  std::vector<std::string> OpenedNames() const {
    std::vector<std::string> names;
    for (const FileCall& call : files.CallsOf(FileCall::Op::kOpen)) {
      names.push_back(call.name);
    }
    return names;
  }
  std::string Log() const { return files.FileBytes(kLog).value_or("<none>"); }
};

// The index is the 1-based line of the list. Besides the entry and the digits of the index the
// text takes 62 characters, so a one-digit line number makes 63 plus the entry, before the CR LF.
std::string LogLine(const std::string& entry, int index) {
  return "Could Not Open " + entry + "PCBOARD.DAT - Line # " +
         std::to_string(index) + " Of your DATWATCH.LOC file\r\n";
}

// --- The frame of an all-found run ----------------------------------------

struct BoxRect {
  // All four bounds are inclusive and 1-based, so {1, 1, 5, 80} has its edges on rows 1 and 5 and
  // in columns 1 and 80.
  int top, left, bottom, right;
};
// No two of these boxes share a cell, so OnFrame and FrameChar give the same answer whatever order
// the boxes stand in.
constexpr BoxRect kBoxes[] = {
    {1, 1, 5, 80}, {7, 1, 11, 80}, {13, 5, 17, 21}, {13, 59, 17, 75},
    {19, 1, 23, 80}};

// A cell inside a box but off its edges does not end the search. Cell (9, 40) lies within the
// second box, touches no edge of it, matches no other box and so gives false.
bool OnFrame(int row, int col) {
  for (const BoxRect& b : kBoxes) {
    if (row < b.top || row > b.bottom || col < b.left || col > b.right) {
      continue;
    }
    if (row == b.top || row == b.bottom || col == b.left || col == b.right) {
      return true;
    }
  }
  return false;
}

// Meaningful only for cells where OnFrame is true, because whatever is neither a corner nor a
// horizontal edge falls through to the vertical bar 0xBA. The values are the double-line box
// characters of code page 437.
uint8_t FrameChar(int row, int col) {
  for (const BoxRect& b : kBoxes) {
    if (row == b.top && col == b.left) return 0xC9;
    if (row == b.top && col == b.right) return 0xBB;
    if (row == b.bottom && col == b.left) return 0xC8;
    if (row == b.bottom && col == b.right) return 0xBC;
  }
  for (const BoxRect& b : kBoxes) {
    if ((row == b.top || row == b.bottom) && col > b.left && col < b.right) {
      return 0xCD;
    }
  }
  return 0xBA;
}

// Every cell of rows 1 to 24 is compared with an expected picture, so a stray write anywhere fails
// as well as a missing one. One of the two files is empty on purpose: a file counts as found by
// existing, whatever its size.
TEST(CheckRun, AllFoundDrawsTheWholeFrame) {
  Machine m;
  m.files.AddFile(kList, "NODE1\\\r\nNODE2\\\r\n");
  m.files.AddDirectory("NODE1");
  m.files.AddDirectory("NODE2");
  m.files.AddFile("NODE1\\PCBOARD.DAT", "");
  m.files.AddFile("NODE2\\PCBOARD.DAT", "data");

  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.platform.exit_code(), 0);
  EXPECT_EQ(m.platform.calls_after_end(), 0);
  EXPECT_EQ(m.platform.PendingKeys(), 0u);
  // No key may even be looked for when nothing is missing; an empty key buffer alone would not
  // show that.
  EXPECT_EQ(m.platform.key_polls(), 0);

  struct Placed {
    int row, col;
    std::string text;
    uint8_t attr;
  };
  const std::string path = "NODE2\\PCBOARD.DAT";
  // Positions are 1-based. The path is centred: 17 characters give (80 - 17) / 2 = 31 as its first
  // column. The path of NODE1 is equally long, so the second path covers it completely and only
  // the last one is expected.
  const Placed texts[] = {
      {1, 31, "[ Program Title ]", 78},
      {3, 16, " DatWatch v1.0 - PCBOARD.DAT Existance Checker ", 15},
      {7, 27, "[ Checking Existance Of ]", 78},
      {19, 34, "[ Displays ]", 78},
      {9, (80 - static_cast<int>(path.size())) / 2, path, 15},
      {15, 10, " FOUND ", 11},
      {21, 26, " All Files Exist No Errors ", 15},
  };
  for (int row = 1; row <= 24; ++row) {
    for (int col = 1; col <= 80; ++col) {
      const Placed* hit = nullptr;
      for (const Placed& t : texts) {
        // The range is half open: " FOUND " has 7 characters from column 10 and covers columns 10
        // to 16.
        if (row == t.row && col >= t.col &&
            col < t.col + static_cast<int>(t.text.size())) {
          hit = &t;
        }
      }
      SCOPED_TRACE("row " + std::to_string(row) + " col " +
                   std::to_string(col));
      // The order of these branches follows what lies on top. The box titles replace part of the
      // top edge, so text is tested before the frame. The result line lies on the band of row 21,
      // so the band is tested after both, and what remains is blank.
      if (hit != nullptr) {
        EXPECT_EQ(m.Char(row, col),
                  static_cast<uint8_t>(hit->text[static_cast<size_t>(
                      col - hit->col)]));
        EXPECT_EQ(m.Attr(row, col), hit->attr);
      } else if (OnFrame(row, col)) {
        EXPECT_EQ(m.Char(row, col), FrameChar(row, col));
        EXPECT_EQ(m.Attr(row, col), 14);
      } else if (row == 21 && col >= 5 && col <= 74) {
        EXPECT_EQ(m.Char(row, col), ' ');
        EXPECT_EQ(m.Attr(row, col), 12);
      } else {
        EXPECT_EQ(m.Char(row, col), ' ');
        EXPECT_EQ(m.Attr(row, col), 7);
      }
    }
  }
  // Row 25 is never written.
  for (int col = 0; col < 80; ++col) {
    // Asking whether the cell was written is stricter than reading it, since a blank written there
    // would look much the same. Row 24 is row 25 counted from 1.
    EXPECT_FALSE(m.platform.video().Page0Written(24, col));
  }
  uint8_t row = 0;
  uint8_t col = 0;
  uint16_t shape = 0;
  // ReadCursor gives 0-based positions, unlike the helpers of Machine: row 22 is the 23rd row, the
  // one with the bottom edge of the last box.
  m.platform.ReadCursor(0, row, col, shape);
  EXPECT_EQ(row, 22);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(shape, 0x0607) << "the cursor gets its former shape back";

  EXPECT_EQ(m.OpenedNames(),
            (std::vector<std::string>{kList, "NODE1\\PCBOARD.DAT",
                                      "NODE2\\PCBOARD.DAT"}));
  // At most one file open at a time means that the list is closed before the first check, and each
  // checked file before the next is opened.
  EXPECT_EQ(m.files.MaxOpenFiles(), 1u);
  EXPECT_EQ(m.files.OpenFileCount(), 0u);
  EXPECT_FALSE(m.files.FileBytes(kLog).has_value());
}

TEST(CheckRun, CursorIsHiddenWhileTheChecksRun) {
  Machine m;
  m.files.AddFile(kList, "X\r\n");
  m.platform.PushKey(0x1C0D);  // kept for nothing: no wait in this run
  // The entry and the file name are joined as they stand, with no separator put in: entry "X"
  // leads to "XPCBOARD.DAT". This is why the other lists end their directories with a backslash.
  m.files.AddFile("XPCBOARD.DAT", "");
  ASSERT_TRUE(m.RunUntilEndOrWait());
  // Every shape set before the last one hides the cursor.
  std::vector<uint16_t> shapes;
  for (const MachineEvent& e : m.platform.events()) {
    if (e.kind == Kind::kSetCursorShape) shapes.push_back(e.value);
  }
  // Two settings are expected, one that hides the cursor and one that restores it. The assertion
  // also guards the two index accesses below.
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes[0] & 0x2000, 0x2000);
  EXPECT_EQ(shapes[1], 0x0607);
  EXPECT_EQ(m.platform.PendingKeys(), 1u) << "no key is taken without a miss";
}

// Long paths start left of the box and run across rows.
TEST(CheckRun, CheckPathPlacement) {
  struct Case {
    size_t entry_length;
    int first_row, first_col;  // where the path's first character lands
  };
  // The path is centred on row 9 with (80 - length) / 2, rounded toward zero, and a start left of
  // column 1 moves into the rows above. 100 characters give -10, which is column 70 of row 8. 1359
  // characters give -639, which is exactly the first cell of the screen.
  const Case cases[] = {
      {0, 9, 34},     // "PCBOARD.DAT" alone
      {65, 9, 2},     // 76 characters: inside the box
      {66, 9, 1},     // 77 characters: covers the left edge
      {68, 8, 80},    // 79 characters: from the right edge of row 8
      {89, 8, 70},    // 100 characters
      {1348, 1, 1},   // 1359 characters: begins at row 1, column 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry_length);
    Machine m;
    // The letter is unlike anything the frame draws, so finding it at the expected cell shows
    // where the path begins.
    const std::string entry(c.entry_length, 'e');
    m.files.AddFile(kList, entry + "\r\n");
    m.files.AddFile(entry + "PCBOARD.DAT", "");
    ASSERT_TRUE(m.RunUntilEndOrWait());
    const std::string path = entry + "PCBOARD.DAT";
    EXPECT_EQ(m.Char(c.first_row, c.first_col), static_cast<uint8_t>(path[0]));
    EXPECT_EQ(m.Attr(c.first_row, c.first_col), 15);
    // The cell before the first character is not part of the path.
    const int before_row = c.first_col == 1 ? c.first_row - 1 : c.first_row;
    const int before_col = c.first_col == 1 ? 80 : c.first_col - 1;
    // Only the case that begins at row 1, column 1 has no cell before it. For a path that begins
    // in column 1 of row 9 the cell before is column 80 of row 8.
    if (before_row >= 1) {
      EXPECT_NE(m.Attr(before_row, before_col), 15);
    }
    // The last character, PCBOARD.DAT's T, lands length - 1 cells later.
    const int last = (c.first_row - 1) * 80 + (c.first_col - 1) +
                     static_cast<int>(path.size()) - 1;
    // The linear index is turned back into a 1-based position. For 100 characters from row 8,
    // column 70, the last index is 629 + 99 = 728, which is row 10, column 9.
    EXPECT_EQ(m.Char(last / 80 + 1, last % 80 + 1), 'T');
  }
}

TEST(CheckRun, ShorterPathLeavesTheLongerOnesEnds) {
  Machine m;
  const std::string first(19, 'A');   // 30 characters: columns 25-54
  const std::string second(11, 'b');  // 22 characters: columns 29-50
  m.files.AddFile(kList, first + "\r\n" + second + "\r\n");
  m.files.AddFile(first + "PCBOARD.DAT", "");
  m.files.AddFile(second + "PCBOARD.DAT", "");
  ASSERT_TRUE(m.RunUntilEndOrWait());
  // The row is not blanked between checks. The second path covers columns 29 to 50, so the first
  // one still shows its four leading letters in columns 25 to 28 and its final ".DAT" in columns
  // 51 to 54.
  EXPECT_EQ(m.Text(9, 25, 30), "AAAA" + second + "PCBOARD.DAT" + ".DAT");
}

TEST(CheckRun, OverlongCheckPathStaysOnPageZero) {
  // 1349 is the first entry length whose centred path would begin one cell before the screen.
  // 32756 plus the 11 characters of the file name makes 32767, the longest text, which must still
  // be opened by its full name.
  for (size_t entry_length : {1349u, 2000u, 32756u}) {
    Machine m;
    const std::string entry(entry_length, 'q');
    m.files.AddFile(kList, entry + "\r\n");
    m.files.AddFile(entry + "PCBOARD.DAT", "");
    ASSERT_TRUE(m.RunUntilEndOrWait());
    // Page 0 takes 80 * 25 cells of two bytes, so offset 4000 is the first byte past it. The
    // counter is 32 bits wide because a 16-bit one would wrap before reaching 0x10000 and the loop
    // would not end.
    for (uint32_t offset = 4000; offset < 0x10000; offset += 2) {
      ASSERT_EQ(m.platform.video().CellAt(static_cast<uint16_t>(offset)), 0)
          << "entry " << entry_length << " wrote offset " << offset;
    }
    // The file was still opened by its full name.
    EXPECT_EQ(m.OpenedNames().back(), entry + "PCBOARD.DAT");
  }
}

// --- The list loader ------------------------------------------------------

TEST(LocationList, LineRules) {
  // NUL is built from a count and a character, because a string made from the literal "\0" would
  // be empty.
  const std::string CR = "\r", LF = "\n", NUL = std::string(1, '\0'),
                    Z = "\x1A", SP = " ", TAB = "\t", BOM = "\xEF\xBB\xBF";
  struct Case {
    std::string data;
    std::vector<std::string> entries;
  };
  // Trailing spaces and all NULs are dropped, while leading spaces and tabs stay. An unfinished
  // last line counts once a byte of it was read, even if that byte is dropped: after "X" CR LF,
  // three spaces or one NUL give a second, empty entry. Ctrl-Z ends the list, and directly after a
  // line end it adds no entry.
  const Case cases[] = {
      {"X" + CR + LF + "Y" + CR + LF, {"X", "Y"}},
      {"X" + CR + LF + "Y", {"X", "Y"}},
      {"X" + CR + LF + CR + LF, {"X", ""}},
      {"X" + CR + LF + Z, {"X"}},
      {"X" + CR + LF + Z + "Y" + CR + LF, {"X"}},
      {"X" + Z, {"X"}},
      {"X" + CR + "Y" + CR, {"X", "Y"}},
      {"X" + CR + CR + LF + "Y", {"X", "", "Y"}},
      // A lone LF ends a line as CR LF does; LF CR is two line ends.
      {"X" + LF + "Y" + LF, {"X", "Y"}},
      {"X" + LF + CR + "Y" + CR + LF, {"X", "", "Y"}},
      {"X" + CR + LF + LF + "Y" + CR + LF, {"X", "", "Y"}},
      {"X" + LF + LF + CR + CR + "Y", {"X", "", "", "", "Y"}},
      {"A" + CR + LF + "B" + LF + "C" + CR + "D", {"A", "B", "C", "D"}},
      {LF, {""}},
      {"X" + SP + SP + LF + "Y", {"X", "Y"}},
      {"X" + NUL + LF + NUL, {"X", ""}},
      {"X" + NUL + "Y" + CR + LF, {"XY"}},
      {"X" + CR + LF + NUL, {"X", ""}},
      {"X" + SP + SP + CR + LF, {"X"}},
      {SP + SP + "X" + CR + LF, {"  X"}},
      {"X" + TAB + CR + LF, {"X\t"}},
      {"X" + CR + LF + SP + SP + SP, {"X", ""}},
      {CR + LF, {""}},
      // The byte-order mark counts only as the file's first three bytes.
      {BOM + "X" + LF + "Y", {"X", "Y"}},
      {BOM + CR + LF, {""}},
      {BOM + BOM + "X", {BOM + "X"}},
      {NUL + BOM + "X", {BOM + "X"}},
      {SP + BOM + "X", {SP + BOM + "X"}},
      {"X" + BOM, {"X" + BOM}},
      {"\xEF\xBB" "X", {"\xEF\xBB" "X"}},
      {"\xEF\xBB" + Z + "X", {"\xEF\xBB"}},
      {std::string(1000, 'L'), {std::string(1000, 'L')}},
      // The longest line, 32767 bytes, counts the NULs it drops.
      {std::string(32766, '\0') + "X" + CR + LF + "Y", {"X", "Y"}},
      {"\x80\xff\x1b[31m" + CR + LF, {"\x80\xff\x1b[31m"}},
      // CR as the last byte of the first 512-byte read, LF as the first of
      // the next: one line end.
      {std::string(511, 'A') + CR + LF + "Y", {std::string(511, 'A'), "Y"}},
      {BOM + std::string(508, 'A') + CR + LF + "Y",
       {std::string(508, 'A'), "Y"}},
  };
  // The list read whole, and in pieces as from a pipe, so that every line
  // end and the byte-order mark also fall across reads.
  for (const std::optional<uint16_t> read_limit :
       {std::optional<uint16_t>(), std::optional<uint16_t>(1),
        std::optional<uint16_t>(2)}) {
    for (const Case& c : cases) {
      Machine m;
      m.files.AddFile(kList, c.data);
      // With one byte per read, CR and LF always arrive in different reads and the byte-order mark
      // takes three, so the loader has to carry its state from one read to the next.
      m.files.SetReadLimit(read_limit);
      // None of the entries exists as a file, so each one is a miss and takes one byte of input.
      // 300 bytes are more than any case here needs; with too few, the run would stop early.
      m.files.SetStdInRedirected(std::string(300, 'k'));
      ASSERT_TRUE(m.RunUntilEndOrWait());
      const std::string shown =
          (c.data.size() < 40 ? testing::PrintToString(c.data) : "<long>") +
          " read by " + (read_limit ? std::to_string(*read_limit) : "512");
      ASSERT_EQ(m.watcher.LocationCount(),
                static_cast<int16_t>(c.entries.size()))
          << shown;
      for (size_t i = 0; i < c.entries.size(); ++i) {
        // The entries stand in the array from index 1, the line number that the log also reports.
        // Element 0 is not used and must stay empty.
        EXPECT_EQ(m.watcher.LocationList()[i + 1], c.entries[i])
            << shown << " entry " << i + 1;
      }
      EXPECT_TRUE(m.watcher.LocationList()[0].empty());
      EXPECT_EQ(m.platform.exit_code(), 0);
    }
  }
}

// 199 lines fill the array whatever their line ends; a byte-order mark
// takes no line.
TEST(LocationList, A199LineListFillsTheArray) {
  // Each of the three line ends is tried with and without the mark. If the mark were counted as a
  // line, the same 199 lines would exceed the array and end the run with the report.
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    for (const std::string line_end : {"\r\n", "\n", "\r"}) {
      SCOPED_TRACE(testing::PrintToString(prefix + line_end));
      Machine m;
      std::string data = prefix;
      for (int i = 1; i <= 199; ++i) {
        data += "D" + std::to_string(i) + "\\" + line_end;
        m.files.AddDirectory("D" + std::to_string(i));
        m.files.AddFile("D" + std::to_string(i) + "\\PCBOARD.DAT", "");
      }
      m.files.AddFile(kList, data);
      ASSERT_TRUE(m.RunUntilEndOrWait());
      EXPECT_EQ(m.watcher.LocationCount(), 199);
      EXPECT_EQ(m.watcher.LocationList()[1], "D1\\");
      EXPECT_EQ(m.watcher.LocationList()[199], "D199\\");
      EXPECT_EQ(m.platform.exit_code(), 0);
    }
  }
}

// The cause of a failed open of the list, and the other causes of the list.
FatalCause ListOpenCause(DosError error, DosError extended) {
  // The two errors are the one the open call returned and the extended one asked for afterwards.
  // The message depends on both: access denied with a sharing violation behind it reads
  // "Permission denied", while access denied in both reads "Path/File access error".
  return CallCause(FatalCause::Call::kOpen, kList, error, extended);
}
// Limit and line stay 0 for causes that carry none. Too many lines has the limit 199 but no line,
// while a line that is too long has the limit 32767 and its 1-based number.
FatalCause ListCause(FatalCause::Kind kind, int32_t limit = 0, int16_t line = 0) {
  return FatalCause{.kind = kind, .file = kList, .limit = limit, .line = line};
}

// Failures while the list is loaded end the run with the report; nothing is
// checked and the log is not touched.
TEST(LocationList, FailuresEndTheRunWithTheReport) {
  using E = DosError;
  using K = FatalCause::Kind;
  struct Case {
    const char* what;
    std::function<void(MemoryFiles&)> setup;
    std::string message;
    // What the platform is told.
    FatalCause cause;
  };
  const Case cases[] = {
      {"missing", [](MemoryFiles&) {}, "File not found",
       ListOpenCause(E::kFileNotFound, E::kFileNotFound)},
      {"empty", [](MemoryFiles& f) { f.AddFile(kList, ""); },
       "Input past end of file", ListCause(K::kEmpty)},
      {"starts with Ctrl-Z",
       [](MemoryFiles& f) { f.AddFile(kList, "\x1A" "X\r\n"); },
       "Input past end of file", ListCause(K::kEmpty)},
      {"a directory", [](MemoryFiles& f) { f.AddDirectory(kList); },
       "Path/File access error", ListOpenCause(E::kAccessDenied, E::kAccessDenied)},
      {"held by another program",
       [](MemoryFiles& f) {
         f.AddFile(kList, "X\r\n");
         f.SetHeldByOtherProgram(kList);
       },
       "Permission denied", ListOpenCause(E::kAccessDenied, E::kSharingViolation)},
      {"path not found",
       [](MemoryFiles& f) { f.SetOpenError(kList, DosError::kPathNotFound); },
       "Path not found", ListOpenCause(E::kPathNotFound, E::kPathNotFound)},
      {"no free handle",
       [](MemoryFiles& f) {
         // For the list this error reads "File not found". The same error on the log reads
         // "Path/File access error", so the message depends on which file was being opened as well
         // as on the error.
         f.SetOpenError(kList, DosError::kTooManyOpenFiles);
       },
       "File not found", ListOpenCause(E::kTooManyOpenFiles, E::kTooManyOpenFiles)},
      {"drive not ready",
       [](MemoryFiles& f) { f.SetOpenError(kList, DosError::kNotReady); },
       "Disk not ready", ListOpenCause(E::kNotReady, E::kNotReady)},
      {"line too long",
       [](MemoryFiles& f) {
         // One byte over the longest line. The short first line makes the reported line number 2,
         // so the test also shows that lines are counted from 1.
         f.AddFile(kList, "X\r\n" + std::string(32768, 'L') + "\r\n");
       },
       "Illegal function call", ListCause(K::kLineTooLong, 32767, 2)},
      {"line 12 too long",
       [](MemoryFiles& f) {
         std::string data;
         for (int i = 0; i < 11; ++i) data += "X\r\n";
         f.AddFile(kList, data + std::string(40000, 'L'));
       },
       "Illegal function call", ListCause(K::kLineTooLong, 32767, 12)},
      // The dropped NULs count: a device that gives only NULs ends here.
      {"line too long with the NULs it drops",
       [](MemoryFiles& f) {
         // 32767 NULs and the X make 32768 bytes. With one NUL fewer the same line is accepted, as
         // the last cases of LineRules show.
         f.AddFile(kList, std::string(32767, '\0') + "X\r\n");
       },
       "Illegal function call", ListCause(K::kLineTooLong, 32767, 1)},
      {"a line of NULs only, past the longest",
       [](MemoryFiles& f) { f.AddFile(kList, std::string(40000, '\0')); },
       "Illegal function call", ListCause(K::kLineTooLong, 32767, 1)},
      {"200 lines",
       [](MemoryFiles& f) {
         std::string data;
         for (int i = 0; i < 200; ++i) data += "X\r\n";
         f.AddFile(kList, data);
       },
       "Subscript out of range", ListCause(K::kTooManyLines, 199)},
      {"200 lines, LF CR being two line ends",
       [](MemoryFiles& f) {
         std::string data;
         // Each round gives "X" and an empty line, since LF CR is two line ends: 100 rounds make
         // 200 lines, one more than the array holds.
         for (int i = 0; i < 100; ++i) data += "X\n\r";
         f.AddFile(kList, data);
       },
       "Subscript out of range", ListCause(K::kTooManyLines, 199)},
      {"a byte-order mark alone",
       [](MemoryFiles& f) { f.AddFile(kList, "\xEF\xBB\xBF"); },
       "Input past end of file", ListCause(K::kEmpty)},
      {"a byte-order mark, then Ctrl-Z",
       [](MemoryFiles& f) { f.AddFile(kList, "\xEF\xBB\xBF\x1AX\r\n"); },
       "Input past end of file", ListCause(K::kEmpty)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    c.setup(m.files);
    // With output redirected the report goes into a buffer that can be compared, and the run ends
    // without waiting for a key. On the console it would wait and the assertion below would fail.
    m.files.SetStdOutRedirected();
    ASSERT_TRUE(m.RunUntilEndOrWait());
    EXPECT_EQ(m.platform.exit_code(), kFatalExitStatus);
    const std::string& out = m.platform.RedirectedOutput();
    // The size is unsigned, so subtracting 2 from an empty output would wrap around and substr
    // would throw. The test stops here instead.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(0, 2 + c.message.size()), "\r\n" + c.message);
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
    EXPECT_EQ(m.platform.fatal_causes(), std::vector<FatalCause>{c.cause});
    // The list is the only file tried: a failure while loading must end the run before even the
    // entries already read are checked.
    EXPECT_EQ(m.OpenedNames(), std::vector<std::string>{kList});
    EXPECT_FALSE(m.files.FileBytes(kLog).has_value());
    EXPECT_EQ(m.files.OpenFileCount(), 0u);
    // Only the title box was drawn.
    EXPECT_EQ(m.Char(7, 1), ' ');
    EXPECT_EQ(m.Char(1, 1), 0xC9);
    if (c.message == "Subscript out of range") {
      // The 199 entries read before the extra line stay counted; the count never reaches an index
      // outside the array.
      EXPECT_EQ(m.watcher.LocationCount(), 199);
    }
  }
}

// --- Misses ---------------------------------------------------------------

// A list of NODE1..NODEn where the listed nodes are missing.
void Nodes(Machine& m, int count, std::vector<int> missing) {
  // The numbers in missing are 1-based, as in the log. A missing node still gets its directory and
  // lacks only the file, so the miss comes from the file and not from the path.
  std::string data;
  for (int i = 1; i <= count; ++i) {
    const std::string dir = "NODE" + std::to_string(i);
    data += dir + "\\\r\n";
    m.files.AddDirectory(dir);
    if (std::find(missing.begin(), missing.end(), i) == missing.end()) {
      m.files.AddFile(dir + "\\PCBOARD.DAT", "");
    }
  }
  m.files.AddFile(kList, data);
}

TEST(MissHandler, MissInTheMiddleWaitsWithTheLineOnDisk) {
  Machine m;
  Nodes(m, 3, {2});
  // False is the wanted result here. No key was pushed, so the run stops inside the wait and
  // everything below describes the state at that moment.
  EXPECT_FALSE(m.RunUntilEndOrWait()) << "the run waits for a key";
  // NODE1 was found, so " FOUND " had been shown before. It has to be blanked when the other
  // result appears, or both boxes would be filled at once.
  EXPECT_EQ(m.Text(15, 10, 7), "       ");
  EXPECT_TRUE(m.TextIs(15, 62, " NOT FOUND ", 11));
  EXPECT_TRUE(
      m.TextIs(21, 16, " An Error Was Found Press Any Key To Continue! ", 15));
  EXPECT_EQ(m.Log(), LogLine("NODE2\\", 2));
  EXPECT_EQ(m.files.OpenFileCount(), 0u) << "the log is closed before the wait";
  for (const std::string& name : m.OpenedNames()) {
    EXPECT_NE(name, "NODE3\\PCBOARD.DAT") << "node 3 is not checked yet";
  }
}

TEST(MissHandler, MissThenFoundEndsWithTheErrorSummary) {
  Machine m;
  Nodes(m, 3, {2});
  m.platform.PushKey(0x3920);
  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.platform.exit_code(), 0);
  EXPECT_EQ(m.platform.PendingKeys(), 0u);
  EXPECT_TRUE(m.TextIs(15, 10, " FOUND ", 11));
  // The found file after the miss blanks the other box again, so only the latest result is visible
  // at the end.
  EXPECT_EQ(m.Text(15, 62, 11), std::string(11, ' '));
  EXPECT_TRUE(m.TextIs(
      21, 10, " View the DATWATCH.ERR File There Is A File Location Error ",
      15));
  // The summary has 59 characters and covers columns 10 to 68. The five cells before it and the
  // six after it complete the band from column 5 to 74, which was blanked with attribute 12 before
  // the summary was written.
  EXPECT_TRUE(m.TextIs(21, 5, std::string(5, ' '), 12));
  EXPECT_TRUE(m.TextIs(21, 69, std::string(6, ' '), 12));
  EXPECT_EQ(m.Log(), LogLine("NODE2\\", 2));
}

TEST(MissHandler, LastEntryMissingEndsInsideTheHandler) {
  Machine m;
  Nodes(m, 2, {2});
  m.platform.PushKey(0x1C0D);
  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.platform.exit_code(), 0);
  EXPECT_TRUE(m.TextIs(15, 62, " NOT FOUND ", 11));
  // This summary is written straight over the prompt. It reaches from column 10 to 68 and the
  // prompt only from 16 to 62, so nothing of the prompt is left even though the row was not
  // blanked.
  EXPECT_TRUE(m.TextIs(
      21, 10, " View the DATWATCH.ERR File There Is A File Location Error ",
      15));
  // Row 21 was not blanked first: columns 5-9 still hold the frame interior.
  EXPECT_EQ(m.Attr(21, 5), 7);
  uint8_t row = 0, col = 0;
  uint16_t shape = 0;
  m.platform.ReadCursor(0, row, col, shape);
  EXPECT_EQ(row, 22);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(shape, 0x0607);
}

TEST(MissHandler, TwoMissesInARow) {
  Machine m;
  Nodes(m, 3, {1, 2});
  // One key for two misses: it acknowledges the first, and the run stops at the second.
  m.platform.PushKey(0x1E61);
  EXPECT_FALSE(m.RunUntilEndOrWait());
  // Second miss: " NOT FOUND " shown again, the prompt still there.
  EXPECT_TRUE(m.TextIs(15, 62, " NOT FOUND ", 11));
  EXPECT_TRUE(
      m.TextIs(21, 16, " An Error Was Found Press Any Key To Continue! ", 15));
  EXPECT_EQ(m.Log(), LogLine("NODE1\\", 1) + LogLine("NODE2\\", 2));
}

TEST(MissHandler, KeysTypedAheadEachAcknowledgeOneMiss) {
  Machine m;
  Nodes(m, 4, {1, 3, 4});
  m.platform.PushKey(0x0161);
  m.platform.PushKey(0x0162);
  m.platform.PushKey(0x0163);
  // The miss prompt does not empty the type-ahead, so three keys pushed beforehand answer three
  // misses. The console wait of the fatal report differs: it discards earlier keys first.
  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.platform.PendingKeys(), 0u);
  EXPECT_EQ(m.Log(), LogLine("NODE1\\", 1) + LogLine("NODE3\\", 3) +
                         LogLine("NODE4\\", 4));
}

TEST(MissHandler, RedirectedInputGivesOneBytePerMissThenEndsTheRun) {
  Machine m;
  Nodes(m, 6, {1, 2, 3, 4});
  // Three bytes for four misses. The fourth wait meets the end of the input, which ends the run
  // quietly with exit code 0 and without the summary.
  m.files.SetStdInRedirected("abc");
  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.platform.exit_code(), 0);
  EXPECT_EQ(m.files.PendingStdIn(), 0u);
  EXPECT_EQ(m.Log(), LogLine("NODE1\\", 1) + LogLine("NODE2\\", 2) +
                         LogLine("NODE3\\", 3) + LogLine("NODE4\\", 4));
  // Nodes 5 and 6 were never checked; the fourth prompt stays.
  EXPECT_EQ(m.OpenedNames().back(), "DATWATCH.ERR");
  EXPECT_TRUE(m.TextIs(15, 62, " NOT FOUND ", 11));
  EXPECT_TRUE(
      m.TextIs(21, 16, " An Error Was Found Press Any Key To Continue! ", 15));
  // The variables start at 9 so that a position of 0 can only come from ReadCursor itself.
  uint8_t row = 9, col = 9;
  uint16_t shape = 0;
  m.platform.ReadCursor(0, row, col, shape);
  EXPECT_EQ(row, 0) << "the cursor stays where it was";
  EXPECT_EQ(shape, 0x0607);
}

TEST(MissHandler, LogLineKeepsTheEntryByteForByte) {
  Machine m;
  // The literal is split after \xff because a hexadecimal escape takes in every hex digit that
  // follows, and the letter A is one.
  const std::string entry = "\x1b[2J\a\x9b\xff" "A\tB";
  // The empty first line leads to the plain name "PCBOARD.DAT", which exists, so only the second
  // line is a miss. This also shows that an empty line keeps its place in the numbering.
  m.files.AddFile(kList, "\r\n" + entry + "\r\n");
  m.files.AddFile("PCBOARD.DAT", "");
  m.platform.PushKey(1);
  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.Log(), LogLine(entry, 2));
}

// A list that begins with the UTF-8 mark holds UTF-8 text: its names are
// opened as it holds them (the files told so before the first open), the
// screen shows each character as the PC code page's code for it or '?',
// centred by the characters shown, and the log keeps the bytes.
TEST(Utf8List, NamesAreOpenedAsWrittenAndShownInTheCodePage) {
  Machine m;
  const std::string found = "N\xC3\xA9\\";  // Né
  const std::string missing = "\xE6\x97\xA5\xC3\x84\\";  // 日Ä
  m.files.AddFile(kList, "\xEF\xBB\xBF" + found + "\r\n" + missing + "\r\n");
  m.files.AddFile(found + "PCBOARD.DAT", "");
  m.platform.PushKey(1);
  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.files.name_encoding(), NameEncoding::kUtf8);
  EXPECT_EQ(m.OpenedNames(), (std::vector<std::string>{kList, found + "PCBOARD.DAT",
                                                        missing + "PCBOARD.DAT", kLog, kLog}));
  EXPECT_EQ(m.Log(), LogLine(missing, 2));
  // 14 characters shown (of 17 bytes), centred as such: over the first
  // path, "N\x82\\PCBOARD.DAT", 14 characters too.
  EXPECT_EQ(m.Text(9, 32, 16), " ?\x8E\\PCBOARD.DAT ");
}

TEST(Utf8List, FirstPathShownInTheCodePage) {
  Machine m;
  m.files.AddFile(kList, "\xEF\xBB\xBFN\xC3\xA9\\\r\n");
  m.files.AddFile("N\xC3\xA9\\PCBOARD.DAT", "");
  ASSERT_TRUE(m.RunUntilEndOrWait());
  // Centring by the 14 characters shown puts the path in columns 33 to 46, with a blank on either
  // side. Centring by its 15 bytes would begin at column 32 and fail here.
  EXPECT_EQ(m.Text(9, 32, 16), " N\x82\\PCBOARD.DAT ");
}

// Without the mark nothing changes: the bytes are PC code page bytes.
TEST(Utf8List, WithoutTheMarkTheBytesAreTheCodePage) {
  Machine m;
  m.files.AddFile(kList, "N\xC3\xA9\\\r\n");
  m.files.AddFile("N\xC3\xA9\\PCBOARD.DAT", "");
  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.files.name_encoding(), NameEncoding::kCodePage);
  // Without the mark the two bytes of the letter are two characters, so the path has 15 and begins
  // at (80 - 15) / 2 = 32. With the mark it begins at column 33.
  EXPECT_EQ(m.Text(9, 32, 15), "N\xC3\xA9\\PCBOARD.DAT");
}

// On a system whose own text is UTF-8 (a console on code page 65001), a
// list is UTF-8 with or without the mark.
TEST(Utf8List, OnAUtf8SystemEveryListIsUtf8) {
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(prefix.empty() ? "without the mark" : "with the mark");
    Machine m;
    // The system encoding has to be set before the run, because the loader decides from it how a
    // list without the mark is read.
    m.files.SetSystemTextEncoding(NameEncoding::kUtf8);
    m.files.AddFile(kList, prefix + "N\xC3\xA9\\\r\n");
    m.files.AddFile("N\xC3\xA9\\PCBOARD.DAT", "");
    ASSERT_TRUE(m.RunUntilEndOrWait());
    EXPECT_EQ(m.files.name_encoding(), NameEncoding::kUtf8);
    EXPECT_EQ(m.Text(9, 32, 16), " N\x82\\PCBOARD.DAT ");
    EXPECT_EQ(m.Text(15, 10, 7), " FOUND ");
  }
}

TEST(Utf8List, CodePageTextOfUtf8) {
  struct Case {
    const char* what;
    std::string utf8;
    std::string shown;
  };
  // A well-formed character without a code gives one '?', however many bytes it has: four bytes of
  // an emoji become a single mark. Bytes that form no valid character give one '?' each, so a
  // three-byte surrogate becomes three marks and an overlong pair two.
  const Case cases[] = {
      {"ASCII, controls included", "A\x01\x7F z", "A\x01\x7F z"},
      {"two-byte characters", "\xC3\xA9\xC3\x87\xC3\x9F", "\x82\x80\xE1"},
      {"three-byte characters with a code", "\xE2\x95\x94\xE2\x98\xBA", "\xC9\x01"},
      {"characters without a code", "\xE2\x82\xAC\xC3\xB8\xF0\x9F\x98\x80", "???"},
      {"a stray continuation byte", "a\x80" "b", "a?b"},
      {"a cut character at the end", "a\xC3", "a?"},
      {"a cut character before ASCII", "\xE2\x95" "b", "??b"},
      {"an overlong form", "\xC0\xAF\xE0\x80\xAF", "?????"},
      {"a surrogate", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"no UTF-8 at all", "\xFF\xFE", "??"},
  };
  MemoryFiles files;
  MemoryPlatform platform(files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodePageTextOfUtf8(c.utf8, platform), c.shown);
  }
}

// A screen whose glyphs are not those of code page 437 (a console in code
// page 850): the name is shown in its codes, the log keeps the bytes.
TEST(Utf8List, NamesAreShownInTheCodesOfTheScreensGlyphs) {
  class Glyphs850 : public HostGlyphs {
   public:
    // Gives the code that shows the character, or -1 if there is none. The yen sign and the o with
    // a stroke are the telling cases: a conversion that still used code page 437 would give
    // another code for the first and none for the second.
    int16_t CodeShowing(char32_t character) const override {
      switch (character) {
        case U'\u00F8': return 0x9B;  // o with a stroke, none in 437
        case U'\u00A5': return 0xBE;  // the yen sign, 9Dh in 437
        case U'\u00E9': return 0x82;
        default: return character < 0x80 ? static_cast<int16_t>(character) : -1;
      }
    }
  } glyphs;
  Machine m;
  // Set before the run, since the name is converted when it is shown. The platform gets a pointer,
  // and glyphs is declared before the machine so that it lives longer.
  m.platform.set_glyphs(&glyphs);
  const std::string missing = "\xC3\xB8\xC2\xA5\xC3\xA9\\";  // ø¥é
  m.files.AddFile(kList, "\xEF\xBB\xBF" + missing + "\r\n");
  // The file does not exist and no key was pushed, so the run stops at the miss with the path
  // still on the screen and the log line already written.
  ASSERT_FALSE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.Text(9, 32, 15), "\x9B\xBE\x82\\PCBOARD.DAT");
  EXPECT_EQ(m.Log(), LogLine(missing, 1));
}

TEST(MissHandler, EmptyEntryAtLine12) {
  Machine m;
  std::string data;
  for (int i = 1; i <= 11; ++i) {
    data += "N" + std::to_string(i) + "\\\r\n";
    m.files.AddDirectory("N" + std::to_string(i));
    m.files.AddFile("N" + std::to_string(i) + "\\PCBOARD.DAT", "");
  }
  m.files.AddFile(kList, data + "\r\n");
  m.platform.PushKey(1);
  ASSERT_TRUE(m.RunUntilEndOrWait());
  const std::string line = m.Log();
  EXPECT_EQ(line, "Could Not Open PCBOARD.DAT - Line # 12 Of your "
                  "DATWATCH.LOC file\r\n");
  // The fixed text takes 62 characters, the line number 12 two more and the entry none, which
  // makes 64 before the CR LF.
  EXPECT_EQ(line.size(), 64u + 2u);
}

// Seeks on a log of 128 bytes or more report FFFFFFFFh, as they do on a host
// file beyond what 32 bits count: where the line goes must not depend on the
// positions reported. (The log is the only file ever sought.)
class PositionsBeyond32Bits : public MemoryFiles {
 public:
  DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                uint32_t& position) override {
    // The real seek runs first, so the file position moves as usual and only the reported value is
    // replaced. Code that computed its write position from the report would put the line in the
    // wrong place.
    const DosError result = MemoryFiles::Seek(handle, origin, offset, position);
    const std::optional<ByteString> log = FileBytes(kLog);
    if (result == DosError::kNone && log && log->size() >= 128) {
      position = 0xFFFFFFFF;
    }
    return result;
  }
};

// Appending to an existing log: the first Ctrl-Z among the last 128 bytes is
// overwritten; the file is never truncated.
TEST(ErrorLog, AppendPosition) {
  const std::string line = LogLine("NODE1\\", 1);
  const std::string Z = "\x1A";
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  };
  // Ten bytes longer than the log line, so part of the old tail must remain after the line has
  // been written over it.
  const std::string long_tail(line.size() + 10, 't');
  // Only the last 128 bytes are searched. With 127 bytes behind it the Ctrl-Z is the first byte of
  // that range and is overwritten; with 128 it lies just outside and the line is appended. The
  // line has 71 bytes, so it replaces the Ctrl-Z and 70 of the 127 bytes behind it, and 57 of them
  // stay.
  const Case cases[] = {
      {"missing", std::nullopt, line},
      {"empty", std::string(), line},
      {"appending", "old line\r\n", "old line\r\n" + line},
      {"single trailing Ctrl-Z", "old\r\n" + Z, "old\r\n" + line},
      {"Ctrl-Z followed by 128 bytes", "a" + Z + std::string(128, 'b'),
       "a" + Z + std::string(128, 'b') + line},
      {"Ctrl-Z followed by 127 bytes", "a" + Z + std::string(127, 'b'),
       "a" + line + std::string(128 - line.size(), 'b')},
      {"Ctrl-Z in the tail with more bytes than the line",
       std::string(200, 'h') + Z + long_tail,
       std::string(200, 'h') + line + long_tail.substr(line.size() - 1)},
      {"first of two Ctrl-Z in the tail", "x" + Z + "y" + Z,
       "x" + line},
  };
  for (const bool beyond_32_bits : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (beyond_32_bits ? ", positions beyond 32 bits" : ""));
      // Held through the base type so that both variants share the code below; the overridden Seek
      // is still the one called. Each case gets new files, so no log carries over to the next.
      std::unique_ptr<MemoryFiles> files =
          beyond_32_bits ? std::make_unique<PositionsBeyond32Bits>()
                         : std::make_unique<MemoryFiles>();
      files->AddFile(kList, "NODE1\\\r\n");
      files->AddDirectory("NODE1");
      if (c.before) files->AddFile(kLog, *c.before);
      // Exactly one byte for the one miss of each case, so that the run goes on to its end instead
      // of waiting.
      files->SetStdInRedirected("k");
      MemoryPlatform platform(*files);
      Watcher watcher(platform);
      watcher.Run();
      EXPECT_EQ(files->FileBytes(kLog).value_or("<none>"), c.after);
      EXPECT_EQ(platform.exit_code(), 0);
    }
  }
}

// Another run creates the log and writes its line between this run's "not
// found" and its create: that line must survive.
class LogCreatedMeanwhile : public MemoryFiles {
 public:
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override {
    // The other run's line is put in place before the real create, which then meets a log that
    // already exists. A create that replaced the file would lose that line.
    Race(name);
    return MemoryFiles::CreateNew(name, attributes, handle);
  }

 private:
  void Race(const ByteString& name) {
    // It happens once and only for the log. Without the flag another create of the log would put
    // the foreign content back over what had been written since.
    if (!raced_ && name == kLog) {
      raced_ = true;
      AddFile(kLog, "their line\r\n");
    }
  }
  bool raced_ = false;
};

TEST(ErrorLog, ALogCreatedMeanwhileKeepsItsLine) {
  LogCreatedMeanwhile files;
  MemoryPlatform platform(files);
  Watcher watcher(platform);
  files.AddFile(kList, "NODE1\\\r\n");
  files.SetStdInRedirected("k");
  watcher.Run();
  EXPECT_EQ(platform.exit_code(), 0);
  EXPECT_EQ(files.FileBytes(kLog), "their line\r\n" + LogLine("NODE1\\", 1));
}

// A failure inside the miss handler is not a miss: it ends the run with the
// report, nothing more is checked and the prompt is never shown.
TEST(MissHandler, FailuresTakeTheFatalPath) {
  struct Case {
    const char* what;
    std::function<void(MemoryFiles&)> setup;
    std::string message;
    // No value means that the log must not exist after the run. A value is compared with the whole
    // content, so a failed open must also leave an old log unchanged.
    std::optional<std::string> log_after;
    // What the platform is told.
    FatalCause cause;
  };
  using E = DosError;
  const auto open = [](E error, E extended) {
    return CallCause(FatalCause::Call::kOpen, kLog, error, extended);
  };
  const std::string old = "old\r\n";
  const Case cases[] = {
      {"read-only log",
       [&](MemoryFiles& f) {
         f.AddFile(kLog, old);
         f.SetReadOnly(kLog);
       },
       "Path/File access error", old, open(E::kAccessDenied, E::kAccessDenied)},
      {"directory named DATWATCH.ERR",
       [](MemoryFiles& f) { f.AddDirectory(kLog); }, "Path/File access error",
       std::nullopt, open(E::kAccessDenied, E::kAccessDenied)},
      {"held by another program",
       [&](MemoryFiles& f) {
         f.AddFile(kLog, old);
         f.SetHeldByOtherProgram(kLog);
       },
       "Permission denied", old, open(E::kAccessDenied, E::kSharingViolation)},
      {"sharing conflict with its own code",
       [&](MemoryFiles& f) {
         f.AddFile(kLog, old);
         // Here the open itself returns the sharing violation instead of access denied, and the
         // message becomes "Path/File access error". Only the pair of access denied and a sharing
         // violation reads "Permission denied".
         f.SetOpenError(kLog, DosError::kSharingViolation);
       },
       "Path/File access error", old, open(E::kSharingViolation, E::kSharingViolation)},
      {"directory full", [](MemoryFiles& f) { f.SetDirectoryFull(); },
       "Too many files", std::nullopt,
       CallCause(FatalCause::Call::kCreate, kLog, E::kCannotMake, E::kCannotMake)},
      {"write-protected",
       [](MemoryFiles& f) { f.SetOpenError(kLog, DosError::kWriteProtect); },
       "Permission denied", std::nullopt, open(E::kWriteProtect, E::kWriteProtect)},
      {"not ready",
       [](MemoryFiles& f) { f.SetOpenError(kLog, DosError::kNotReady); },
       "Disk not ready", std::nullopt, open(E::kNotReady, E::kNotReady)},
      {"unknown medium",
       [](MemoryFiles& f) { f.SetOpenError(kLog, DosError::kUnknownMedia); },
       "Disk-media error", std::nullopt, open(E::kUnknownMedia, E::kUnknownMedia)},
      {"write fault",
       [](MemoryFiles& f) { f.SetOpenError(kLog, DosError::kWriteFault); },
       "Device fault", std::nullopt, open(E::kWriteFault, E::kWriteFault)},
      {"general failure",
       [](MemoryFiles& f) { f.SetOpenError(kLog, DosError::kGeneralFailure); },
       "Device I/O error", std::nullopt, open(E::kGeneralFailure, E::kGeneralFailure)},
      {"unknown unit",
       [](MemoryFiles& f) { f.SetOpenError(kLog, DosError::kUnknownUnit); },
       "Device unavailable", std::nullopt, open(E::kUnknownUnit, E::kUnknownUnit)},
      {"no free handle",
       [&](MemoryFiles& f) {
         f.AddFile(kLog, old);
         f.SetOpenError(kLog, DosError::kTooManyOpenFiles);
       },
       "Path/File access error", old, open(E::kTooManyOpenFiles, E::kTooManyOpenFiles)},
      {"disk full",
       [&](MemoryFiles& f) {
         f.AddFile(kLog, old);
         // Room for 20 more bytes, so the line breaks off after "Could Not Open NODE1". That part
         // stays in the log: what was written before the disk filled up is not taken back.
         f.SetDiskCapacity(f.UsedBytes() + 20);
       },
       "Disk full", old + LogLine("NODE1\\", 1).substr(0, 20),
       FatalCause{.kind = FatalCause::Kind::kDiskFull, .file = kLog}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    Nodes(m, 3, {1});
    // Runs after Nodes has added its files, because the disk-full case measures the space already
    // used and allows 20 bytes on top of it.
    c.setup(m.files);
    m.files.SetStdOutRedirected();
    // This key must still be there at the end. It shows that the failure ended the run without
    // reaching the wait of the miss prompt.
    m.platform.PushKey(1);
    ASSERT_TRUE(m.RunUntilEndOrWait());
    EXPECT_EQ(m.platform.exit_code(), kFatalExitStatus);
    EXPECT_EQ(m.platform.RedirectedOutput().substr(0, 2 + c.message.size()),
              "\r\n" + c.message);
    EXPECT_EQ(m.files.FileBytes(kLog), c.log_after);
    EXPECT_EQ(m.platform.fatal_causes(), std::vector<FatalCause>{c.cause});
    EXPECT_TRUE(m.TextIs(15, 62, " NOT FOUND ", 11));
    EXPECT_EQ(m.Text(21, 16, 5), "     ") << "no miss prompt";
    EXPECT_EQ(m.platform.PendingKeys(), 1u) << "no key wait";
    EXPECT_EQ(m.files.OpenFileCount(), 0u);
    for (const std::string& name : m.OpenedNames()) {
      EXPECT_NE(name, "NODE2\\PCBOARD.DAT") << "nothing more is checked";
    }
  }
}

TEST(MissHandler, OverlongLogLineIsIllegalFunctionCall) {
  // The first length is 32706. Its path has 32717 characters and can still be opened, but the log
  // line would have 32706 + 63 = 32769, two over the longest text. With the second length the path
  // itself is already too long.
  for (size_t length : {32767u - 11u - 50u, 32767u}) {
    SCOPED_TRACE(length);
    Machine m;
    const std::string entry(length, 'w');
    m.files.AddFile(kList, entry + "\r\n");
    // A check path beyond the longest text is a miss even where the file
    // exists.
    if (length == 32767u) m.files.AddFile(entry + "PCBOARD.DAT", "");
    m.files.SetStdOutRedirected();
    ASSERT_TRUE(m.RunUntilEndOrWait());
    EXPECT_EQ(m.watcher.LocationList()[1], entry);
    EXPECT_EQ(m.platform.exit_code(), kFatalExitStatus);
    EXPECT_EQ(m.platform.RedirectedOutput().substr(0, 23),
              "\r\nIllegal function call");
    // The log line "Could Not Open <entry>PCBOARD.DAT - Line # 1 Of your
    // DATWATCH.LOC file" leaves the entry 32767 - 63 bytes.
    const FatalCause too_long{.kind = FatalCause::Kind::kEntryTooLong,
                              .file = kList,
                              .limit = 32767 - 63,
                              .line = 1};
    EXPECT_EQ(m.platform.fatal_causes(), std::vector<FatalCause>{too_long});
    // The log may be absent or empty; both are accepted, as long as no part of the line that did
    // not fit was written.
    EXPECT_FALSE(m.files.FileBytes(kLog).has_value() &&
                 !m.files.FileBytes(kLog)->empty());
  }
}

// Standard input that fails at a key wait: the report, with a cause that
// names no file.
class FailingStdIn : public MemoryFiles {
 public:
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override {
    // Only standard input fails. The list is still read through the base class, so the run gets as
    // far as the key wait.
    if (handle != kStdIn) return MemoryFiles::Read(handle, buffer, count, read);
    failed_ = true;
    return DosError::kReadFault;
  }
  DosError ExtendedError() override {
    // The reported cause holds the extended error too. Once the read has failed, this has to give
    // the same error, or the cause would carry whatever the base class last recorded.
    return failed_ ? DosError::kReadFault : MemoryFiles::ExtendedError();
  }

 private:
  bool failed_ = false;
};

TEST(MissHandler, StandardInputFailingAtTheKeyWaitEndsWithTheReport) {
  FailingStdIn files;
  MemoryPlatform platform{files};
  Watcher watcher{platform};
  files.AddFile(kList, "GONE\\\r\n");
  files.SetStdInRedirected("k");
  files.SetStdOutRedirected();
  watcher.Run();
  EXPECT_EQ(platform.exit_code(), kFatalExitStatus);
  EXPECT_EQ(platform.RedirectedOutput().substr(0, 18), "\r\nDevice I/O error");
  EXPECT_EQ(platform.fatal_causes(),
            std::vector<FatalCause>{CallCause(FatalCause::Call::kRead, {},
                                              DosError::kReadFault, DosError::kReadFault)});
  EXPECT_EQ(files.FileBytes(kLog), LogLine("GONE\\", 1)) << "the line was logged first";
}

// --- The fatal report -----------------------------------------------------

TEST(FatalReport, ReportLinePieces) {
  Machine m;
  m.files.SetStdOutRedirected();
  ASSERT_TRUE(m.RunUntilEndOrWait());
  const std::string& out = m.platform.RedirectedOutput();
  const std::string line =
      "File not found in line No line number in module WATCHER  at address ";
  // The 77 characters are the 68 of the text up to the address and 9 for the address itself,
  // between a line break before and one after.
  ASSERT_EQ(out.size(), 2u + 77u + 2u);
  EXPECT_EQ(out.substr(0, 2 + line.size()), "\r\n" + line);
  const std::string where = out.substr(2 + line.size(), 9);
  EXPECT_EQ(where.size(), 9u);
  EXPECT_EQ(where[4], ':');
  // Four digits on each side of the colon at index 4, in upper case only: lower-case hex digits
  // fail the check.
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u}) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(where[i])) ||
                (where[i] >= 'A' && where[i] <= 'F'))
        << where;
  }
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  EXPECT_EQ(m.platform.flush_count(), 0) << "no wait when redirected";
}

TEST(FatalReport, EveryFailingOperationHasItsOwnLocation) {
  std::vector<std::pair<uint16_t, uint16_t>> seen;
  // The loop relies on kKeyRead being the last value of Site and on the values running from 0
  // without gaps. A value added after it would not be checked here.
  for (int s = 0; s <= static_cast<int>(Site::kKeyRead); ++s) {
    const FailureLocation at = LocationOf(static_cast<Site>(s));
    for (const auto& [segment, offset] : seen) {
      EXPECT_FALSE(segment == at.segment && offset == at.offset) << s;
    }
    seen.emplace_back(at.segment, at.offset);
    EXPECT_EQ(at.segment, seen.front().first) << "one module segment";
  }
}

TEST(FatalReport, OnTheConsoleItIsWrittenOverTheFrame) {
  struct Case {
    std::function<void(MemoryFiles&)> setup;
    std::string message;
    int prompt_row;
  };
  // The prompt row follows from the length of the report, which begins on row 2. With "File not
  // found" it has 77 characters and fits in one row. With "Input past end of file" it has 85 and
  // runs into row 3, which moves the prompt one row down.
  const Case cases[] = {
      {[](MemoryFiles&) {}, "File not found", 4},
      {[](MemoryFiles& f) { f.AddFile(kList, ""); }, "Input past end of file",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Machine m;
    c.setup(m.files);
    m.platform.PushKey(0x1C0D);  // typed ahead: emptied before the wait
    // This key only becomes available after the flush. If the earlier key answered the prompt
    // instead, this one would be left over and the check of the pending keys below would fail.
    m.platform.PushKeyAfterFlush(0x3920);
    ASSERT_TRUE(m.RunUntilEndOrWait());
    EXPECT_EQ(m.platform.exit_code(), kFatalExitStatus);
    EXPECT_EQ(m.platform.flush_count(), 1);
    EXPECT_EQ(m.platform.PendingKeysAfterFlush(), 0u);
    const std::string line = c.message +
                             " in line No line number in module WATCHER  at "
                             "address ";
    const std::string shown = m.Text(2, 1, 80) + m.Text(3, 1, 80);
    EXPECT_EQ(shown.substr(0, line.size()), line);
    // The nine added characters are the address, whose digits this test leaves to
    // ReportLinePieces.
    const size_t length = line.size() + 9;
    if (length <= 80) {
      // Row 3 keeps what it showed: the title box edges.
      EXPECT_EQ(m.Char(3, 1), 0xBA);
      EXPECT_EQ(m.Char(2, 80), 0xBA);
    }
    // Characters keep the attributes of the cells they cover.
    EXPECT_EQ(m.Attr(2, 1), 14) << "over the box edge";
    EXPECT_EQ(m.Attr(2, 2), 7);
    EXPECT_EQ(m.Text(c.prompt_row, 1, 31), "Hit any key to return to system");
    uint8_t row = 0, col = 0;
    uint16_t shape = 0;
    m.platform.ReadCursor(0, row, col, shape);
    EXPECT_EQ(row, c.prompt_row) << "a line break after the key";
    EXPECT_EQ(col, 0);
    EXPECT_EQ(shape, 0x0607);
  }
}

// On the console the prompt is followed by a short pause, taken from the
// machine's timer, before the type-ahead is emptied; redirected, there is
// neither.
TEST(FatalReport, PausesOnlyBeforeItsKeyWait) {
  Machine console;
  console.platform.PushKeyAfterFlush(0x3920);
  ASSERT_TRUE(console.RunUntilEndOrWait());
  // An assertion rather than an expectation, because the next line reads the first element.
  ASSERT_EQ(console.platform.timer().waits().size(), 1u);
  EXPECT_GT(console.platform.timer().waits()[0], PcTimer::Duration::zero());
  EXPECT_EQ(console.platform.flush_count(), 1);

  Machine redirected;
  // Redirecting the output is the only difference between the two machines, so the missing pause
  // follows from that alone.
  redirected.files.SetStdOutRedirected();
  ASSERT_TRUE(redirected.RunUntilEndOrWait());
  EXPECT_TRUE(redirected.platform.timer().waits().empty());
}

TEST(FatalReport, RedirectedInputShowsTheReportWithoutAWait) {
  Machine m;
  m.files.SetStdInRedirected("xyz");
  ASSERT_TRUE(m.RunUntilEndOrWait());
  EXPECT_EQ(m.platform.exit_code(), kFatalExitStatus);
  EXPECT_EQ(m.Text(2, 1, 14), "File not found");
  // The cells where the prompt would stand are blank. The reading begins in column 2 because
  // column 1 holds the edge of the title box.
  EXPECT_EQ(m.Text(4, 2, 31), std::string(31, ' '));
  EXPECT_EQ(m.platform.flush_count(), 0);
  // All three bytes are left unread: without a prompt, the report must not consume input either.
  EXPECT_EQ(m.files.PendingStdIn(), 3u);
}

}  // namespace
}  // namespace datwatch
