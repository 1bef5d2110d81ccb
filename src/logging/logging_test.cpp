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
