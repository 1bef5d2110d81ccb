/*
 * Table-driven tests for VerifyType and for Field::HasPrimitiveType. VerifyType checks or converts
 * one Value against a field's declared AMQP type name. Each Case pairs a type name and an input
 * with either the expected converted Value or the exact error text; the expected Value is compared
 * by kind as well as by equality. Further tests pin the rounding of float text, the handling of
 * absent values for every primitive name, the debug and error lines VerifyType logs, and the
 * proton encoding the aliased type names produce. The log tests rely on logging::ScopedCapture
 * collecting every line written while it lives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "enumerations/conversion.h"
#include "enumerations/proton_text_test_util.h"
#include "logging/logging.h"

namespace qlv::enumerations {
namespace {

// Every field built here is named "f", which is the name the unknown-type error text in the table
// expects.
Field field(std::string type) { return Field{.Name = "f", .Type = std::move(type)}; }

struct Case {
  std::string_view type;
  Value in;
  Value want;              // when error is empty
  std::string_view error;  // exact error text, empty for success
};

// Exact kinds pass, text is parsed by the strict number and boolean rules, everything else is refused.
TEST(VerifyTypeTest, ConvertsByTheDeclaredType) {
  // This is the shared refusal for a value whose kind differs from the declared type and is not
  // text. For example, a uint16 given for "uint" is not widened to uint32.
  const std::string kNoFn = "there currently exists no function to parse this type";
  // The rows are grouped by what they exercise: exact kinds, integer text at each width's limits
  // and syntax (sign, hex, spaces, underscores, empty), float overflow versus underflow to zero,
  // boolean spellings, aliased and container types, "null", and unknown or miscased names.
  const Case cases[] = {
      {"ushort", Value(std::uint16_t{7}), Value(std::uint16_t{7}), ""},
      {"uint", Value(std::uint16_t{7}), {}, kNoFn},
      {"int", Value(true), {}, kNoFn},
      {"short", Value(std::int16_t{-5}), Value(std::int16_t{-5}), ""},
      {"boolean", Value(true), Value(true), ""},
      {"ubyte", Value("255"), Value(std::uint8_t{255}), ""},
      {"ubyte", Value("256"), {}, "failed to parse string '256' as uint8"},
      {"ubyte", Value("+1"), {}, "failed to parse string '+1' as uint8"},
      {"ushort", Value("65535"), Value(std::uint16_t{65535}), ""},
      {"uint", Value("4294967296"), {}, "failed to parse string '4294967296' as uint32"},
      {"ulong", Value("18446744073709551615"), Value(std::uint64_t{18446744073709551615ull}), ""},
      {"ulong", Value("-1"), {}, "failed to parse string '-1' as uint64"},
      {"byte", Value("-128"), Value(std::int8_t{-128}), ""},
      {"byte", Value("128"), {}, "failed to parse string '128' as int8"},
      {"short", Value("-32769"), {}, "failed to parse string '-32769' as int16"},
      {"int", Value("+5"), Value(std::int32_t{5}), ""},
      {"int", Value("0x10"), {}, "failed to parse string '0x10' as int32"},
      {"int", Value(" 5"), {}, "failed to parse string ' 5' as int32"},
      {"int", Value("1_000"), {}, "failed to parse string '1_000' as int32"},
      {"int", Value("+-5"), {}, "failed to parse string '+-5' as int32"},
      {"int", Value(""), {}, "failed to parse string '' as int32"},
      {"long", Value("-9223372036854775808"), Value(std::int64_t{-9223372036854775807LL - 1}), ""},
      {"long", Value("9223372036854775808"), {}, "failed to parse string '9223372036854775808' as int64"},
      {"float", Value("1e3"), Value(1000.0f), ""},
      {"float", Value("0.1"), Value(0.1f), ""},
      {"float", Value("+Inf"), Value(std::numeric_limits<float>::infinity()), ""},
      {"float", Value("-infinity"), Value(-std::numeric_limits<float>::infinity()), ""},
      {"float", Value("1e39"), {}, "failed to parse string '1e39' as float32"},
      {"float", Value("1e-50"), Value(0.0f), ""},
      {"float", Value("abc"), {}, "failed to parse string 'abc' as float32"},
      {"double", Value("-2.5E-3"), Value(-2.5e-3), ""},
      {"double", Value(".5"), Value(0.5), ""},
      {"double", Value("1e309"), {}, "failed to parse string '1e309' as float64"},
      {"double", Value("1e-400"), Value(0.0), ""},
      {"double", Value("1.5x"), {}, "failed to parse string '1.5x' as float64"},
      {"boolean", Value("T"), Value(true), ""},
      {"boolean", Value("False"), Value(false), ""},
      {"boolean", Value("yes"), {}, "failed to parse string 'yes' as bool"},
      {"timestamp", Value(std::uint64_t{1700000000000}), Value(std::uint64_t{1700000000000}), ""},
      {"char", Value(std::int32_t{65}), Value(std::int32_t{65}), ""},
      {"symbol", Value("sym"), Value("sym"), ""},
      {"string", Value("text"), Value("text"), ""},
      {"string", Value(std::uint16_t{1}), {}, kNoFn},
      {"array", Value(List{Value(true)}), Value(List{Value(true)}), ""},
      {"binary", Value(Binary{{1}}), Value(Binary{{1}}), ""},
      {"null", Value(std::uint32_t{9}), Value(), ""},
      {"null", Value("x"), Value(), ""},
      {"Ushort", Value("1"), {}, "field 'f' has an unknown AMQP type: Ushort"},
      {"quaternion", Value(std::uint16_t{1}), {}, kNoFn},
  };
  for (const auto& c : cases) {
    // The trace names the declared type, the input's kind and its value, so a failing row can be
    // picked out among dozens.
    SCOPED_TRACE(fmt::format("{} <- ({}){}", c.type, TypeName(c.in), c.in));
    auto got = VerifyType(field(std::string(c.type)), c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // Kind is checked on its own, so the row also fails when the converted width differs from
      // want's.
      EXPECT_EQ(got->kind(), c.want.kind());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // Failure rows compare the whole error text, so any change of wording in VerifyType must be
      // mirrored in the table.
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// "float" text is rounded straight to single precision; NaN survives as NaN.
TEST(VerifyTypeTest, FloatTextRoundsToSinglePrecision) {
  // 3.4028235e38 is the decimal text of the largest finite float. Parsing it straight to single
  // precision must give exactly that maximum rather than overflow.
  auto got = VerifyType(field("float"), Value("3.4028235e38"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->If<float>(), std::numeric_limits<float>::max());
  // NaN never equals itself, so the result is checked with std::isnan instead of EXPECT_EQ.
  auto nan = VerifyType(field("double"), Value("NaN"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->If<double>()));
}

// An absent value stays absent for every type name; decimals log one error line each.
TEST(VerifyTypeTest, AbsentStaysAbsent) {
  logging::ScopedCapture cap;
  // An absent input must succeed and stay absent for each of the 24 names, with no per-type
  // exception.
  for (std::string_view type : ampq10PrimitiveTypes) {
    auto got = VerifyType(field(std::string(type)), Value());
    ASSERT_TRUE(got) << type;
    EXPECT_TRUE(got->IsAbsent()) << type;
  }
  // Any additional line written for an absent value, for example a debug line, would change this
  // count and fail the test.
  EXPECT_EQ(cap.Lines().size(), 3u);
}

// The three log lines: debug on a failed assertion (with the record and the assertion error), error for
// decimal types and for text kept unparsed.
TEST(VerifyTypeTest, LogLines) {
  logging::ScopedCapture cap;
  // The description "d" and the empty member, enum and metadata lists appear in the debug line in
  // the Field formatter's layout.
  Field f{.Name = "temp", .Type = "uint", .Description = "d"};
  // A uint16 given for "uint" fails the type assertion and then the parse fallback, because only
  // text is parsed.
  ASSERT_FALSE(VerifyType(f, Value(std::uint16_t{7})));
  auto debug =
      cap.Find("failed to assert type for field {temp uint d [] [] map[]}. attempting to parse instead.");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, logging::Level::kDebug);
  // Only the start of the assertion error is checked, leaving the rest of its wording free.
  EXPECT_TRUE(debug[0].Get("error").starts_with(
      "failed to assert field 'temp' with amqp type 'uint' and value '7' to"))
      << debug[0].Get("error");

  // A decimal type is not converted: the value comes back unchanged and an error line is logged
  // instead of failing.
  auto dec = VerifyType(Field{.Name = "d", .Type = "decimal64"}, Value(std::uint16_t{3}));
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, Value(std::uint16_t{3}));
  EXPECT_TRUE(cap.Has(
      logging::Level::kError,
      "AMQP type 'decimal64' in field 'd' is currently unsupported, returning value 3 without casting"));

  // Text given for "char" is not parsed into a code point. It is returned as text with an error
  // line, whereas an int32 passes quietly, as the table shows.
  auto ch = VerifyType(Field{.Name = "c", .Type = "char"}, Value("A"));
  ASSERT_TRUE(ch);
  EXPECT_EQ(*ch, Value("A"));
  EXPECT_TRUE(cap.Has(
      logging::Level::kError,
      "AMQP type 'char' in field 'c' was unexpected in an enumeration message. Returning A without casting"));
}

// The AMQP type on the wire for the aliasing names: char as int, timestamp as ulong, symbol as string.
TEST(VerifyTypeTest, AliasedTypesEncodeAsTheirNativeKind) {
  // Each aliasing name must keep the value's own kind, so that ToProton encodes it as the native
  // AMQP type listed below.
  const std::pair<std::string_view, Value> cases[] = {
      {"char", Value(std::int32_t{65})}, {"timestamp", Value(std::uint64_t{5})}, {"symbol", Value("s")}};
  std::vector<std::string> wire;
  for (const auto& [type, value] : cases) {
    auto got = VerifyType(field(std::string(type)), value);
    ASSERT_TRUE(got);
    // The encoded proton value is rendered as text such as int(65), which names both the wire type
    // and the value.
    wire.push_back(testing::Describe(ToProton(*got)));
  }
  EXPECT_EQ(wire, (std::vector<std::string>{"int(65)", "ulong(5)", "string(s)"}));
}

TEST(FieldTest, HasPrimitiveTypeIsExact) {
  // The list must hold exactly 24 names, so adding or removing one breaks this test.
  EXPECT_EQ(ampq10PrimitiveTypes.size(), 24u);
  EXPECT_TRUE(field("array").HasPrimitiveType());
  EXPECT_TRUE(field("decimal128").HasPrimitiveType());
  // Matching is exact and case-sensitive. "Boolean", "booleans" and "enum" all fail the check, and
  // so does the empty name.
  EXPECT_FALSE(field("Boolean").HasPrimitiveType());
  EXPECT_FALSE(field("enum").HasPrimitiveType());
  EXPECT_FALSE(field("booleans").HasPrimitiveType());
  EXPECT_FALSE(field("").HasPrimitiveType());
}

}  // namespace
}  // namespace qlv::enumerations
