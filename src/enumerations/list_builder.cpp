#include "enumerations/enumeration_files.h"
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

}  // namespace

core::Expected<Value> handlePrimitiveType(const Field& field, ValueLookup retrieveValue) {
  core::Expected<Value> value = retrieveValue(field.Name);
  if (!value) {
    return core::Unexpected(core::Errorf("error retrieving measurement '{}': {}", field.Name, value.error()));
  }
  if (value->IsAbsent()) return value;
  core::Expected<Value> converted = VerifyType(field, *value);
  if (!converted) {
    return core::Unexpected(core::Errorf("error parsing type for '{}': {}", field.Name, converted.error()));
  }
  return converted;
}

core::Expected<Value> handleEnum(const Field& field, ValueLookup retrieveValue) {
  core::Expected<Value> value = retrieveValue(field.Name);
  if (!value) {
    return core::Unexpected(core::Errorf("error retrieving measurement '{}': {}", field.Name, value.error()));
  }
  if (value->IsAbsent() || value->Holds<std::uint8_t>()) return value;
  if (const std::string* text = value->If<std::string>()) {
    std::uint8_t number = 0;
    if (auto why = detail::parseDecimal(*text, number); why != detail::NumError::kNone) {
      return core::Unexpected(core::Errorf("error parsing type for '{}': {}", field.Name,
                                           detail::numberError("ParseUint", *text, why)));
    }
    return Value(number);
  }
  return core::Unexpected(detail::noParseFunction());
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
      if (!element) {
        errs.push_back(
            wrapText(fmt::format("error during value conversion of {} field: ", f.Type), element.error()));
      }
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

std::size_t CountEnumeratedValues(const List& values) noexcept {
  std::size_t n = 0;
  for (const Value& v : values) n += v.IsAbsent() ? 0 : 1;
  return n;
}

}  // namespace qlv::enumerations
