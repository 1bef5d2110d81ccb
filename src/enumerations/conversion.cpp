/*
 * Converts a looked-up value to the native kind named by its field's AMQP type. VerifyType first
 * tries assertPrimitiveType, which accepts an absent value or one already holding that kind. When
 * that fails and the value is text, VerifyType hands it to parseStringWithAMQPType, which parses
 * numbers and booleans by type name. Decimal and some structured types pass through unchanged with
 * an error log; unknown type names fail.
 */
#include <algorithm>

#include "enumerations/conversion.h"
#include "enumerations/number_text.h"
#include "logging/logging.h"

namespace qlv::enumerations {

// HasPrimitiveType searches this list; its 24 entries match the array's declared size.
const std::array<std::string_view, 24> ampq10PrimitiveTypes = {
    "null",      "boolean", "ubyte",  "ushort", "uint",      "ulong",     "byte",       "short",
    "int",       "long",    "float",  "double", "decimal32", "decimal64", "decimal128", "char",
    "timestamp", "uuid",    "binary", "string", "symbol",    "list",      "map",        "array",
};

// This is an exact, case-sensitive match against the list.
bool Field::HasPrimitiveType() const noexcept {
  return std::find(ampq10PrimitiveTypes.begin(), ampq10PrimitiveTypes.end(), Type) !=
         ampq10PrimitiveTypes.end();
}

namespace {

core::Error unknownType(const Field& field) {
  return core::Error::New(fmt::format("field '{}' has an unknown AMQP type: {}", field.Name, field.Type));
}

// Which NumError occurred is dropped; every failure gives the same message, naming `kind`.
template <typename T>
core::Expected<Value> parseInteger(const std::string& text, std::string_view kind) {
  T out{};
  if (core::ParseInteger(text, 10, out) != core::NumError::kNone) {
    return core::Unexpected(core::Error::New(fmt::format("failed to parse string '{}' as {}", text, kind)));
  }
  return Value(out);
}

template <typename T>
core::Expected<Value> parseFloating(const std::string& text, std::string_view kind) {
  T out{};
  // detail::parseFloat only reports success or failure, so again no reason is given.
  if (!detail::parseFloat(text, out)) {
    return core::Unexpected(core::Error::New(fmt::format("failed to parse string '{}' as {}", text, kind)));
  }
  return Value(out);
}

// One check per native kind; assertPrimitiveType instantiates it for each of the sixteen kinds.
template <typename T>
core::Expected<Value> assertOrErr(const Field& field, const Value& valueToAssert) {
  // An absent value passes for every type name. The message names the native kind through TypeName
  // of a default T.
  if (valueToAssert.IsAbsent() || valueToAssert.Holds<T>()) return valueToAssert;
  return core::Unexpected(core::Error::New(
      fmt::format("failed to assert field '{}' with amqp type '{}' and value '{}' to native type '{}'",
                  field.Name, field.Type, valueToAssert, TypeName(Value(T{})))));
}

}  // namespace

core::Expected<Value> assertPrimitiveType(const Field& field, const Value& valueToCast) {
  const std::string& t = field.Type;
  // "null" yields an absent value whatever was passed in, so it never fails.
  if (t == "null") return Value();
  if (t == "boolean") return assertOrErr<bool>(field, valueToCast);
  if (t == "ubyte") return assertOrErr<std::uint8_t>(field, valueToCast);
  if (t == "ushort") return assertOrErr<std::uint16_t>(field, valueToCast);
  if (t == "uint") return assertOrErr<std::uint32_t>(field, valueToCast);
  if (t == "ulong") return assertOrErr<std::uint64_t>(field, valueToCast);
  if (t == "byte") return assertOrErr<std::int8_t>(field, valueToCast);
  if (t == "short") return assertOrErr<std::int16_t>(field, valueToCast);
  if (t == "int") return assertOrErr<std::int32_t>(field, valueToCast);
  if (t == "long") return assertOrErr<std::int64_t>(field, valueToCast);
  if (t == "float") return assertOrErr<float>(field, valueToCast);
  if (t == "double") return assertOrErr<double>(field, valueToCast);
  // Decimal values are not checked at all; each call logs an error and returns the input
  // unchanged.
  if (t == "decimal32" || t == "decimal64" || t == "decimal128") {
    logging::Error().Msgf(
        "AMQP type '{}' in field '{}' is currently unsupported, returning value {} without casting", t,
        field.Name, valueToCast);
    return valueToCast;
  }
  // "char" expects an int32 and "timestamp" a uint64, not a dedicated kind.
  if (t == "char") return assertOrErr<std::int32_t>(field, valueToCast);
  if (t == "timestamp") return assertOrErr<std::uint64_t>(field, valueToCast);
  if (t == "uuid") return assertOrErr<Uuid>(field, valueToCast);
  if (t == "binary") return assertOrErr<Binary>(field, valueToCast);
  if (t == "string" || t == "symbol") return assertOrErr<std::string>(field, valueToCast);
  // "list" and "array" both accept the same List kind.
  if (t == "list" || t == "array") return assertOrErr<List>(field, valueToCast);
  if (t == "map") return assertOrErr<Map>(field, valueToCast);
  return core::Unexpected(unknownType(field));
}

// From VerifyType this is reached only with text whose assertion failed. So "null", the decimals,
// "string" and "symbol" never arrive from there; called directly, they fall through to
// unknownType.
core::Expected<Value> parseStringWithAMQPType(const Field& field, const std::string& valueToCast) {
  const std::string& t = field.Type;
  // For example, type "int" with "42" gives int32 42, and "4x" fails with "failed to parse string
  // '4x' as int32".
  if (t == "byte") return parseInteger<std::int8_t>(valueToCast, "int8");
  if (t == "short") return parseInteger<std::int16_t>(valueToCast, "int16");
  if (t == "int") return parseInteger<std::int32_t>(valueToCast, "int32");
  if (t == "long") return parseInteger<std::int64_t>(valueToCast, "int64");
  if (t == "ubyte") return parseInteger<std::uint8_t>(valueToCast, "uint8");
  if (t == "ushort") return parseInteger<std::uint16_t>(valueToCast, "uint16");
  if (t == "uint") return parseInteger<std::uint32_t>(valueToCast, "uint32");
  if (t == "ulong") return parseInteger<std::uint64_t>(valueToCast, "uint64");
  if (t == "float") return parseFloating<float>(valueToCast, "float32");
  if (t == "double") return parseFloating<double>(valueToCast, "float64");
  if (t == "boolean") {
    if (auto b = core::ParseBool(valueToCast)) return Value(*b);
    return core::Unexpected(
        core::Error::New(fmt::format("failed to parse string '{}' as bool", valueToCast)));
  }
  // These names are not parsed; the text comes back unchanged as a string value after an error
  // log.
  if (t == "char" || t == "timestamp" || t == "uuid" || t == "binary" || t == "list" || t == "map" ||
      t == "array") {
    logging::Error().Msgf(
        "AMQP type '{}' in field '{}' was unexpected in an enumeration message. Returning {} without casting",
        t, field.Name, valueToCast);
    return Value(valueToCast);
  }
  return core::Unexpected(unknownType(field));
}

core::Expected<Value> VerifyType(const Field& field, const Value& value) {
  // For example, field "int" holding int32 5 passes here unchanged, while Value("5") fails the
  // assertion and is parsed below.
  core::Expected<Value> asserted = assertPrimitiveType(field, value);
  if (asserted) return asserted;
  // The assertion error is logged at debug level only, because the parse below may still succeed.
  logging::Debug()
      .Err(asserted.error())
      .Msgf("failed to assert type for field {}. attempting to parse instead.", field);
  if (const std::string* text = value.If<std::string>()) return parseStringWithAMQPType(field, *text);
  // A failed assertion on non-text, such as a uint8 for an "int" field, ends here with the
  // no-parse error.
  return core::Unexpected(detail::noParseFunction());
}

}  // namespace qlv::enumerations
