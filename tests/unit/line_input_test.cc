// Standard input by lines, on the slave side of a pseudo-terminal that is
// not the test's controlling terminal: in line mode a read answers with one
// line, in raw mode with what came; what is left in line mode is dropped at
// the end.
#include "platform/posix/terminal/line_input.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/memory_files.h"
#include "tests/unit/pseudo_terminal.h"

namespace datwatch {
namespace {

// Handle 0 reads the pseudo-terminal; everything else goes to memory.
class TerminalStdIn final : public ForwardingFiles {
 public:
  TerminalStdIn(DosFiles& files, int fd) : ForwardingFiles(files), fd_(fd) {}
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count, uint16_t& read) override {
    if (handle != kStdIn) return ForwardingFiles::Read(handle, buffer, count, read);
    const ssize_t n = ::read(fd_, buffer, count);
    read = n > 0 ? static_cast<uint16_t>(n) : 0;
    return DosError::kNone;
  }

 private:
  int fd_;
};

struct ReadCase {
  const char* name;
  bool line_mode;
  // Typed before each read in turn, and what that read answers (count 2).
  std::vector<std::pair<std::string_view, std::string_view>> steps;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class LineInputTest : public PseudoTerminalTest<::testing::TestWithParam<ReadCase>> {
 protected:
  void SetUp() override {
    PseudoTerminalTest::SetUp();
    if (HasFatalFailure()) return;
    SetSlaveMode(GetParam().line_mode);
  }
  std::string ReadTwo(LineInput& input) {
    uint8_t buffer[2] = {};
    uint16_t read = 0;
    EXPECT_EQ(input.Read(kStdIn, buffer, 2, read), DosError::kNone);
    return std::string(reinterpret_cast<const char*>(buffer), read);
  }
};

TEST_P(LineInputTest, ReadsAnswerAsTheModeSays) {
  MemoryFiles memory;
  TerminalStdIn terminal(memory, slave_);
  LineInput input(terminal, slave_);
  for (const auto& [typed, answer] : GetParam().steps) {
    ASSERT_NO_FATAL_FAILURE(Type(typed));
    EXPECT_EQ(ReadTwo(input), answer) << "after typing '" << typed << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LineInputTest,
    ::testing::Values(
        // Two lines typed ahead: each read takes one, whatever its length.
        ReadCase{"LinesOneAtATime", true, {{"abcdef\ny\n", "ab"}, {"", "y\n"}}},
        ReadCase{"EmptyLine", true, {{"\n", "\n"}}},
        // Ctrl-D ends a line without its line feed; at the start of a line
        // it is the end of the input.
        ReadCase{"EndOfFileAfterText", true, {{"ab\x04", "ab"}, {"\x04", ""}}},
        // Raw mode: what came, a byte per key wait as from a pipe.
        ReadCase{"RawModeGivesWhatCame", false, {{"abc", "ab"}, {"", "c"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class DropUnreadTest : public LineInputTest {};

// What was typed in line mode and not read is gone at the end; in raw mode
// (no line editing) it stays.
TEST_P(DropUnreadTest, DropsWhatIsLeftOnlyInLineMode) {
  MemoryFiles memory;
  TerminalStdIn terminal(memory, slave_);
  LineInput input(terminal, slave_);
  ASSERT_NO_FATAL_FAILURE(Type("a\nleft\n"));
  EXPECT_EQ(ReadTwo(input), "a\n");
  input.DropUnread();
  ASSERT_NO_FATAL_FAILURE(Type("z\n"));
  EXPECT_EQ(ReadTwo(input), GetParam().line_mode ? "z\n" : "le");
}

INSTANTIATE_TEST_SUITE_P(Modes, DropUnreadTest,
                         ::testing::Values(ReadCase{"LineMode", true, {}},
                                           ReadCase{"RawMode", false, {}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace datwatch
