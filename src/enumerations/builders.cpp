#include "enumerations/builders.h"

#include <proton/codec/encoder.hpp>

#include "core/time.h"

namespace qlv::enumerations {

EnumerationBuilder NewEnumerationBuilder() { return EnumerationBuilder(); }

EnumerationBuilder& EnumerationBuilder::WithEnumeration(std::string_view identifier) {
  entries_.insert_or_assign(Value("enumeration"), Value(identifier));
  return *this;
}

EnumerationBuilder& EnumerationBuilder::WithCreatedTimestamp(std::chrono::system_clock::time_point created) {
  entries_.insert_or_assign(Value("created"), Value(core::FormatRFC3339Millis(created)));
  return *this;
}

EnumerationBuilder& EnumerationBuilder::WithMeasurements(List measurements) {
  entries_.insert_or_assign(Value("measurements"), Value(std::move(measurements)));
  return *this;
}

proton::value EnumerationBuilder::Build() {
  proton::value map = ToProton(Value(std::move(entries_)));
  entries_ = Map();
  return map;
}

MeasurementMessageBuilder& MeasurementMessageBuilder::AddEnumeration(proton::value enumeration) {
  enumerations_.push_back(std::move(enumeration));
  return *this;
}

proton::value MeasurementMessageBuilder::Build() {
  proton::value list;
  {
    proton::codec::encoder e(list);
    e << proton::codec::start::list();
    for (const proton::value& item : enumerations_) e << item;
    e << proton::codec::finish();
  }
  enumerations_.clear();
  return list;
}

void EncodeMeasurementBody(proton::value& into, std::string_view identifier,
                           std::chrono::system_clock::time_point created, const List& measurements) {
  into.clear();
  proton::codec::encoder e(into);
  e << proton::codec::start::list();
  // The keys in the order the builder's map keeps them.
  e << proton::codec::start::map();
  e << std::string("created") << core::FormatRFC3339Millis(created);
  e << std::string("enumeration") << std::string(identifier);
  e << std::string("measurements") << proton::codec::start::list();
  for (const Value& v : measurements) EncodeValue(e, v);
  e << proton::codec::finish();
  e << proton::codec::finish();
  e << proton::codec::finish();
}

proton::value MeasurementBody(std::string_view identifier, std::chrono::system_clock::time_point created,
                              const List& measurements) {
  proton::value body;
  EncodeMeasurementBody(body, identifier, created, measurements);
  return body;
}

}  // namespace qlv::enumerations
