/*
 * Unit tests for metric formatting: FloatFormatter rounding and format strings, the enum-to-string
 * and rate-duration tables, name validation and replacement, and how rates and gauges become spool
 * lines. Each metric test builds a metric through NewRate or NewGauge, then sets or increments it.
 * It then compares the single line from MarshalLines against an exact string, using lineOf to
 * require at most one line.
 */
#include "chainmonitoring/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace qlv::chainmonitoring {
namespace {

std::string lineOf(const Marshaler& m) {
  auto lines = m.MarshalLines();
  EXPECT_LE(lines.size(), 1u);
  return lines.empty() ? "<none>" : lines[0];
}

// Float values print as printf does: exactly one decimal by default, ties on the exact binary value
// rounded to even.
TEST(FloatFormatterTest, PrintfRounding) {
  struct Case {
    unsigned precision;
    double value;
    std::string want;
  };
  // 0.35 and 1.005 are stored just below their ties, 2.0005 just above; 0.25 and 0.75 are exact ties.
  const Case cases[] = {
      {1, 1.0, "1.0"},      {1, 0.96, "1.0"},
      {1, 0.25, "0.2"},     {1, 0.35, "0.3"},
      {1, 0.75, "0.8"},     {1, -0.25, "-0.2"},
      {0, 0.5, "0.500000"}, {3, 2.0005, "2.001"},
      {2, 1.005, "1.00"},   {1, 1e20, "100000000000000000000.0"},
  };
  for (const auto& c : cases) {
    // The stream suffix prints precision and value, so a failing row can be told apart from the
    // other cases.
    EXPECT_EQ(FloatFormatter(c.precision).Format(c.value), c.want) << c.precision << " " << c.value;
  }
  // Precision 0 means no explicit precision, so "%f" prints printf's default of six decimals, as
  // the 0.5 -> "0.500000" row shows.
  EXPECT_EQ(FloatFormatter(0).GetFormatString(), "%f");
  EXPECT_EQ(FloatFormatter(3).GetFormatString(), "%.3f");
  EXPECT_EQ(DefaultFloatFormatter().GetFormatString(), "%.1f");
}

TEST(EnumStringsTest, Tables) {
  EXPECT_EQ(String(MetricType::kUnknown), "unknown");
  EXPECT_EQ(String(MetricType::kStats), "stats");
  EXPECT_EQ(String(Unit::kNone), "");
  EXPECT_EQ(String(Unit::kKilobyte), "kB");
  EXPECT_EQ(String(Unit::kMinute), "Min");
  EXPECT_EQ(String(UnitRate::kPerHour), "/h");
  // kNone maps to the same one-minute window as kPerMinute.
  EXPECT_EQ(Duration(UnitRate::kNone), std::chrono::minutes(1));
  EXPECT_EQ(Duration(UnitRate::kPerSecond), std::chrono::seconds(1));
  EXPECT_EQ(Duration(UnitRate::kPerMinute), std::chrono::minutes(1));
  EXPECT_EQ(Duration(UnitRate::kPerHour), std::chrono::hours(1));
}

TEST(NamingTest, ValidityAndReplacement) {
  for (std::string_view ok : {"", "FromRS_VOZ", "Custom-Name.x1", "trainmode_Normal"}) {
    EXPECT_TRUE(IsValidName(ok)) << ok;
  }
  // Spaces, slashes, commas, control characters, non-ASCII bytes and braces all fail, so the
  // placeholder form is itself not a valid name.
  for (std::string_view bad : {"FromRS VOZ", "a/b", "a,b", "tab\there", "caf\xc3\xa9", "{{.Service}}"}) {
    EXPECT_FALSE(IsValidName(bad)) << bad;
  }
  EXPECT_EQ(ReplaceInvalidCharacters("a b/c", "_"), "a_b_c");
  // A run of invalid characters collapses into one replacement: two spaces become a single "_".
  EXPECT_EQ(ReplaceInvalidCharacters("a  b", "_"), "a_b");
  // The two non-ASCII bytes and the "!" form one run at the end, giving one "_".
  EXPECT_EQ(ReplaceInvalidCharacters("caf\xc3\xa9!", "_"), "caf_");
  EXPECT_EQ(ValueString(std::string_view("a b/c")), "a_b_c");
  EXPECT_EQ(ValueString(std::uint64_t{17}), "17");
  // Time points print as whole Unix seconds, truncated rather than rounded: 1746787977999 ms gives
  // 1746787977 although 999 ms remain.
  EXPECT_EQ(ValueString(std::chrono::system_clock::time_point(std::chrono::milliseconds(1746787977999))),
            "1746787977");
}

TEST(MetricTest, RejectsInvalidNames) {
  struct Case {
    std::string_view title, subtitle;
  };
  // The error text names both title and subtitle even when only the subtitle is bad, as in the
  // second case.
  for (const Case c : {Case{"FromRS VOZ", ""}, Case{"FromRS_VOZ", "a/b"}, Case{"From,RS", "x"}}) {
    auto rate = NewRate(c.title, c.subtitle);
    ASSERT_FALSE(rate.has_value());
    EXPECT_EQ(rate.error().Text(), fmt::format("invalid title, contains spaces or special characters: title "
                                               "'{}', subtitle '{}'",
                                               c.title, c.subtitle));
    EXPECT_FALSE(NewGauge(c.title, c.subtitle).has_value());
  }
}

// The line format of both kinds, identity and the state before a value exists.
TEST(MetricTest, LinesAndIdentity) {
  auto rate = *NewRate("FromRS_VOZ", "kwx_measurements");
  EXPECT_EQ(rate->GetMetricType(), MetricType::kRate);
  EXPECT_EQ(rate->GetTitle(), "FromRS_VOZ,kwx_measurements");
  EXPECT_EQ(rate->GetIdentifier(), (std::vector<std::string>{"FromRS_VOZ", "kwx_measurements"}));
  // A new rate has no line until its first increment.
  EXPECT_TRUE(rate->MarshalLines().empty());
  for (int i = 0; i < 17; ++i) rate->Increment();
  EXPECT_EQ(lineOf(*rate), "multi,rate FromRS_VOZ,kwx_measurements 17");

  auto gauge = *NewGauge("FromRS_VOZ_hvac1", "trainmode_Normal");
  EXPECT_TRUE(gauge->MarshalLines().empty());
  gauge->SetValue(1);
  EXPECT_EQ(lineOf(*gauge), "multi,gauge FromRS_VOZ_hvac1,trainmode_Normal 1.0");
  gauge->SetValue(0.96);
  // 0.96 rounds up to "1.0" at one decimal.
  EXPECT_EQ(lineOf(*gauge), "multi,gauge FromRS_VOZ_hvac1,trainmode_Normal 1.0");
  gauge->SetValue(0);
  EXPECT_EQ(lineOf(*gauge), "multi,gauge FromRS_VOZ_hvac1,trainmode_Normal 0.0");

  auto single = *NewGauge("Single", "");
  // An empty subtitle makes a single metric, with no "multi," prefix and an identifier of one
  // element.
  EXPECT_FALSE(single->IsMulti());
  EXPECT_EQ(single->GetIdentifier(), std::vector<std::string>{"Single"});
  single->SetValue(0.25);
  // 0.25 is an exact binary tie and rounds to even, giving "0.2".
  EXPECT_EQ(lineOf(*single), "gauge Single 0.2");
}

TEST(MetricTest, TypeUnitFieldThresholdAndFormatter) {
  auto perSecond = *NewRate("r", "", {.rate = UnitRate::kPerSecond});
  perSecond->IncrementBy(3);
  // With a rate but no unit, the type token keeps the colon and slash: "rate:/s".
  EXPECT_EQ(lineOf(*perSecond), "rate:/s r 3");

  auto bytes = *NewRate("r", "s", {.unit = Unit::kByte, .rate = UnitRate::kPerSecond, .threshold = 100});
  bytes->IncrementBy(5);
  // A set threshold becomes the trailing field, and this integer threshold prints without
  // decimals.
  EXPECT_EQ(lineOf(*bytes), "multi,rate:B/s r,s 5 100");

  auto ms =
      *NewGauge("g", "", {.unit = Unit::kMillisecond, .threshold = 2.25, .formatter = FloatFormatter(3)});
  ms->SetValue(1.5);
  EXPECT_EQ(lineOf(*ms), "gauge:ms g 1.500 2.2");  // the threshold ignores the metric's formatter

  auto nan = *NewGauge("g", "", {.threshold = std::nan("")});
  nan->SetValue(1);
  // A NaN threshold is still printed, as "nan", rather than omitted.
  EXPECT_EQ(lineOf(*nan), "gauge g 1.0 nan");

  auto sixDecimals = *NewGauge("g", "", {.formatter = FloatFormatter(0)});
  sixDecimals->SetValue(0.5);
  EXPECT_EQ(lineOf(*sixDecimals), "gauge g 0.500000");
}

TEST(RateMetricTest, IncrementEdges) {
  auto rate = *NewRate("r", "");
  rate->IncrementBy(-5);
  EXPECT_TRUE(rate->MarshalLines().empty());  // negative increments do not even mark the value set
  rate->IncrementBy(0);
  // IncrementBy(0) does mark the value set, so a line with 0 appears.
  EXPECT_EQ(lineOf(*rate), "rate r 0");

  rate->SetValue(std::numeric_limits<std::uint64_t>::max() - 1);
  rate->Increment();
  EXPECT_EQ(rate->GetValue(), std::numeric_limits<std::uint64_t>::max());
  rate->Increment();
  EXPECT_EQ(rate->GetValue(), 0u);  // overflow restarts the count
}

// Concurrent increments are not lost and lines are taken from whole values.
TEST(RateMetricTest, ConcurrentIncrements) {
  auto rate = *NewRate("r", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        rate->Increment();
        (void)rate->MarshalLines();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 1000 increments each must sum to exactly 4000.
  EXPECT_EQ(lineOf(*rate), "rate r 4000");
}

}  // namespace
}  // namespace qlv::chainmonitoring
