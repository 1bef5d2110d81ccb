/*
 * Table tests for ParseInt's base-0 forms and error texts, ParseBool's fixed word list,
 * ParseInteger's per-type range and sign rules, and FormatList's bracketed output.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qlv::core {
namespace {

TEST(ParseIntTest, Forms) {
  struct Case {
    const char* text;
    long long want;
  };
  // "017" is octal 15 because of the leading '0'. The last two cases are the ends of the signed
  // 64-bit range; the minimum is written as -max-1 because its magnitude does not fit as a
  // positive literal.
  for (const Case& tc : std::vector<Case>{{"0", 0},
                                          {"42", 42},
                                          {"-42", -42},
                                          {"+7", 7},
                                          {"0x1F", 31},
                                          {"0XfF", 255},
                                          {"0o17", 15},
                                          {"017", 15},
                                          {"0b101", 5},
                                          {"9223372036854775807", 9223372036854775807LL},
                                          {"-9223372036854775808", -9223372036854775807LL - 1}}) {
    auto v = ParseInt(tc.text);
    ASSERT_TRUE(v) << tc.text;
    EXPECT_EQ(*v, tc.want) << tc.text;
  }
  // "08" fails because the leading zero makes it octal, "0x" has no digits after its prefix, and
  // "1e3", "12a" and "1_000" hold characters that are not base-10 digits.
  for (const char* bad : {"", "-", "0x", "08", "0b2", "1e3", "12a", " 1", "1_000"}) {
    EXPECT_FALSE(ParseInt(bad)) << bad;
  }
  // One past the maximum passes parseMagnitude, but it exceeds the signed limit, so ParseInteger
  // returns kRange and ParseInt wraps it in the "parsing" text.
  EXPECT_EQ(ParseInt("9223372036854775808").error().Text(),
            "parsing \"9223372036854775808\": value out of range");
  // Hex 1 followed by sixteen zeros is 2^64, beyond even the unsigned magnitude, so parseMagnitude
  // itself reports the range error.
  EXPECT_EQ(ParseInt("0x10000000000000000").error().Text(),
            "parsing \"0x10000000000000000\": value out of range");
}

TEST(ParseBoolTest, Forms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Only the listed spellings count: a mixed case such as "tRUE", other words and the empty string
  // give nothing.
  for (const char* bad : {"yes", "tRUE", "2", "", "on"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

// Base 10 reads digits only; each type takes its own range; unsigned types take no sign at all.
TEST(ParseIntegerTest, TypedDecimal) {
  std::int8_t i8 = 0;
  // "-128" fits because a negative value's limit is the magnitude of the minimum, which is 128 for
  // int8.
  EXPECT_EQ(ParseInteger("-128", 10, i8), NumError::kNone);
  EXPECT_EQ(i8, -128);
  EXPECT_EQ(ParseInteger("+127", 10, i8), NumError::kNone);
  EXPECT_EQ(i8, 127);
  EXPECT_EQ(ParseInteger("128", 10, i8), NumError::kRange);
  EXPECT_EQ(ParseInteger("-129", 10, i8), NumError::kRange);
  // After two kRange results, i8 still holds the 127 from the last successful read.
  EXPECT_EQ(i8, 127) << "a failed read leaves the target alone";
  std::uint16_t u16 = 0;
  EXPECT_EQ(ParseInteger("65535", 10, u16), NumError::kNone);
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(ParseInteger("65536", 10, u16), NumError::kRange);
  std::uint64_t u64 = 0;
  EXPECT_EQ(ParseInteger("18446744073709551615", 10, u64), NumError::kNone);
  EXPECT_EQ(u64, 18446744073709551615ULL);
  EXPECT_EQ(ParseInteger("18446744073709551616", 10, u64), NumError::kRange);
  // The digits overflow before the 'x' is reached, yet the result is kSyntax, because checking
  // characters goes on after overflow is noted.
  EXPECT_EQ(ParseInteger("99999999999999999999x", 10, u64), NumError::kSyntax);
  std::int32_t i32 = 0;
  // A lone '+' or '-' leaves no digits, "+-1" leaves a '-' that is no digit, and base 10 takes no
  // "0x" prefix and no blanks.
  for (const char* bad : {"", "+", "-", "+-1", "--1", "0x10", "1.0", " 1", "1 "}) {
    EXPECT_EQ(ParseInteger(bad, 10, i32), NumError::kSyntax) << bad;
  }
  // Even "-0" is rejected, because an unsigned type refuses a sign before any digit is read.
  for (const char* bad : {"+1", "-1", "-0"}) EXPECT_EQ(ParseInteger(bad, 10, u64), NumError::kSyntax) << bad;
  // Base 10 reads "010" as ten, while base 0 treats the leading zero as octal and gives eight.
  EXPECT_EQ(ParseInteger("010", 10, i32), NumError::kNone);
  EXPECT_EQ(i32, 10);
  EXPECT_EQ(ParseInteger("010", 0, i32), NumError::kNone);
  EXPECT_EQ(i32, 8);
}

TEST(FormatListTest, SpacesInBrackets) {
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a.yml", "b c"}), "[a.yml b c]");
  // uint8_t items print as numbers, not as characters.
  EXPECT_EQ(FormatList(std::vector<std::uint8_t>{0, 7, 255}), "[0 7 255]");
}

}  // namespace
}  // namespace qlv::core
