// A list written on DOS: entries that begin with a drive letter are looked
// for in the directory that DATWATCH_DRIVE_<letter> names, shown and logged
// as written; a value that is no absolute path is refused at the start; and
// a run whose misses began with a letter that stands for nothing says, on
// the terminal's row below the frame, which variable to set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

constexpr std::string_view kHintForC =
    "datwatch: drive C: stands for no directory here; set DATWATCH_DRIVE_C to one";

TEST(DriveLettersTest, DosListIsFoundThroughTheMappedDirectory) {
  FixtureDir dir;
  // Rooted, lower-case and drive-relative entries; node2's names differ in
  // case from the list's, as copied from a DOS disk.
  const std::vector<std::string> entries = {"C:\\PCB\\NODE1\\", "c:\\pcb\\NODE2\\",
                                            "C:PCB\\NODE3\\"};
  dir.AddFile("DATWATCH.LOC", entries[0] + "\r\n" + entries[1] + "\r\n" + entries[2] + "\r\n");
  dir.AddFile("srv/PCB/NODE1/PCBOARD.DAT", "");
  dir.AddFile("srv/PCB/node2/pcboard.dat", "");
  dir.AddFile("srv/PCB/NODE3/PCBOARD.DAT", "");
  RunOptions options = OptionsIn(dir);
  options.extra_env = {"DATWATCH_DRIVE_C=" + dir.PathOf("srv")};
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  std::vector<std::string> check_paths;
  for (const std::string& entry : entries) check_paths.push_back(CheckPath(entry));
  const std::vector<std::string> mismatches = ComparePicture(run, AllFoundPicture(check_paths));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
  EXPECT_EQ(run.RawOutput().find("datwatch:"), std::string::npos);
}

TEST(DriveLettersTest, MissOnAMappedDriveIsLoggedAsWrittenWithoutHint) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "C:\\PCB\\GONE\\\r\n");
  dir.AddDir("srv/PCB");
  RunOptions options = OptionsIn(dir);
  options.extra_env = {"DATWATCH_DRIVE_C=" + dir.PathOf("srv") + "/"};
  options.stdin_path = "/dev/null";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("C:\\PCB\\GONE\\", 1));
  EXPECT_EQ(run.RawOutput().find("datwatch:"), std::string::npos);
}

struct RefusedCase {
  const char* label;
  std::string variable;
  std::string value;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.label; }

class DriveSettingRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(DriveSettingRefusedTest, RefusedBeforeAnythingIsDrawnOrWritten) {
  const RefusedCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "C:\\GONE1\\\r\n");  // a miss: the log would be written
  RunOptions options = OptionsIn(dir);
  options.extra_env = {c.variable + "=" + c.value};
  options.stdin_path = "/dev/null";
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(2));
  // Standard error is the terminal: the message is all it got.
  EXPECT_EQ(run.RawOutput(), "datwatch: " + c.variable +
                                 " must be the absolute path of a directory, not \"" + c.value +
                                 "\"\r\n");
  EXPECT_FALSE(dir.Exists("DATWATCH.ERR"));
}

INSTANTIATE_TEST_SUITE_P(
    Values, DriveSettingRefusedTest,
    ::testing::Values(RefusedCase{"Relative", "DATWATCH_DRIVE_C", "srv/pcb"},
                      RefusedCase{"Empty", "DATWATCH_DRIVE_Z", ""},
                      RefusedCase{"DosPath", "DATWATCH_DRIVE_A", "C:\\PCB"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The hint follows the restored terminal, on the row below the frame, and
// leaves the final picture where it was.
TEST(DriveLettersTest, MissesOnAnUnmappedLetterNameTheVariableAfterTheRun) {
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "C:\\PCB\\NODE1\\\r\nNODE2\\\r\n");
  dir.AddFile("NODE2/PCBOARD.DAT", "");
  dir.AddFile("keys.txt", "x");
  RunOptions options = OptionsIn(dir);
  options.stdin_path = dir.PathOf("keys.txt");
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("C:\\PCB\\NODE1\\", 1));
  EXPECT_EQ(run.RowText(24).substr(0, kHintForC.size()), kHintForC) << run.ScreenText();
  EXPECT_EQ(run.ScrolledLines(), 0);
  EXPECT_EQ(CellsFrom(run, 21, 10, static_cast<int>(kErrorSummary.size())), kErrorSummary);
  // Once, at the very end.
  const std::string& raw = run.RawOutput();
  const size_t at = raw.find(kHintForC);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(raw.find(kHintForC, at + 1), std::string::npos);
  EXPECT_EQ(raw.substr(at + kHintForC.size()), "\r\n");
}

}  // namespace
}  // namespace dwtest
