/*
 * Table tests pin ParseDuration and FormatDuration to Go-style duration text: which inputs are
 * accepted and what they read as, which are rejected, one exact error text, and the printed form
 * for several magnitudes and signs.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace qlv::core {
namespace {

using namespace std::chrono_literals;

// The long compound case adds 1h+2m+3s = 3723 s and then 4 ms, 5 us and 6 ns, giving 3723004005006
// ns. The last case is the largest 64-bit nanosecond count.
TEST(DurationTest, ParsesGoSyntax) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},       {"5", 5ns},
      {"500ms", 500ms}, {"5s", 5s},
      {"1m30s", 90s},   {"2h", 2h},
      {"1.5s", 1500ms}, {"-1.5h", -90min},
      {"+3us", 3us},    {"1\xC2\xB5s", 1us},
      {".5m", 30s},     {"1h2m3s4ms5us6ns", 3723004005006ns},
      {"100ns", 100ns}, {"9223372036854775807", Duration{9223372036854775807LL}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // The text after << is built only when the assertion fails, so error() is called only when got
    // holds an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// "9223372036854775808" is one past the largest count, "99999999999h" overflows once scaled by its
// unit, and "1.5" has a fraction but no unit.
TEST(DurationTest, RejectsBadText) {
  const char* bad[] = {"",      "5 parsecs",           "5x",           "s",  "1.s.", "-",
                       "1h-2m", "9223372036854775808", "99999999999h", "1.5"};
  for (const char* text : bad) {
    auto got = ParseDuration(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
  EXPECT_EQ(ParseDuration("5 parsecs").error().Text(),
            "time: unknown unit \" parsecs\" in duration \"5 parsecs\"");
}

// Values of a minute or more keep their zero lower units down to seconds ("1m0s", "72h0m0s"),
// while sub-second values use one unit with the fraction trimmed.
TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},   {1ns, "1ns"},   {1500ns, "1.5\xC2\xB5s"}, {500ms, "500ms"},   {1s, "1s"},
      {60s, "1m0s"}, {90s, "1m30s"}, {72h, "72h0m0s"},         {-1500ms, "-1.5s"}, {1100ms, "1.1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace qlv::core
