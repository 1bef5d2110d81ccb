/*
 * Checks each Value kind three ways: its %T name from TypeName, its %v text through the fmt
 * formatter, and its AMQP type as Proton decodes it back through Describe. Further tests cover
 * nested containers and map key order, Go-style float text, and construction that keeps the exact
 * alternative without widening.
 */
#include "enumerations/value.h"

#include <gtest/gtest.h>
#include <proton/value.hpp>

#include <cmath>
#include <limits>

#include "enumerations/proton_text_test_util.h"

namespace qlv::enumerations {
namespace {

using testing::Describe;

// One table row: a value and the three texts it must produce.
struct KindCase {
  Value value;
  std::string_view typeName;  // %T
  std::string_view text;      // %v
  std::string_view wire;      // AMQP type and value as decoded
};

// Byte i is i*17, so the 16 bytes run 0x00, 0x11, ... 0xff and the UUID text is easy to check by
// eye.
Uuid sampleUuid() {
  Uuid u;
  for (std::size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<std::uint8_t>(i * 17);
  return u;
}

// Every kind has its Go-like type name, its %v text and exactly its AMQP type on the wire.
TEST(ValueTest, EachKindPrintsAndEncodesAsItsOwnType) {
  // Integers sit at the limits of their types, so any widening, narrowing or sign change would
  // show in the text or the wire type.
  const KindCase cases[] = {
      {Value(), "<nil>", "<nil>", "null(null)"},
      {Value(true), "bool", "true", "boolean(true)"},
      {Value(false), "bool", "false", "boolean(false)"},
      {Value(std::uint8_t{255}), "uint8", "255", "ubyte(255)"},
      {Value(std::uint16_t{65535}), "uint16", "65535", "ushort(65535)"},
      {Value(std::uint32_t{4000000000u}), "uint32", "4000000000", "uint(4000000000)"},
      {Value(std::uint64_t{18446744073709551615ull}), "uint64", "18446744073709551615",
       "ulong(18446744073709551615)"},
      {Value(std::int8_t{-128}), "int8", "-128", "byte(-128)"},
      {Value(std::int16_t{-1}), "int16", "-1", "short(-1)"},
      {Value(std::int32_t{-2147483647 - 1}), "int32", "-2147483648", "int(-2147483648)"},
      {Value(std::int64_t{-9223372036854775807LL - 1}), "int64", "-9223372036854775808",
       "long(-9223372036854775808)"},
      {Value(1.5f), "float32", "1.5", "float(1.5)"},
      {Value(0.1), "float64", "0.1", "double(0.1)"},
      {Value(std::string("abc")), "string", "abc", "string(abc)"},
      {Value(Binary{{1, 2, 255}}), "[]uint8", "[1 2 255]", "binary(b\"\\x01\\x02\\xff\")"},
      {Value(sampleUuid()), "amqp.UUID", "00112233-4455-6677-8899-aabbccddeeff",
       "uuid(00112233-4455-6677-8899-aabbccddeeff)"},
  };
  for (const auto& c : cases) {
    // Labels each failure with the expected text so the failing row can be found.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TypeName(c.value), c.typeName);
    EXPECT_EQ(fmt::format("{}", c.value), c.text);
    // ToProton then Describe reads back the real AMQP type, e.g. a uint16 must arrive as ushort,
    // not int.
    EXPECT_EQ(Describe(ToProton(c.value)), c.wire);
  }
}

// Containers nest, keep absent elements as AMQP null and print maps in key order.
TEST(ValueTest, ListsAndMapsNest) {
  // b is inserted before a, yet both texts below list a first, since maps print in key order.
  Map inner;
  inner.emplace(Value("b"), Value(std::uint16_t{2}));
  inner.emplace(Value("a"), Value(true));
  // The absent element must become AMQP null and the empty list list[], not be dropped.
  const Value list(List{Value(std::uint8_t{3}), Value(), Value(std::move(inner)), Value(List{})});

  EXPECT_EQ(TypeName(list), "[]interface {}");
  EXPECT_EQ(fmt::format("{}", list), "[3 <nil> map[a:true b:2] []]");
  EXPECT_EQ(Describe(ToProton(list)),
            "list[ubyte(3) null(null) map[string(a):boolean(true) string(b):ushort(2)] list[]]");
  EXPECT_EQ(TypeName(Value(Map{})), "map[interface {}]interface {}");
  // The "(%T)%v" form of a log line.
  const Value u16(std::uint16_t{7});
  EXPECT_EQ(fmt::format("({}){}", TypeName(u16), u16), "(uint16)7");
  // Names are inserted b first and come out a first; the empty mapping still prints its brackets.
  const ValueMapping mapping{{"b", Value(std::int16_t{-1})}, {"a", Value(true)}};
  EXPECT_EQ(FormatValueMapping(mapping), "map[a:true b:-1]");
  EXPECT_EQ(FormatValueMapping({}), "map[]");
}

// Floats print like Go's %v: shortest round trip, exponent form below 1e-4 and from 1e+06 on.
TEST(ValueTest, FloatsPrintLikeGo) {
  // Edges of the exponent rule: 123456 (exponent 5) stays fixed and 1e6 turns scientific; 0.0001
  // (exponent -4) stays fixed and 0.00001 does not. 0.1f prints as 0.1 because the float's own
  // shortest digits are used, not those of the widened double.
  const std::pair<Value, std::string_view> cases[] = {
      {Value(1000.0f), "1000"},
      {Value(123456.0), "123456"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(-2.5e-7f), "-2.5e-07"},
      {Value(0.1f), "0.1"},
      {Value(0.0), "0"},
      {Value(1e21), "1e+21"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<float>::infinity()), "-Inf"},
      {Value(std::nan("")), "NaN"},
  };
  // ToString and the fmt formatter share AppendValue, so this checks the same text that log
  // formatting produces.
  for (const auto& [value, text] : cases) EXPECT_EQ(ToString(value), text);
}

// Only exact kinds convert: a literal is int32, text literals become strings, never booleans.
TEST(ValueTest, ConstructionKeepsTheExactKind) {
  // A plain 7 must become int32 rather than a wider or unsigned kind, and a text literal must
  // become a string.
  EXPECT_EQ(Value(7).kind(), Kind::kInt32);
  EXPECT_EQ(Value("x").kind(), Kind::kString);
  EXPECT_EQ(Value(std::string_view("x")).kind(), Kind::kString);
  EXPECT_EQ(Value(std::uint16_t{7}).kind(), Kind::kUint16);
  // Equal numbers of different kinds compare unequal, because the variant compares the alternative
  // index first.
  EXPECT_NE(Value(std::uint16_t{7}), Value(std::uint32_t{7}));
  EXPECT_TRUE(Value().IsAbsent());
  // If<T> gives a pointer only for the exact held alternative; an int16 asked for as uint16 gives
  // nullptr.
  ASSERT_NE(Value(std::int16_t{-3}).If<std::int16_t>(), nullptr);
  EXPECT_EQ(Value(std::int16_t{-3}).If<std::uint16_t>(), nullptr);
}

}  // namespace
}  // namespace qlv::enumerations
