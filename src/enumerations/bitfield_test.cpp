/*
 * Table tests for CalculateBitfield, plus direct checks of the slot helpers. Each Case becomes a
 * field "bits" with members m0, m1, … of one type. The lookup answers from a map of the case's
 * values. A case expects either a value or an exact error text. A separate test checks that a
 * failed lookup is wrapped but still matches its cause under core::Is.
 */
#include <gtest/gtest.h>

#include "enumerations/conversion.h"

namespace qlv::enumerations {
namespace {

// One shared error object, so core::Is can find this very error inside a wrapped one.
const core::Error ErrLookup = core::Error::New("lookup broke");

// A bitfield of `type` whose members m0, m1, ... (of `memberType`) take `values` in order.
struct Case {
  std::string_view name;
  std::string type;
  std::string memberType;
  std::vector<Value> values;
  Value want;              // when error is empty
  std::string_view error;  // exact text
};

// Every member name gets a mapping entry, so mapping.at finds each name that CalculateBitfield
// asks for.
core::Expected<Value> run(const Case& c) {
  Field bitfield{.Name = "bits", .Type = c.type};
  ValueMapping mapping;
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    bitfield.Fields.push_back(Field{.Name = "m" + std::to_string(i), .Type = c.memberType});
    mapping["m" + std::to_string(i)] = c.values[i];
  }
  // The lookup holds mapping by reference; this is sound because CalculateBitfield finishes before
  // run returns.
  return CalculateBitfield(bitfield, [&](const std::string& name) -> core::Expected<Value> {
    if (name == "fail") return core::Unexpected(ErrLookup);
    return mapping.at(name);
  });
}

TEST(CalculateBitfieldTest, PacksMembersMostSignificantFirst) {
  const Value t(true), fl(false);
  auto u8 = [](int v) { return Value(static_cast<std::uint8_t>(v)); };
  // Worked packing example: antivalents 1, 2, 3, 0 give 01 10 11 00 = 64 + 32 + 12 + 0 = 108.
  // Booleans true, false, true give 128 + 32 = 160. A uint8 in boolean slot 7 shifts by 14 and
  // falls off the byte. The texts "true", "0" and "T" parse as booleans, giving 160 again.
  const Case cases[] = {
      {"three booleans", "booleans", "boolean", {t, fl, t}, u8(160), ""},
      {"eight trues", "booleans", "boolean", std::vector<Value>(8, t), u8(255), ""},
      {"no members", "booleans", "boolean", {}, u8(0), ""},
      {"antivalent pairs", "antivalents", "antivalent", {u8(1), u8(2), u8(3), u8(0)}, u8(108), ""},
      {"antivalent uses low two bits", "antivalents", "antivalent", {u8(7)}, u8(0b11000000), ""},
      {"boolean in an antivalents slot", "antivalents", "antivalent", {t}, u8(8), ""},
      {"uint8 in the top boolean slot is dropped", "booleans", "boolean", {u8(1)}, u8(0), ""},
      {"uint8 in the last boolean slot",
       "booleans",
       "boolean",
       {fl, fl, fl, fl, fl, fl, fl, u8(1)},
       u8(1),
       ""},
      {"boolean texts", "booleans", "boolean", {Value("true"), Value("0"), Value("T")}, u8(160), ""},
      {"text 1 sets one bit in antivalents", "antivalents", "antivalent", {Value("1")}, u8(8), ""},
      {"text 2 fills the pair", "antivalents", "antivalent", {Value("2")}, u8(0b10000000), ""},
      {"signed number text", "antivalents", "antivalent", {Value("+3")}, u8(0b11000000), ""},
      {"absent member wins", "booleans", "boolean", {t, Value(), t}, Value(), ""},
      {"nine booleans",
       "booleans",
       "boolean",
       std::vector<Value>(9, t),
       {},
       "too many fields; booleans field with length 9 will not fit in uint8"},
      {"five antivalents",
       "antivalents",
       "antivalent",
       std::vector<Value>(5, u8(1)),
       {},
       "too many fields; antivalents field with length 5 will not fit in uint8"},
      {"wrong bitfield type",
       "boolean",
       "boolean",
       {t},
       {},
       "only booleans or antivalents can be compressed to a bitfield, not boolean"},
      {"antivalent inside booleans",
       "booleans",
       "antivalent",
       {t},
       {},
       "booleans can only contain boolean type fields, not antivalent type fields"},
      {"boolean inside antivalents",
       "antivalents",
       "boolean",
       {t},
       {},
       "antivalents can only contain antivalent type fields, not boolean type fields"},
      {"negative text", "antivalents", "antivalent", {Value("-1")}, {}, "value -1 is out of range for uint8"},
      {"too large text",
       "antivalents",
       "antivalent",
       {Value("256")},
       {},
       "value 256 is out of range for uint8"},
      {"not a number",
       "booleans",
       "boolean",
       {Value("yes")},
       {},
       "error parsing type for 'm0': strconv.ParseInt: parsing \"yes\": invalid syntax"},
      {"uint16 member",
       "booleans",
       "boolean",
       {Value(std::uint16_t{1})},
       {},
       "there currently exists no function to parse this type"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share one loop.
    SCOPED_TRACE(c.name);
    auto got = run(c);
    if (c.error.empty()) {
      // An ASSERT inside the loop ends the whole test, so later cases go unchecked after a
      // failure.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want) << ToString(*got);
    } else {
      // An error case must fail outright; its text is compared exactly, including the inner
      // ParseInt text from detail::numberError.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// A failing member lookup ends the bitfield and stays reachable as the cause.
TEST(CalculateBitfieldTest, LookupErrorIsWrapped) {
  Field bitfield{.Name = "bits", .Type = "booleans", .Fields = {Field{.Name = "fail", .Type = "boolean"}}};
  // This lookup fails for any name, so the single member's lookup fails at once.
  auto got = CalculateBitfield(
      bitfield, [](const std::string&) -> core::Expected<Value> { return core::Unexpected(ErrLookup); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "error retrieving value for fail: lookup broke");
  // The error stays reachable through core::Errorf's wrapping, not only as text.
  EXPECT_TRUE(core::Is(got.error(), ErrLookup));
}

TEST(BitfieldTest, SlotOperations) {
  EXPECT_EQ(Bitfield(Field{.Type = "antivalents"}).Length(), 4);
  EXPECT_EQ(Bitfield(Field{.Type = "booleans"}).Length(), 8);
  // Any unknown type name gets 8 slots.
  EXPECT_EQ(Bitfield(Field{.Type = "other"}).Length(), 8);
  std::uint8_t r = 0;
  // 0b111 keeps its low bits 11, shifted by 2 × 3 = 6, giving 0b11000000.
  Bitfield::set2BitValue(0b111, 3, r);
  EXPECT_EQ(r, 0b11000000);
  // A shift by 8 puts 0b10 at bit 9; the cast to uint8 drops it.
  Bitfield::set2BitValue(0b10, 4, r);  // lands above bit 7
  EXPECT_EQ(r, 0b11000000);
  Bitfield::setBitIfTrue(false, 0, r);
  EXPECT_EQ(r, 0b11000000);
  Bitfield::setBitIfTrue(true, 0, r);
  EXPECT_EQ(r, 0b11000001);
}

}  // namespace
}  // namespace qlv::enumerations
