// A log beyond 2 and 4 GiB, end to end: sparse files made by truncate, with
// and without a Ctrl-Z among their last 128 bytes. The miss's line lands
// where it belongs, the run goes on, and nothing else in the file changes.
// Built twice: for the POSIX program, and (with DATWATCH_WINE_ENV and
// DATWATCH_EXE) for the Windows program under Wine, whose sparse files are
// the host's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

struct LargeLogCase {
  const char* name;
  uint64_t size;                  // of the log before the run
  std::vector<uint64_t> ctrl_zs;  // offsets of Ctrl-Z bytes in it
  uint64_t line_at;               // where the new line must begin
};

void PrintTo(const LargeLogCase& c, std::ostream* out) { *out << c.name; }

// The bytes of the file from offset on, length of them.
std::string ReadAt(int fd, uint64_t offset, size_t length) {
  std::string bytes(length, '?');
  const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

RunOptions LogRunOptions(const FixtureDir& dir) {
#ifdef DATWATCH_EXE
  RunOptions options;
  options.binary = DATWATCH_WINE_ENV;
  options.args = {"wine", DATWATCH_EXE};
  options.cwd = dir.path();
  return options;
#else
  return OptionsIn(dir);
#endif
}

class LargeLogTest : public ::testing::TestWithParam<LargeLogCase> {};

TEST_P(LargeLogTest, TheLineLandsAtItsAppendPosition) {
  const LargeLogCase& c = GetParam();
  FixtureDir dir;
  dir.AddFile("DATWATCH.LOC", "NODE1\\\r\nGONE2\\\r\n");
  dir.AddFile("NODE1/PCBOARD.DAT", "");
  dir.AddFile("DATWATCH.ERR", "");
  const std::string log_path = dir.PathOf("DATWATCH.ERR");
  ASSERT_EQ(::truncate(log_path.c_str(), static_cast<off_t>(c.size)), 0) << std::strerror(errno);
  const int fd = ::open(log_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (const uint64_t at : c.ctrl_zs) {
    ASSERT_EQ(::pwrite(fd, "\x1A", 1, static_cast<off_t>(at)), 1) << std::strerror(errno);
  }
  // What the file holds around the append position before the run: the line
  // goes over it, what lies beyond the line stays.
  const std::string line = LogLine("GONE2\\", 2);
  const uint64_t window = c.line_at - 200;
  std::string expected = ReadAt(fd, window, 400 + line.size());
  expected.replace(200, line.size(), line);
  expected.resize(std::max<uint64_t>(c.size, c.line_at + line.size()) - window);

  PtyRun run(LogRunOptions(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  run.Send("k");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(CellsFrom(run, 21, Centre(kErrorSummary), static_cast<int>(kErrorSummary.size())),
            kErrorSummary)
      << run.ScreenText();

  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), std::max<uint64_t>(c.size, c.line_at + line.size()));
  EXPECT_EQ(ReadAt(fd, c.line_at, line.size()), line);
  EXPECT_EQ(ReadAt(fd, window, 400 + line.size()), expected);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeLogTest,
    ::testing::Values(
        // A Ctrl-Z 129 bytes before the end lies outside the last 128 bytes.
        LargeLogCase{"TwoGiBPlus10", 2 * kGiB + 10, {2 * kGiB + 10 - 129}, 2 * kGiB + 10},
        // Beyond 2 GiB, 6 bytes before the end: the line goes over it and
        // grows the file.
        LargeLogCase{"TwoGiBPlus10WithCtrlZ", 2 * kGiB + 10, {2 * kGiB + 4}, 2 * kGiB + 4},
        LargeLogCase{"FourGiBPlus1000", 4 * kGiB + 1000, {}, 4 * kGiB + 1000},
        // The first of two, the very first of the last 128 bytes: the line
        // overwrites it and the bytes after it, the second stays, and the
        // size stays.
        LargeLogCase{"FourGiBPlus1000WithCtrlZ", 4 * kGiB + 1000,
                     {4 * kGiB + 1000 - 128, 4 * kGiB + 1000 - 10}, 4 * kGiB + 1000 - 128}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
