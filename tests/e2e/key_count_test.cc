// How many misses one key answers, on a terminal that sends UTF-8, in a
// UTF-8 locale and in the C locale (as in root shells, ssh sessions and
// containers): a well-formed UTF-8 character is one key in both. What the
// terminal sends of its own (paste markers, mouse reports, replies to
// queries) answers none.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

constexpr int kMisses = 6;

std::string Entry(int index) { return "GONE" + std::to_string(index) + "\\"; }

// The log after the first `misses` entries of the list were missed.
std::string LogOfMisses(int misses) {
  std::string log;
  for (int i = 1; i <= misses; ++i) log += LogLine(Entry(i), i);
  return log;
}

struct KeyCase {
  const char* name;
  std::string_view bytes;  // typed at once
  int keys;                // misses they answer
};

const KeyCase kKeys[] = {
    {"ascii_letter", "a", 1},
    {"e_acute", "\xc3\xa9", 1},
    {"euro_sign", "\xe2\x82\xac", 1},
    {"emoji", "\xf0\x9f\x98\x80", 1},
    {"cursor_key", "\x1b[A", 1},
    {"invalid_byte", "\xff", 1},
    {"character_cut_short_by_a_letter", "\xe2\x82z", 2},
    // What the terminal sends that no key sent: a paste counts as the keys
    // pasted, its markers as nothing; reports and replies as nothing.
    {"bracketed_paste", "\x1b[200~a\rb\r\x1b[201~", 4},
    {"mouse_click_x10", "\x1b[M !!\x1b[M#!!", 0},
    {"mouse_click_sgr", "\x1b[<0;10;5M\x1b[<0;10;5m", 0},
    {"colour_reply", "\x1b]11;rgb:0000/0000/0000\x1b\\", 0},
    {"status_string_reply", "\x1bP1$r0m\x1b\\", 0},
    {"cursor_position_reply", "\x1b[24;80R", 0},
    {"device_status_reply", "\x1b[0n", 0},
};

struct Case {
  const char* locale;
  KeyCase key;
};

class KeyCountTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeyCountTest, OneKeyAnswersOneMiss) {
  const Case& c = GetParam();
  FixtureDir dir;
  std::string list;
  for (int i = 1; i <= kMisses; ++i) list += Entry(i) + "\r\n";
  dir.AddFile("DATWATCH.LOC", list);
  RunOptions options = OptionsIn(dir);
  options.locale = c.locale;
  options.utf8 = true;  // the terminal speaks UTF-8 whatever the locale
  PtyRun run(options);
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitForText(21, Centre(kMissPrompt), kMissPrompt)) << run.ScreenText();
  GiveTheProgramTime(run);
  ASSERT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOfMisses(1));

  run.Send(c.key.bytes);
  GiveTheProgramTime(run);
  // Each answered miss moves on to the next entry, which misses too.
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOfMisses(1 + c.key.keys));

  // The run goes on as usual: one key per remaining miss.
  run.Send(std::string(static_cast<size_t>(kMisses - c.key.keys), 'k'));
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogOfMisses(kMisses));
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const char* locale : {"C", "C.UTF-8"}) {
    for (const KeyCase& key : kKeys) cases.push_back({locale, key});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyCountTest, ::testing::ValuesIn(AllCases()),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      std::string locale = param_info.param.locale;
      for (char& ch : locale) {
        if (ch == '.' || ch == '-') ch = '_';
      }
      return locale + "_" + param_info.param.key.name;
    });

}  // namespace
}  // namespace dwtest
