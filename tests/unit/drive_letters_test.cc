// Drive letters of a DOS list: which name is opened for an entry, which
// settings are refused, and which misses tell the user to map a letter.
#include "platform/posix/files/drive_letters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/testing/memory_files.h"

namespace datwatch {
namespace {

DriveMap MapCToSrvPcb() {
  DriveMap map;
  map.Map('C', "/srv/pcb");
  return map;
}

struct ResolveCase {
  const char* label;
  ByteString name;
  ByteString opened;
};

void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.label; }

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

// The name handed on to the files is the one the files below see; the
// in-memory files record it as given.
TEST_P(ResolveTest, NameHandedOnToTheFiles) {
  const ResolveCase& c = GetParam();
  MemoryFiles memory;
  DriveLetterFiles files(memory, MapCToSrvPcb());
  uint16_t handle = 0;
  files.Open(c.name, 0x40, handle);
  ASSERT_EQ(memory.CallsOf(FileOp::kOpen).size(), 1u);
  EXPECT_EQ(memory.CallsOf(FileOp::kOpen)[0].name, c.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ResolveTest,
    ::testing::Values(
        ResolveCase{"RootedEntry", "C:\\PCB\\NODE1\\PCBOARD.DAT", "/srv/pcb/\\PCB\\NODE1\\PCBOARD.DAT"},
        ResolveCase{"LowerCaseLetter", "c:\\pcb\\PCBOARD.DAT", "/srv/pcb/\\pcb\\PCBOARD.DAT"},
        ResolveCase{"DriveRelative", "C:PCB\\PCBOARD.DAT", "/srv/pcb/PCB\\PCBOARD.DAT"},
        ResolveCase{"BareDrive", "C:PCBOARD.DAT", "/srv/pcb/PCBOARD.DAT"},
        ResolveCase{"ForwardSlash", "C:/PCB/PCBOARD.DAT", "/srv/pcb//PCB/PCBOARD.DAT"},
        ResolveCase{"UnmappedLetter", "D:\\PCB\\PCBOARD.DAT", "D:\\PCB\\PCBOARD.DAT"},
        ResolveCase{"NoDrive", "NODE1\\PCBOARD.DAT", "NODE1\\PCBOARD.DAT"},
        ResolveCase{"ColonLater", "CC:\\PCBOARD.DAT", "CC:\\PCBOARD.DAT"},
        ResolveCase{"DigitBeforeColon", "1:\\PCBOARD.DAT", "1:\\PCBOARD.DAT"},
        ResolveCase{"LetterAlone", "C", "C"},
        ResolveCase{"ByteAboveAscii", "\xC7:\\PCBOARD.DAT", "\xC7:\\PCBOARD.DAT"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(DriveLetterFilesTest, CreateNewOpensTheMappedName) {
  MemoryFiles memory;
  memory.AddDirectory("/srv");
  memory.AddDirectory("/srv/pcb");
  DriveLetterFiles files(memory, MapCToSrvPcb());
  uint16_t handle = 0;
  ASSERT_EQ(files.CreateNew("C:\\NEW.TXT", 0, handle), DosError::kNone);
  EXPECT_EQ(memory.CallsOf(FileOp::kCreateNew)[0].name, "/srv/pcb/\\NEW.TXT");
}

// Only names that are not there, on letters that stand for nothing, count:
// a mapped letter's miss is an ordinary miss, and a failure of another
// kind says nothing of the letter.
TEST(DriveLetterFilesTest, UnmappedLettersOfNamesNotThereAreNoted) {
  MemoryFiles memory;
  memory.AddDirectory("E:");
  memory.AddFile("E:/PCBOARD.DAT", "");
  memory.AddFile("F:/PCBOARD.DAT", "");
  memory.SetOpenError("F:/PCBOARD.DAT", DosError::kAccessDenied);
  DriveLetterFiles files(memory, MapCToSrvPcb());
  uint16_t handle = 0;
  files.Open("C:\\GONE\\PCBOARD.DAT", 0x40, handle);  // mapped: not noted
  files.Open("NODE1\\PCBOARD.DAT", 0x40, handle);     // no drive
  files.Open("E:\\PCBOARD.DAT", 0x40, handle);        // there after all
  files.Open("F:\\PCBOARD.DAT", 0x40, handle);        // refused, not missing
  EXPECT_EQ(files.unmapped_misses(), 0u);
  files.Open("d:\\PCB\\PCBOARD.DAT", 0x40, handle);   // path not found
  files.Open("Z:PCBOARD.DAT", 0x40, handle);          // file not found
  EXPECT_EQ(files.unmapped_misses(), (1u << ('D' - 'A')) | (1u << ('Z' - 'A')));
}

TEST(DriveLettersNoticeTest, NamesTheVariablesOnOneShortLine) {
  EXPECT_EQ(UnmappedDrivesNotice(0), "");
  const std::string one = UnmappedDrivesNotice(1u << ('C' - 'A'));
  EXPECT_EQ(one, "datwatch: drive C: stands for no directory here; set DATWATCH_DRIVE_C to one\n");
  // It stands on the row below the frame without wrapping.
  EXPECT_LT(one.size(), 81u);
  EXPECT_EQ(UnmappedDrivesNotice((1u << ('C' - 'A')) | (1u << ('D' - 'A'))),
            "datwatch: drives C:, D: stand for no directory here; set DATWATCH_DRIVE_C, "
            "DATWATCH_DRIVE_D\n");
}

struct SettingCase {
  const char* label;
  std::map<std::string, std::string> environment;
  bool refused;
  std::string error;
};

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.label; }

class DriveSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(DriveSettingTest, AbsolutePathsOnlyAndTheFirstBadOneNamed) {
  const SettingCase& c = GetParam();
  std::string error;
  const std::optional<DriveMap> map = DriveMap::FromEnvironment(
      [&](const char* name) -> const char* {
        const auto found = c.environment.find(name);
        return found == c.environment.end() ? nullptr : found->second.c_str();
      },
      &error);
  if (c.refused) {
    EXPECT_FALSE(map.has_value());
    EXPECT_EQ(error, c.error);
    return;
  }
  ASSERT_TRUE(map.has_value()) << error;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const auto set = c.environment.find(DriveMap::VariableOf(letter));
    EXPECT_EQ(map->DirectoryOf(letter), set == c.environment.end() ? "" : set->second)
        << letter;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, DriveSettingTest,
    ::testing::Values(
        SettingCase{"None", {}, false, ""},
        SettingCase{"FirstAndLastLetters",
                    {{"DATWATCH_DRIVE_A", "/mnt/a"}, {"DATWATCH_DRIVE_Z", "/"}}, false, ""},
        // Lower-case names are no setting of ours.
        SettingCase{"LowerCaseVariableIgnored", {{"DATWATCH_DRIVE_c", "relative"}}, false, ""},
        SettingCase{"Relative",
                    {{"DATWATCH_DRIVE_C", "srv/pcb"}},
                    true,
                    "DATWATCH_DRIVE_C must be the absolute path of a directory, not \"srv/pcb\""},
        SettingCase{"Empty",
                    {{"DATWATCH_DRIVE_D", ""}},
                    true,
                    "DATWATCH_DRIVE_D must be the absolute path of a directory, not \"\""},
        SettingCase{"DosPath",
                    {{"DATWATCH_DRIVE_C", "C:\\PCB"}},
                    true,
                    "DATWATCH_DRIVE_C must be the absolute path of a directory, not \"C:\\PCB\""},
        SettingCase{"ControlBytesQuoted",
                    {{"DATWATCH_DRIVE_C", "\x1b]0;x\x07"}},
                    true,
                    "DATWATCH_DRIVE_C must be the absolute path of a directory, not "
                    "\"\\x1b]0;x\\x07\""}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace datwatch
