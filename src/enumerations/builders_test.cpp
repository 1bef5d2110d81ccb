#include "enumerations/builders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/time.h"
#include "enumerations/helpers.h"
#include "enumerations/proton_text_test_util.h"

namespace qlv::enumerations {
namespace {

using namespace std::chrono;
using testing::Describe;

// 8:52:57.1 UTC prints the fraction as three digits, truncated, with "Z", whatever TZ says.
TEST(EnumerationBuilderTest, CreatedIsUtcWithMilliseconds) {
  const sys_days day = 2026y / 12 / 16;
  const auto t = day + 8h + 52min + 57s + 100ms + 999us;
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  EXPECT_EQ(core::FormatRFC3339Millis(time_point_cast<system_clock::duration>(t)),
            "2026-12-16T08:52:57.100Z");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(core::FormatRFC3339Millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(core::FormatRFC3339Millis(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 1ms),
            "1969-12-31T23:59:59.001Z");
}

// The enumeration map has string keys and the value list keeps its AMQP types and nulls; Build leaves the
// builder empty.
TEST(EnumerationBuilderTest, BuildsTheMapAndEmptiesTheBuilder) {
  EnumerationBuilder b = NewEnumerationBuilder();
  b.WithEnumeration("KWX_MEAS")
      .WithCreatedTimestamp(system_clock::time_point{} + 1500ms)
      .WithMeasurements(List{Value(std::uint16_t{7}), Value(), Value(std::uint8_t{160}), Value(true)});
  const proton::value map = b.Build();
  EXPECT_EQ(Describe(map),
            "map[string(created):string(1970-01-01T00:00:01.500Z) string(enumeration):string(KWX_MEAS) "
            "string(measurements):list[ushort(7) null(null) ubyte(160) boolean(true)]]");
  EXPECT_EQ(Describe(b.Build()), "map[]");

  MeasurementMessageBuilder body;
  body.AddEnumeration(map);
  const proton::value list = body.Build();
  EXPECT_EQ(proton::type_name(list.type()), "list");
  EXPECT_EQ(Describe(list).substr(0, 9), "list[map[");
  EXPECT_EQ(Describe(body.Build()), "list[]");
}

TEST(HelpersTest, MeasurementsAddress) {
  EXPECT_EQ(GetMeasurementsAddress("4711"), "pubsub/vora/toshore/4711/qlv/measurements.v1");
}

// The one-pass body is the very value the two builders give together.
TEST(MeasurementBodyTest, EqualsTheBuildersValue) {
  const auto t = system_clock::time_point{} + 1746780777100ms;
  const List values{Value(std::int16_t{-1}), Value(),      Value(std::uint8_t{160}), Value(true),
                    Value(std::uint32_t{7}), Value("text")};
  const proton::value built = MeasurementMessageBuilder()
                                  .AddEnumeration(NewEnumerationBuilder()
                                                      .WithEnumeration("kwx.hvac")
                                                      .WithCreatedTimestamp(t)
                                                      .WithMeasurements(values)
                                                      .Build())
                                  .Build();
  // (Proton's own operator== does not come back from nested lists, so the typed texts are compared.)
  EXPECT_EQ(Describe(MeasurementBody("kwx.hvac", t, values)), Describe(built));
}

}  // namespace
}  // namespace qlv::enumerations
