// Runs the installed datwatch (DATWATCH_BINARY: the staged /usr/bin/datwatch)
// on a copy of the bundled demo installation in a pseudo-terminal and checks
// what a new user sees: the found entries, the miss of NODE3 with its prompt,
// the summary, and the error log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

void CopyDemo(const FixtureDir& dir) {
  std::filesystem::copy(DATWATCH_DEMO_DIR, dir.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

// The frame with the check path on row 9 and the texts of one moment.
Picture DemoPicture(const std::string& entry) {
  Picture p(25, 80);
  DrawFrame(p);
  p.Text(9, Centre(CheckPath(entry)), CheckPath(entry), 15);
  return p;
}

TEST(InstalledRunTest, DemoShowsFoundEntriesTheMissWithItsPromptAndTheSummary) {
  FixtureDir dir;
  CopyDemo(dir);
  ASSERT_TRUE(dir.Exists("DATWATCH.LOC"));
  ASSERT_FALSE(dir.Exists("DATWATCH.ERR"));
  RunOptions options;
  options.cwd = dir.path();
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  // NODE1 and node2 are found; NODE3 has no PCBOARD.DAT.
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  Picture at_miss = DemoPicture("NODE3\\");
  at_miss.Text(15, 10, std::string(kFound.size(), ' '), 0);
  at_miss.Text(15, 62, kNotFound, 11);
  at_miss.Text(21, Centre(kMissPrompt), kMissPrompt, 15);
  std::vector<std::string> mismatches = ComparePicture(run, at_miss);
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));

  run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  Picture at_end = DemoPicture("NODE4\\");
  at_end.Text(15, 10, kFound, 11);
  at_end.Text(15, 62, std::string(kNotFound.size(), ' '), 0);
  at_end.Text(21, 5, std::string(70, ' '), 12);
  at_end.Text(21, Centre(kErrorSummary), kErrorSummary, 15);
  mismatches = ComparePicture(run, at_end);
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));
}

}  // namespace
}  // namespace dwtest
