#include "enumerations/conversion.h"
#include "enumerations/list_plan.h"
#include "enumerations/number_text.h"

namespace qlv::enumerations {

namespace {

// The builder's wrappers embed the field error's text only; the field error is not kept as a cause.
core::Error wrapText(std::string_view prefix, const core::Error& err) {
  std::string text;
  text.reserve(prefix.size() + err.Text().size());
  text.append(prefix);
  text.append(err.Text());
  return core::Error::New(std::move(text));
}

// The element of a primitive field whose looked-up value is present.
core::Expected<Value> primitiveFromValue(const Field& field, const Value& value) {
  core::Expected<Value> converted = VerifyType(field, value);
  if (!converted) {
    return core::Unexpected(core::Errorf("error parsing type for '{}': {}", field.Name, converted.error()));
  }
  return converted;
}

// The element of an enum field whose looked-up value is present.
core::Expected<Value> enumFromValue(const Field& field, const Value& value) {
  if (value.Holds<std::uint8_t>()) return value;
  if (const std::string* text = value.If<std::string>()) {
    std::uint8_t number = 0;
    if (auto why = core::ParseInteger(*text, 10, number); why != core::NumError::kNone) {
      return core::Unexpected(core::Errorf("error parsing type for '{}': {}", field.Name,
                                           detail::numberError("ParseUint", *text, why)));
    }
    return Value(number);
  }
  return core::Unexpected(detail::noParseFunction());
}

core::Error bitfieldError(const Field& field, const core::Error& err) {
  return wrapText(fmt::format("error during value conversion of {} field: ", field.Type), err);
}

}  // namespace

core::Expected<Value> handlePrimitiveType(const Field& field, ValueLookup retrieveValue) {
  core::Expected<Value> value = retrieveValue(field.Name);
  if (!value) {
    return core::Unexpected(core::Errorf("error retrieving measurement '{}': {}", field.Name, value.error()));
  }
  if (value->IsAbsent()) return value;
  return primitiveFromValue(field, *value);
}

core::Expected<Value> handleEnum(const Field& field, ValueLookup retrieveValue) {
  core::Expected<Value> value = retrieveValue(field.Name);
  if (!value) {
    return core::Unexpected(core::Errorf("error retrieving measurement '{}': {}", field.Name, value.error()));
  }
  if (value->IsAbsent()) return value;
  return enumFromValue(field, *value);
}

EnumerationListResult MakeEnumerationList(const EnumerationV1& definition, ValueLookup retrieveValue) {
  EnumerationListResult result;
  result.values.reserve(definition.Fields.size());
  std::vector<core::Error> errs;
  for (const Field& f : definition.Fields) {
    core::Expected<Value> element;
    if (f.HasPrimitiveType()) {
      element = handlePrimitiveType(f, retrieveValue);
      if (!element) errs.push_back(wrapText("error handling primitive type: ", element.error()));
    } else if (f.Type == "enum") {
      element = handleEnum(f, retrieveValue);
      if (!element) errs.push_back(wrapText("error handling enum type: ", element.error()));
    } else if (f.Type == "booleans" || f.Type == "antivalents") {
      element = CalculateBitfield(f, retrieveValue);
      if (!element) errs.push_back(bitfieldError(f, element.error()));
    } else {
      errs.push_back(core::Error::New(fmt::format("unsupported field type {}", f.Type)));
      element = core::Unexpected(core::Error{});
    }
    if (element) {
      result.values.push_back(std::move(*element));
    } else {
      result.values.emplace_back();
    }
  }
  result.err = core::Join(std::move(errs));
  return result;
}

namespace {

// The Kind that a primitive type name lets pass unchanged, or -1 where VerifyType always has to decide
// ("null" drops every value, the decimal names log).
std::int8_t passingKind(std::string_view type) {
  struct Row {
    std::string_view type;
    Kind kind;
  };
  static constexpr Row kRows[] = {
      {"boolean", Kind::kBool},     {"ubyte", Kind::kUint8},   {"ushort", Kind::kUint16},
      {"uint", Kind::kUint32},      {"ulong", Kind::kUint64},  {"byte", Kind::kInt8},
      {"short", Kind::kInt16},      {"int", Kind::kInt32},     {"long", Kind::kInt64},
      {"float", Kind::kFloat},      {"double", Kind::kDouble}, {"char", Kind::kInt32},
      {"timestamp", Kind::kUint64}, {"uuid", Kind::kUuid},     {"binary", Kind::kBinary},
      {"string", Kind::kString},    {"symbol", Kind::kString}, {"list", Kind::kList},
      {"array", Kind::kList},       {"map", Kind::kMap},
  };
  for (const Row& r : kRows) {
    if (r.type == type) return static_cast<std::int8_t>(r.kind);
  }
  return -1;
}

}  // namespace

EnumerationPlan::EnumerationPlan(std::shared_ptr<const EnumerationV1> definition,
                                 const std::function<Slot(std::string_view)>& resolve)
    : definition_(std::move(definition)) {
  fields_.reserve(definition_->Fields.size());
  for (const Field& f : definition_->Fields) {
    Compiled c{&f, FieldKind::kUnsupported, -1, true, kNeverPresent, 0, 0};
    if (f.HasPrimitiveType()) {
      c.kind = FieldKind::kPrimitive;
      c.nativeKind = passingKind(f.Type);
      c.slot = resolve(f.Name);
    } else if (f.Type == "enum") {
      c.kind = FieldKind::kEnum;
      c.slot = resolve(f.Name);
    } else if (f.Type == "booleans" || f.Type == "antivalents") {
      const Bitfield bitfield(f);
      c.kind = FieldKind::kBitfield;
      c.valid = !bitfield.Validate();
      c.firstMember = static_cast<std::uint32_t>(members_.size());
      c.memberCount = static_cast<std::uint32_t>(f.Fields.size());
      for (const Field& member : f.Fields) {
        members_.push_back(Member{resolve(member.Name), !bitfield.validateSubfieldType(member)});
      }
    }
    fields_.push_back(c);
  }
}

EnumerationListResult EnumerationPlan::Build(const SlotValues& values) const {
  EnumerationListResult result;
  result.values.resize(fields_.size());
  std::vector<core::Error> errs;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Compiled& c = fields_[i];
    const Field& f = *c.field;
    Value& element = result.values[i];
    switch (c.kind) {
      case FieldKind::kPrimitive: {
        const Value& v = values.Get(c.slot);
        if (v.IsAbsent()) break;
        if (static_cast<std::int8_t>(v.kind()) == c.nativeKind) {
          element = v;
          break;
        }
        core::Expected<Value> converted = primitiveFromValue(f, v);
        if (converted) {
          element = std::move(*converted);
        } else {
          errs.push_back(wrapText("error handling primitive type: ", converted.error()));
        }
        break;
      }
      case FieldKind::kEnum: {
        const Value& v = values.Get(c.slot);
        if (v.IsAbsent()) break;
        core::Expected<Value> converted = enumFromValue(f, v);
        if (converted) {
          element = std::move(*converted);
        } else {
          errs.push_back(wrapText("error handling enum type: ", converted.error()));
        }
        break;
      }
      case FieldKind::kBitfield: {
        const Bitfield bitfield(f);
        if (!c.valid) {
          errs.push_back(bitfieldError(f, bitfield.Validate()));
          break;
        }
        std::uint8_t byte = 0;
        bool absent = false;
        core::Error err;
        for (std::uint32_t m = 0; m < c.memberCount && !absent && !err; ++m) {
          const Member& member = members_[c.firstMember + m];
          const Field& subfield = f.Fields[m];
          if (!member.typeOk) {
            err = bitfield.validateSubfieldType(subfield);
            break;
          }
          const Value& v = values.Get(member.slot);
          if (v.IsAbsent()) {
            absent = true;  // one absent member makes the whole byte unknown
            break;
          }
          err = bitfield.processValue(v, bitfield.Length() - 1 - static_cast<int>(m), byte, subfield);
        }
        if (err) {
          errs.push_back(bitfieldError(f, err));
        } else if (!absent) {
          element = Value(byte);
        }
        break;
      }
      case FieldKind::kUnsupported:
        errs.push_back(core::Error::New(fmt::format("unsupported field type {}", f.Type)));
        break;
    }
  }
  result.err = core::Join(std::move(errs));
  return result;
}

std::size_t CountEnumeratedValues(const List& values) noexcept {
  std::size_t n = 0;
  for (const Value& v : values) n += v.IsAbsent() ? 0 : 1;
  return n;
}

}  // namespace qlv::enumerations
