// Runs the installed datwatch (DATWATCH_INSTALLED_BINARY: the staged
// /usr/bin/datwatch) on a copy of the bundled demo installation in a
// pseudo-terminal and checks what a new user sees: the found entries, the
// miss of NODE3 with its prompt, the summary, and the error log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

void CopyDemo(const FixtureDir& dir) {
  std::filesystem::copy(DATWATCH_DEMO_DIR, dir.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

TEST(InstalledRunTest, DemoShowsFoundEntriesTheMissWithItsPromptAndTheSummary) {
  FixtureDir dir;
  CopyDemo(dir);
  ASSERT_TRUE(dir.Exists("DATWATCH.LOC"));
  ASSERT_FALSE(dir.Exists("DATWATCH.ERR"));
  RunOptions options;
  options.binary = DATWATCH_INSTALLED_BINARY;
  options.cwd = dir.path();
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  // NODE1 and node2 are found; NODE3 has no PCBOARD.DAT.
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  std::vector<std::string> mismatches = ComparePicture(run, DemoMissPicture());
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));

  run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  mismatches = ComparePicture(run, DemoEndPicture());
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));
}

}  // namespace
}  // namespace dwtest
