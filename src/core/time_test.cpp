/*
 * Checks the RFC 3339 parser and both formatters. FormatTime prints the date, a space, the time
 * with the fraction's digits as parsed (at most nine), the numeric offset, and a zone name: "UTC"
 * for Z, otherwise the offset again. Times compare by instant, whatever zone they were written in.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace qlv::core {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ParsesAndPrintsRFC3339) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"2025-05-09T08:52:57.1Z", "2025-05-09 08:52:57.1 +0000 UTC"},
      {"2025-05-09T08:52:57Z", "2025-05-09 08:52:57 +0000 UTC"},
      {"2025-05-09T10:52:57.123456789+02:00", "2025-05-09 10:52:57.123456789 +0200 +0200"},
      {"2025-05-09T08:52:57-00:30", "2025-05-09 08:52:57 -0030 -0030"},
      // More than nine fractional digits: truncated to the nanosecond.
      {"2025-05-09T08:52:57.1234567891234Z", "2025-05-09 08:52:57.123456789 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // ASSERT ends the test at the first case that fails to parse, so *t is never read from an
    // error.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(FormatTime(*t), c.printed);
  }
  // The same instant written in two zones compares equal.
  EXPECT_EQ(*ParseRFC3339("2025-05-09T10:52:57+02:00"), *ParseRFC3339("2025-05-09T08:52:57Z"));
  EXPECT_LT(*ParseRFC3339("2025-05-09T08:52:57Z"), *ParseRFC3339("2025-05-09T08:52:57.000000001Z"));
  // Zero is strictly less than parsed year-1 midnight UTC, although it prints as that same time.
  EXPECT_LT(Time::Zero(), *ParseRFC3339("0001-01-01T00:00:00Z"));
  EXPECT_EQ(FormatTime(Time::Zero()), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(TimeTest, RejectsNonRFC3339) {
  for (const char* bad :
       {"2025-05-09T08:52:57", "2025-05-09 08:52:57Z", "2025-13-09T08:52:57Z", "2025-02-30T08:52:57Z",
        "2025-05-09T08:52:57.Z", "2025-05-09T08:52:57Zx", "2025-05-09T08:52:57+0200", "", "yesterday"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeTest, FormatsUTCMillis) {
  // The 999us would round up to .101; the output keeps .100, so milliseconds are truncated.
  const auto tp = std::chrono::sys_days{std::chrono::year{2025} / 5 / 9} + 8h + 52min + 57s + 100ms + 999us;
  EXPECT_EQ(FormatRFC3339Millis(tp), "2025-05-09T08:52:57.100Z");
}

}  // namespace
}  // namespace qlv::core
