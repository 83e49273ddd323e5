// Lists as editors write them, end to end: LF line ends as on Linux, a mix of
// CR LF, lone CR and lone LF, and a UTF-8 byte-order mark at the start. Each
// line is one entry, so each miss is logged with its own line number.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

struct ListCase {
  const char* name;
  std::string list;                              // DATWATCH.LOC, byte for byte
  std::vector<std::string> found;                // directories with a PCBOARD.DAT
  std::vector<std::pair<std::string, int>> misses;  // entry and line number
  std::string last_entry;                        // the entry checked last
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class ListLineEndsTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListLineEndsTest, EveryLineIsOneEntryWithItsOwnLineNumber) {
  const ListCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", c.list);
  for (const std::string& found : c.found) dir.AddFile(found + "/PCBOARD.DAT", "");
  PtyRun run(OptionsIn(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  // One key for each miss, typed ahead.
  run.Send(std::string(c.misses.size(), 'k'));

  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  std::string log;
  for (const auto& [entry, line] : c.misses) log += LogLine(entry, line);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), log);
  const std::string last = CheckPath(c.last_entry);
  EXPECT_EQ(CellsFrom(run, 9, Centre(last), static_cast<int>(last.size())), last)
      << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListLineEndsTest,
    ::testing::Values(
        ListCase{"LfOnly", "NODE1\\\nGONE2\\\nNODE3\\\n", {"NODE1", "NODE3"},
                 {{"GONE2\\", 2}}, "NODE3\\"},
        // CR LF, LF, CR, then LF CR: two line ends around an empty entry,
        // which looks for PCBOARD.DAT in the current directory.
        ListCase{"Mixed", "NODE1\\\r\nGONE2\\\nNODE3\\\rGONE4\\\n\rNODE6\\",
                 {"NODE1", "NODE3", "NODE6"},
                 {{"GONE2\\", 2}, {"GONE4\\", 4}, {"", 5}}, "NODE6\\"},
        ListCase{"ByteOrderMark", "\xEF\xBB\xBF" "NODE1\\\r\nGONE2\\\r\nNODE3\\\r\n",
                 {"NODE1", "NODE3"}, {{"GONE2\\", 2}}, "NODE3\\"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
