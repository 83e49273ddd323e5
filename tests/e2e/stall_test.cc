// Flushes are coalesced over quick opens, yet a stalled open still shows its
// check path: the real binary in a pseudo-terminal, with one open held up
// by strace's syscall delay injection, and long all-found runs that must
// end with the exact final picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {


// The list entry of directory number i (1-based), `width` characters of
// name: a run of names whose lengths vary leaves the ends of longer paths on
// row 9, which a lost or misplaced frame would show.
std::string EntryName(int i, int width) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", i);
  std::string name = "D";
  name += digits;
  while (static_cast<int>(name.size()) < width) name += 'X';
  return name;
}

struct Fixture {
  std::vector<std::string> dirs;         // as on disk
  std::vector<std::string> check_paths;  // as shown on row 9
};

// count entries, every one found; entry i is `width(i)` characters long and
// written with a backslash, as a DOS list has it.
template <typename Width>
Fixture WriteAllFound(FixtureDir& dir, int count, Width width) {
  Fixture f;
  std::string list;
  for (int i = 1; i <= count; ++i) {
    const std::string name = EntryName(i, width(i));
    dir.AddFile(name + "/PCBOARD.DAT", "");
    list += name + "\\\r\n";
    f.dirs.push_back(name);
    f.check_paths.push_back(name + "\\PCBOARD.DAT");
  }
  dir.AddFile("DATWATCH.LOC", list);
  return f;
}

void ExpectFinalPicture(const PtyRun& run, const Fixture& f) {
  const auto mismatches = ComparePicture(run, AllFoundPicture(f.check_paths));
  EXPECT_TRUE(mismatches.empty()) << DescribeMismatches(run, mismatches);
  EXPECT_TRUE(run.CursorVisible());
  EXPECT_EQ(run.CursorRow(), 24);
  EXPECT_EQ(run.CursorCol(), 1);
  EXPECT_EQ(run.ScrolledLines(), 0);
}

bool StraceInstalled() {
  return access("/usr/bin/strace", X_OK) == 0 || access("/bin/strace", X_OK) == 0;
}

// The open of the 30th check path is held up for 5 s (strace delays only
// the openat calls on that path). Its path must reach the terminal while the
// open hangs, though the opens before it came too quickly one after the
// other to flush each; the run then goes on to the exact final picture.
TEST(StallTest, StalledOpenShowsItsCheckPathWhileItHangs) {
  ASSERT_TRUE(StraceInstalled()) << "strace is needed to stall an open";
  FixtureDir dir;
  const Fixture f = WriteAllFound(dir, 40, [](int) { return 4; });
  const std::string stalled_dir = f.dirs[29];
  const std::string stalled_path = f.check_paths[29];

  RunOptions options;
  options.cwd = dir.path();
  options.binary = "/bin/sh";
  // strace's own notes go to a file, not onto the terminal under test.
  options.args = {"-c",
                  "exec strace -f -o /dev/null -P \"$1\" -e trace=openat,openat2 "
                  "-e inject=openat,openat2:delay_enter=5s \"$2\" 2>strace.err",
                  "sh", stalled_dir + "/PCBOARD.DAT", DATWATCH_BINARY};
  AllowPtrace(options);
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();

  // The stall lasts 5 s; 4 s is only the window to see it in.
  EXPECT_TRUE(run.WaitForText(9, Centre(stalled_path), stalled_path,
                              std::chrono::milliseconds(4000)))
      << run.ScreenText() << "\nstrace: " << dir.ReadFile("strace.err");
  EXPECT_EQ(run.RowText(21).find(kAllExist), std::string::npos)
      << "the run must still be inside the stalled open\n"
      << run.ScreenText();

  const ExitStatus status = run.WaitExit();
  EXPECT_EQ(status, ExitStatus::Code(0))
      << run.ScreenText() << "\nstrace: " << dir.ReadFile("strace.err");
  ExpectFinalPicture(run, f);
}

// Long all-found runs, no stall: whichever opens were flushed and whichever
// coalesced, the end shows every cell of the final picture. Paths that
// shrink, that grow and that alternate in length leave different ends of
// earlier paths on row 9.
struct LongRunCase {
  const char* name;
  int count;
  int (*width)(int);
};

void PrintTo(const LongRunCase& c, std::ostream* out) { *out << c.name; }

class LongRunTest : public ::testing::TestWithParam<LongRunCase> {};

TEST_P(LongRunTest, EndsWithTheExactFinalPicture) {
  FixtureDir dir;
  const Fixture f = WriteAllFound(dir, GetParam().count, GetParam().width);
  RunOptions options;
  options.cwd = dir.path();
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  ExpectFinalPicture(run, f);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LongRunTest,
    ::testing::Values(
        LongRunCase{"Shrinking199", 199, [](int i) { return 4 + (199 - i) / 4; }},
        LongRunCase{"Growing199", 199, [](int i) { return 4 + i / 4; }},
        LongRunCase{"Alternating199", 199,
                    [](int i) { return i % 2 == 0 ? 60 : 4; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
