// The steps behind MakeEnumerationList and CalculateBitfield: the conversion of one value by its field's
// AMQP type name, the handling of one primitive or enum field, and the bitfield packer. Internal to this
// module and its tests; other modules use enumeration_files.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "enumerations/enumeration_files.h"

namespace qlv::enumerations {

// ---- Conversion of one value by a field's AMQP type name ----

// The 24 type names a primitive field may carry, in their fixed order.
extern const std::array<std::string_view, 24> ampq10PrimitiveTypes;

// Converts one looked-up value for a primitive field: the native kind of the type passes unchanged, text
// is parsed, anything else is refused. Safe to call from any thread.
core::Expected<Value> VerifyType(const Field& field, const Value& value);
core::Expected<Value> assertPrimitiveType(const Field& field, const Value& valueToCast);
core::Expected<Value> parseStringWithAMQPType(const Field& field, const std::string& valueToCast);

// ---- One field of the value list ----

core::Expected<Value> handlePrimitiveType(const Field& field, ValueLookup retrieveValue);
core::Expected<Value> handleEnum(const Field& field, ValueLookup retrieveValue);

// ---- Bitfields: up to eight booleans or four antivalents packed into one unsigned byte ----

class Bitfield {
 public:
  // `field` must outlive the Bitfield.
  explicit Bitfield(const enumerations::Field& field) noexcept;

  const enumerations::Field& field() const noexcept { return *field_; }
  int Length() const noexcept { return length_; }

  core::Error Validate() const;
  core::Error validateFieldType() const;
  core::Error validateFieldCount() const;
  // The packed byte (uint8), or absent when a member's value is absent.
  core::Expected<Value> processFields(ValueLookup retrieveValue) const;
  core::Error validateSubfieldType(const enumerations::Field& subfield) const;
  core::Error processValue(const Value& value, int msbIndex, std::uint8_t& result,
                           const enumerations::Field& subfield) const;
  core::Error processStringValue(const std::string& str, int msbIndex, std::uint8_t& result,
                                 const enumerations::Field& subfield) const;

  static void setBitIfTrue(bool flag, int index, std::uint8_t& result) noexcept;
  static void set2BitValue(std::uint8_t val, int index, std::uint8_t& result) noexcept;

 private:
  const enumerations::Field* field_;
  int length_;
};

// 4 for "antivalents", otherwise 8.
int getFieldLength(const Field& field) noexcept;

}  // namespace qlv::enumerations
