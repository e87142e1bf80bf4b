/*
 * Pins down the duration parser and the reading of durations from environment variables.
 * ParseDuration runs through two tables, one of texts with their exact length and one of texts
 * with their exact error, and returns a value together with an error. Duration is checked on a
 * real process variable that the test sets and unsets between the calls, so those steps depend on
 * their order.
 */
#include "env/env.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace zephlin::env {
namespace {

using namespace std::chrono_literals;

struct GoodCase {
  const char* text;
  std::chrono::nanoseconds want;
};

TEST(ParseDuration, AcceptsTheFullGrammar) {
  // A sign applies to the whole sum, so -1.5h is minus 90 minutes. The two longest numbers are the
  // ends of a signed 64-bit count of nanoseconds, whose negative side reaches one further:
  // ...808ns is accepted only with a minus.
  const GoodCase cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"1s", 1s},
      {"1.5s", 1500ms},
      {"2m30s", 150s},
      {"250ms", 250ms},
      {"1h", 1h},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek small letter mu
      {"3us", 3us},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.0000000000000000000001s", 1s},  // fraction digits beyond precision are dropped
      {"100ns", 100ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
      {"1s1s", 2s},  // repeated units simply add
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(d.count(), c.want.count()) << c.text;
  }
}

struct BadCase {
  const char* text;
  const char* error;
};

TEST(ParseDuration, RejectsWithTheUsualTexts) {
  // A value that does not fit is called invalid like any other: 3000000h is 1.08e19 ns, above the
  // limit of about 9.22e18. A unit takes in spaces, so "1s " has the unknown unit "s ". Quotes and
  // bytes outside ASCII are escaped in the message.
  const BadCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"\"1\"s", R"(time: invalid duration "\"1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.error);
    // A failed parse gives zero and not the part read so far: 1s2 does not yield one second.
    EXPECT_EQ(d.count(), 0) << c.text;
  }
}

TEST(Duration, ReadsTheVariableOrTheDefault) {
  // The name belongs to this test alone, so setting and unsetting it disturbs no real setting.
  const char* name = "ZEPHLIN_ENV_TEST_DURATION";
  ::unsetenv(name);
  EXPECT_EQ(Duration(name, "1s").first, 1s);

  ::setenv(name, "", 1);  // empty counts as unset
  EXPECT_EQ(Duration(name, "2s").first, 2s);

  ::setenv(name, "250ms", 1);
  auto [d, err] = Duration(name, "1s");
  EXPECT_FALSE(err);
  EXPECT_EQ(d, 250ms);

  ::setenv(name, "nonsense", 1);
  // The default stands in for a missing value, not for a bad one: the result is an error and zero,
  // not 1s.
  auto [bad, badErr] = Duration(name, "1s");
  EXPECT_EQ(bad, 0ns);
  EXPECT_EQ(badErr.Text(), R"(time: invalid duration "nonsense")");

  ::unsetenv(name);
  // With the variable unset, the default text goes through the same parser, so a bad default is
  // reported too.
  auto [defBad, defErr] = Duration(name, "soon");
  EXPECT_EQ(defBad, 0ns);
  EXPECT_TRUE(defErr);
}

}  // namespace
}  // namespace zephlin::env
