// DATWATCH_TIMEOUT as every back end reads it.
#include "platform/pc/share_timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace datwatch {
namespace {

// One row of the table. 0 can stand for a refusal because it lies outside the accepted range of 1
// to 3600, so no accepted value is lost.
struct TimeoutCase {
  const char* label;
  const char* value;  // nullptr: not set
  int seconds;        // 0: refused
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TimeoutCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.label; }

class CheckTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(CheckTimeoutTest, WholeSecondsFromOneTo3600) {
  const TimeoutCase& c = GetParam();
  std::string error;
  const std::optional<std::chrono::seconds> timeout = CheckTimeoutFrom(c.value, &error);
  // The refused branch appends c.value to a string, so a refused row needs a non-null value. The
  // one null row, Unset, expects 10 seconds and takes the other branch.
  if (c.seconds == 0) {
    EXPECT_FALSE(timeout.has_value());
    EXPECT_EQ(error, std::string("DATWATCH_TIMEOUT must be a whole number of seconds from 1 "
                                 "to 3600, not \"") +
                         c.value + "\"");
  } else {
    ASSERT_TRUE(timeout.has_value()) << error;
    EXPECT_EQ(timeout->count(), c.seconds);
  }
}

// The labels become test names, so each must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, CheckTimeoutTest,
    ::testing::Values(TimeoutCase{"Unset", nullptr, 10}, TimeoutCase{"One", "1", 1},
                      TimeoutCase{"Longest", "3600", 3600}, TimeoutCase{"LeadingZeros", "00000010", 10},
                      TimeoutCase{"Zero", "0", 0}, TimeoutCase{"TooLong", "3601", 0},
                      TimeoutCase{"Empty", "", 0}, TimeoutCase{"Word", "ten", 0},
                      TimeoutCase{"Unit", "10s", 0}, TimeoutCase{"Fraction", "1.5", 0},
                      TimeoutCase{"Negative", "-5", 0}, TimeoutCase{"Blank", " 5", 0},
                      TimeoutCase{"Huge", "99999999999999999999", 0}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace datwatch
