/*
 * Packs a group of boolean or antivalent member fields into one unsigned byte. CalculateBitfield
 * checks the group's type and member count first. processFields then looks up each member in
 * order, checks its type and ORs its bits in from the top. Booleans take one bit each, starting at
 * bit 7; antivalents take two bits each, starting at bits 7-6. An absent member makes the whole
 * result absent; a bad member type, a lookup failure or unparsable text ends with an error.
 */
#include "enumerations/conversion.h"
#include "enumerations/number_text.h"

namespace qlv::enumerations {

// Any type name other than "antivalents" gets 8 slots, so a wrong type still has a length;
// validateFieldType refuses it separately.
int getFieldLength(const Field& field) noexcept { return field.Type == "antivalents" ? 4 : 8; }

Bitfield::Bitfield(const enumerations::Field& field) noexcept
    : field_(&field), length_(getFieldLength(field)) {}

core::Error Bitfield::Validate() const {
  // The type is checked before the count, so a wrong type is reported even when there are also too
  // many members.
  if (core::Error err = validateFieldType()) return err;
  return validateFieldCount();
}

core::Error Bitfield::validateFieldType() const {
  if (field_->Type == "booleans" || field_->Type == "antivalents") return {};
  return core::Error::New(
      fmt::format("only booleans or antivalents can be compressed to a bitfield, not {}", field_->Type));
}

core::Error Bitfield::validateFieldCount() const {
  // A group with no members passes and packs to 0.
  if (field_->Fields.size() <= static_cast<std::size_t>(length_)) return {};
  // The number printed as the length is the member count, not the slot limit.
  return core::Error::New(fmt::format("too many fields; {} field with length {} will not fit in uint8",
                                      field_->Type, field_->Fields.size()));
}

core::Error Bitfield::validateSubfieldType(const enumerations::Field& subfield) const {
  if (field_->Type == "booleans" && subfield.Type != "boolean") {
    return core::Error::New(
        fmt::format("booleans can only contain boolean type fields, not {} type fields", subfield.Type));
  }
  if (field_->Type == "antivalents" && subfield.Type != "antivalent") {
    return core::Error::New(fmt::format(
        "antivalents can only contain antivalent type fields, not {} type fields", subfield.Type));
  }
  return {};
}

core::Expected<Value> Bitfield::processFields(ValueLookup retrieveValue) const {
  std::uint8_t result = 0;
  for (std::size_t i = 0; i < field_->Fields.size(); ++i) {
    const enumerations::Field& subfield = field_->Fields[i];
    // The member's type is checked before its lookup, so a mismatched member fails without calling
    // retrieveValue.
    if (core::Error err = validateSubfieldType(subfield)) return core::Unexpected(err);
    core::Expected<Value> value = retrieveValue(subfield.Name);
    if (!value) {
      return core::Unexpected(
          core::Errorf("error retrieving value for {}: {}", subfield.Name, value.error()));
    }
    // One absent member makes the whole byte unknown.
    if (value->IsAbsent()) return Value();
    // Slots count down from the top: the third boolean (i = 2) gets 8 - 1 - 2 = 5, bit 5; the
    // second antivalent gets 4 - 1 - 1 = 2, bits 5-4.
    const int msbIndex = length_ - 1 - static_cast<int>(i);
    if (core::Error err = processValue(*value, msbIndex, result, subfield)) return core::Unexpected(err);
  }
  return Value(result);
}

core::Error Bitfield::processValue(const Value& value, int msbIndex, std::uint8_t& result,
                                   const enumerations::Field& subfield) const {
  // The choice follows the kind the value holds, not the group type. A bool in antivalent slot 3
  // sets bit 3 (value 8), not bits 7-6.
  if (const bool* flag = value.If<bool>()) {
    setBitIfTrue(*flag, msbIndex, result);
    return {};
  }
  if (const std::uint8_t* pair = value.If<std::uint8_t>()) {
    set2BitValue(*pair, msbIndex, result);
    return {};
  }
  if (const std::string* text = value.If<std::string>())
    return processStringValue(*text, msbIndex, result, subfield);
  return detail::noParseFunction();
}

core::Error Bitfield::processStringValue(const std::string& str, int msbIndex, std::uint8_t& result,
                                         const enumerations::Field& subfield) const {
  // Boolean text is tried first, so "1" sets one bit even in an antivalent slot, while "2" goes on
  // to the integer parse.
  if (auto flag = core::ParseBool(str)) {
    setBitIfTrue(*flag, msbIndex, result);
    return {};
  }
  std::int64_t number = 0;
  if (auto why = core::ParseInteger(str, 10, number); why != core::NumError::kNone) {
    return core::Errorf("error parsing type for '{}': {}", subfield.Name,
                        detail::numberError("ParseInt", str, why));
  }
  // Anything in 0..255 is accepted here, but set2BitValue keeps only its low two bits.
  if (number < 0 || number > 255)
    return core::Error::New(fmt::format("value {} is out of range for uint8", number));
  set2BitValue(static_cast<std::uint8_t>(number), msbIndex, result);
  return {};
}

void Bitfield::setBitIfTrue(bool flag, int index, std::uint8_t& result) noexcept {
  if (flag && index >= 0 && index < 8) result = static_cast<std::uint8_t>(result | (1u << index));
}

void Bitfield::set2BitValue(std::uint8_t val, int index, std::uint8_t& result) noexcept {
  // A negative index would make a negative shift, so it is refused here.
  if (index < 0) return;
  // Bits that would land above bit 7 are dropped.
  result = static_cast<std::uint8_t>(result | ((static_cast<unsigned>(val) & 3u) << (2 * index)));
}

// processFields does not recheck the member count, so Validate must pass before it runs.
core::Expected<Value> CalculateBitfield(const Field& field, ValueLookup retrieveValue) {
  const Bitfield bitfield(field);
  if (core::Error err = bitfield.Validate()) return core::Unexpected(err);
  return bitfield.processFields(retrieveValue);
}

}  // namespace qlv::enumerations
