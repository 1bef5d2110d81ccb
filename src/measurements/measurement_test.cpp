/*
 * Tests DecodeBase64 against valid input (padding, line breaks, several quanta) and malformed
 * input, checking the exact offset that each error names. It also tests parseComStatusName on
 * known units, an unknown pair and a record of the wrong length.
 */
#include "measurements/measurement.h"

#include <gtest/gtest.h>

namespace qlv::measurements {
namespace {

// The cases cover both the four-at-a-time fast loop and the general loop's padding and line-break
// handling.
TEST(Base64Test, DecodesStandardWithPadding) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"", {}},
      {"AQID", {1, 2, 3}},
      {"AQ==", {1}},
      {"AQI=", {1, 2}},
      {"AQ\r\nID", {1, 2, 3}},
      {"+/8=", {251, 255}},
      // Several quanta: the whole ones are taken four symbols at a time up to the last.
      {"AQIDBAUG", {1, 2, 3, 4, 5, 6}},
      {"AQIDBA==", {1, 2, 3, 4}},
      {"AQIDBAU=", {1, 2, 3, 4, 5}},
      {"AQID\r\nBAUG", {1, 2, 3, 4, 5, 6}},
      {"AQIDBAUG\r\n", {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Offsets follow DecodeBase64. "AQ" is unfinished, so the error names the text length, 2. "AQ="
// names the first padding at 2. "A===" puts padding after a single symbol at 1. "AQ==AQ==" names
// the first byte after the padding, 4. "AQIDBAU" names the length, 7.
TEST(Base64Test, RejectsWhatIsNotStandardBase64) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"AQ", "illegal base64 data at input byte 2"},
      {"AQ=", "illegal base64 data at input byte 2"},
      {"A===", "illegal base64 data at input byte 1"},
      {"AQ==AQ==", "illegal base64 data at input byte 4"},
      {"AQI*", "illegal base64 data at input byte 3"},
      {"AQ-_", "illegal base64 data at input byte 2"},
      {"AQID ", "illegal base64 data at input byte 4"},
      {"AQID*AUG", "illegal base64 data at input byte 4"},
      {"AQIDBA*G", "illegal base64 data at input byte 6"},
      {"AQ==AQIDBAUG", "illegal base64 data at input byte 4"},
      {"AQIDBA==AQID", "illegal base64 data at input byte 8"},
      {"AQIDBAU", "illegal base64 data at input byte 7"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

// {2, 6} is absent from the unit table, so that record fails as unknown and not as invalid. A
// 4-byte record gives the two joined messages.
TEST(ComStatusTest, NamesUnitsAndRejectsOthers) {
  const std::uint8_t powerconverter[] = {1, 1, 0};
  const std::uint8_t hvac61[] = {2, 12, 1};
  const std::uint8_t bioreactor5[] = {4, 11, 1};
  EXPECT_EQ(*parseComStatusName(powerconverter), "Comstatus_Powerconverter");
  EXPECT_EQ(*parseComStatusName(hvac61), "Comstatus_HVAC61");
  EXPECT_EQ(*parseComStatusName(bioreactor5), "Comstatus_Bioreactor5");

  const std::uint8_t unknown[] = {2, 6, 1};
  auto err = parseComStatusName(unknown).error();
  EXPECT_TRUE(core::Is(err, ErrUnknownComStatus));
  EXPECT_FALSE(core::Is(err, ErrInvalidMeasurementData));
  EXPECT_EQ(err.Text(), "comstatus dataset value unknown: data=[2 6 1]");

  const std::uint8_t four[] = {1, 1, 1, 1};
  err = parseComStatusName(four).error();
  EXPECT_TRUE(core::Is(err, ErrInvalidMeasurementData));
  EXPECT_EQ(
      err.Text(),
      "invalid measurement data\ncomstatus data byte string unexpected length 4 != 3 bytes, cannot process");
}

}  // namespace
}  // namespace qlv::measurements
