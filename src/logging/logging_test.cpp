#include "logging/logging.h"

#include <gtest/gtest.h>

#include "logging/test_util.h"

namespace qlv::logging {
namespace {

// A capture records the lines its level admits, with their fields, instead of writing them.
TEST(CaptureTest, RecordsInsteadOfWriting) {
  testing::TempDir dir;
  testing::StdoutFile out(dir / "stdout");
  Config config;
  config.stdout_level = "trace";
  InitLogger(config);
  const core::Error cause = core::Error::New("connection refused");
  {
    ScopedCapture cap(Level::kInfo);
    const Logger log = Default().WithField("package", "zqamqp").WithField("attempt", "1");
    log.Warning()
        .Err(core::Errorf("dial: {}", cause))
        .With("attempt", "2")
        .Msgf("Failed to connect to {}", "broker");
    Debug().Msg("too verbose");
    Info().Err(core::Error{}).Msg("no error attached");

    EXPECT_TRUE(cap.Has(Level::kWarning, "Failed to connect to broker"));
    EXPECT_FALSE(cap.Has(Level::kError, "Failed to connect to broker"));
    EXPECT_TRUE(cap.Find("too verbose").empty());
    const auto found = cap.Find("Failed to connect to broker");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Get("error"), "dial: connection refused");
    EXPECT_EQ(found[0].Get("package"), "zqamqp");
    EXPECT_EQ(found[0].Get("attempt"), "2");  // the entry's value replaces the logger's
    EXPECT_EQ(found[0].fields.size(), 3u);
    const auto plain = cap.Find("no error attached");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(plain[0].fields.empty());
    EXPECT_EQ(cap.Lines().size(), 2u);
  }
  EXPECT_TRUE(out.Lines().empty());
  Info().Msg("after the capture");
  EXPECT_EQ(out.Lines().size(), 1u);
}

}  // namespace
}  // namespace qlv::logging

namespace qlv::logging {
namespace {

// Within a scope, a call site's lines are written 20 times, then counted; the count is written once
// when the scope ends, at the kind's level, quoting the first line left out. Other kinds and lines
// outside any scope are not limited, and a nested scope counts on its own.
TEST(RepetitionScopeTest, WritesTheFirstLinesOfAKindThenTheirCount) {
  ScopedCapture cap;
  auto repeated = [](int i) { Error().Msgf("unknown record {}", i); };
  {
    RepetitionScope scope;
    for (int i = 0; i < 300; ++i) repeated(i);
    Warning().Msg("another kind");
    {
      RepetitionScope inner;
      for (int i = 0; i < 5; ++i) repeated(1000 + i);
    }
    EXPECT_EQ(cap.Lines().size(), 26u);
  }
  for (int i = 0; i < 30; ++i) repeated(2000 + i);

  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 20u + 1u + 5u + 1u + 30u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i].message, "unknown record " + std::to_string(i));
  EXPECT_EQ(lines[20].message, "another kind");
  EXPECT_EQ(lines[21].message, "unknown record 1000");
  EXPECT_EQ(lines[26].level, Level::kError);
  EXPECT_EQ(lines[26].message, "280 more lines like \"unknown record 20\" were not written");
  EXPECT_EQ(lines[27].message, "unknown record 2000");
}

}  // namespace
}  // namespace qlv::logging
