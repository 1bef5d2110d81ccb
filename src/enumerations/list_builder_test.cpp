#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "enumerations/conversion.h"
#include "enumerations/list_plan.h"

namespace qlv::enumerations {
namespace {

const core::Error ErrLookup = core::Error::New("lookup broke");

// A lookup over a value mapping that fails for the names in `failing`.
struct Lookup {
  ValueMapping values{};
  std::set<std::string> failing{};
  mutable std::vector<std::string> asked{};

  core::Expected<Value> operator()(const std::string& name) const {
    asked.push_back(name);
    if (failing.contains(name)) return core::Unexpected(ErrLookup);
    auto it = values.find(name);
    return it == values.end() ? Value() : it->second;
  }
};

Field f(std::string name, std::string type, std::vector<Field> members = {}) {
  return Field{.Name = std::move(name), .Type = std::move(type), .Fields = std::move(members)};
}

EnumerationV1 enumeration(std::vector<Field> fields) {
  EnumerationV1 e;
  e.Fields = std::move(fields);
  return e;
}

// One element per top-level field in order: primitive, enum and bitfield fields, absent where the value is
// missing; no error when every field succeeded.
TEST(MakeEnumerationListTest, BuildsOneElementPerField) {
  Lookup lookup{.values = {{"speed", Value(std::uint16_t{80})},
                           {"mode", Value(std::uint8_t{3})},
                           {"modeText", Value("7")},
                           {"a", Value(true)},
                           {"b", Value(false)},
                           {"c", Value(true)},
                           {"flag", Value(true)}}};
  const auto def =
      enumeration({f("speed", "ushort"), f("missing", "uint"), f("mode", "enum"), f("modeText", "enum"),
                   f("bits", "booleans", {f("a", "boolean"), f("b", "boolean"), f("c", "boolean")}),
                   f("flag", "boolean")});
  auto [values, err] = MakeEnumerationList(def, lookup);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(values, (List{Value(std::uint16_t{80}), Value(), Value(std::uint8_t{3}), Value(std::uint8_t{7}),
                          Value(std::uint8_t{160}), Value(true)}));
  EXPECT_EQ(CountEnumeratedValues(values), 5u);
  // The bitfield's own name is never looked up, only its members.
  EXPECT_EQ(lookup.asked,
            (std::vector<std::string>{"speed", "missing", "mode", "modeText", "a", "b", "c", "flag"}));
}

TEST(MakeEnumerationListTest, EmptyEnumeration) {
  auto [values, err] = MakeEnumerationList(enumeration({}), Lookup{});
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(err);
  EXPECT_EQ(CountEnumeratedValues(values), 0u);
}

// Failing fields become absent, never stop the others, and their errors are joined in field order with
// the builder's wrapper around the field step's wrapper around the innermost text.
TEST(MakeEnumerationListTest, FailuresAreJoinedInFieldOrder) {
  Lookup lookup{.values = {{"ok", Value(std::uint16_t{1})},
                           {"wide", Value(std::uint16_t{9})},
                           {"big", Value("300")},
                           {"x", Value(std::uint16_t{1})},
                           {"last", Value(std::int16_t{-2})}},
                .failing = {"broken"}};
  const auto def = enumeration(
      {f("ok", "ushort"), f("broken", "ushort"), f("odd", "quaternion"), f("wide", "enum"), f("big", "enum"),
       f("bits", "antivalents", {f("x", "antivalent")}), f("anti", "antivalent"), f("last", "short")});
  auto [values, err] = MakeEnumerationList(def, lookup);
  EXPECT_EQ(values, (List{Value(std::uint16_t{1}), Value(), Value(), Value(), Value(), Value(), Value(),
                          Value(std::int16_t{-2})}));
  EXPECT_EQ(CountEnumeratedValues(values), 2u);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text(),
      "error handling primitive type: error retrieving measurement 'broken': lookup broke\n"
      "unsupported field type quaternion\n"
      "error handling enum type: there currently exists no function to parse this type\n"
      "error handling enum type: error parsing type for 'big': strconv.ParseUint: parsing \"300\": value out "
      "of range\n"
      "error during value conversion of antivalents field: there currently exists no function to parse this "
      "type\n"
      "unsupported field type antivalent");
  // The three wrappers keep the text only, not the inner error.
  EXPECT_FALSE(core::Is(err, ErrLookup));
  EXPECT_EQ(err.Causes().size(), 6u);
  // Fields of an unknown type are not looked up.
  EXPECT_THAT(lookup.asked, ::testing::Not(::testing::Contains("odd")));
  EXPECT_THAT(lookup.asked, ::testing::Not(::testing::Contains("anti")));
}

// handlePrimitiveType / handleEnum on their own keep the lookup error as a cause.
TEST(FieldHandlersTest, KeepTheLookupErrorAsCause) {
  Lookup lookup{.values = {{"t", Value("abc")}}, .failing = {"bad"}};
  auto p = handlePrimitiveType(f("bad", "ushort"), lookup);
  ASSERT_FALSE(p);
  EXPECT_TRUE(core::Is(p.error(), ErrLookup));
  auto e = handleEnum(f("bad", "enum"), lookup);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "error retrieving measurement 'bad': lookup broke");
  EXPECT_TRUE(core::Is(e.error(), ErrLookup));

  auto parse = handlePrimitiveType(f("t", "int"), lookup);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Text(), "error parsing type for 't': failed to parse string 'abc' as int32");
}

// Enum values: uint8 as it is (whatever the enum list says), decimal text 0..255 only.
TEST(FieldHandlersTest, EnumValues) {
  struct Case {
    Value in;
    Value want;
    bool ok;
  };
  const Case cases[] = {
      {Value(std::uint8_t{3}), Value(std::uint8_t{3}), true},
      {Value("7"), Value(std::uint8_t{7}), true},
      {Value("255"), Value(std::uint8_t{255}), true},
      {Value(), Value(), true},
      {Value("256"), {}, false},
      {Value("+7"), {}, false},
      {Value("-1"), {}, false},
      {Value(" 7"), {}, false},
      {Value("0x7"), {}, false},
      {Value(std::uint16_t{7}), {}, false},
      {Value(true), {}, false},
  };
  Field enumField = f("e", "enum");
  enumField.Enum = {{"zero", 0}, {"one", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ToString(c.in));
    auto got = handleEnum(enumField, [&](const std::string&) { return c.in; });
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace qlv::enumerations

namespace qlv::enumerations {
namespace {

// The list built by index from slots equals the list built by name, element for element and error text for
// error text, for every kind of field, value and failure the builder knows.
TEST(EnumerationPlanTest, BuildsWhatTheNameLookupBuilds) {
  const ValueMapping mapping{
      {"u16", Value(std::uint16_t{80})},
      {"i16", Value(std::int16_t{-3})},
      {"u32", Value(std::uint32_t{9})},
      {"t", Value(true)},
      {"f", Value(false)},
      {"txt", Value("17")},
      {"bad", Value("x")},
      {"u8", Value(std::uint8_t{2})},
      {"big", Value("300")},
      {"neg", Value("-1")},
      {"two", Value("2")},
  };
  auto def = std::make_shared<EnumerationV1>(enumeration({
      f("u16", "ushort"),
      f("u16", "uint"),
      f("i16", "short"),
      f("u32", "uint"),
      f("txt", "int"),
      f("bad", "int"),
      f("t", "boolean"),
      f("txt", "string"),
      f("u16", "null"),
      f("u16", "decimal64"),
      f("txt", "char"),
      f("u16", "nosuch"),
      f("txt", "nosuch"),
      f("gone", "ushort"),
      f("u8", "enum"),
      f("txt", "enum"),
      f("big", "enum"),
      f("u16", "enum"),
      f("gone", "enum"),
      f("x", "antivalent"),
      f("x", "weird"),
      f("", "boolean"),
      f("b1", "booleans", {f("t", "boolean"), f("f", "boolean"), f("t", "boolean")}),
      f("b2", "booleans", {f("t", "boolean"), f("gone", "boolean")}),
      f("b3", "booleans", {f("t", "boolean"), f("u8", "antivalent")}),
      f("b4", "antivalents", {f("u8", "antivalent"), f("two", "antivalent"), f("t", "antivalent")}),
      f("b5", "antivalents", {f("neg", "antivalent")}),
      f("b6", "antivalents", {f("bad", "antivalent")}),
      f("b7", "booleans", {f("u16", "boolean")}),
      f("b8", "antivalents",
        {f("u8", "antivalent"), f("u8", "antivalent"), f("u8", "antivalent"), f("u8", "antivalent"),
         f("u8", "antivalent")}),
      f("b9", "booleans", {f("gone", "boolean"), f("u8", "antivalent")}),
      f("b10", "booleans", {}),
  }));

  SlotTable table;
  for (const auto& [name, value] : mapping) table.Add(name);
  SlotValues values(table.size());
  values.Begin();
  for (const auto& [name, value] : mapping) values.Set(table.Find(name), value);
  const EnumerationPlan plan(def, [&table](std::string_view name) { return table.Find(name); });

  Lookup lookup{.values = mapping};
  const auto want = MakeEnumerationList(*def, lookup);
  const auto got = plan.Build(values);
  EXPECT_EQ(got.values, want.values);
  EXPECT_EQ(got.err.Text(), want.err.Text());
  EXPECT_FALSE(want.err.Text().empty());

  // A new dispatch forgets every value: only the member-less bitfield (always 0) is left.
  values.Begin();
  const auto empty = plan.Build(values);
  EXPECT_EQ(CountEnumeratedValues(empty.values), 1u);
}

}  // namespace
}  // namespace qlv::enumerations
