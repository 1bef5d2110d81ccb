// The body of a measurement message: a list of enumeration maps, each an AMQP map with the string keys
// "enumeration", "created" and "measurements".
#pragma once

#include <proton/value.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "enumerations/value.h"

namespace qlv::enumerations {

// Builds one enumeration map. Not thread-safe; one builder per message.
class EnumerationBuilder {
 public:
  EnumerationBuilder& WithEnumeration(std::string_view identifier);
  // The time in UTC as RFC 3339 with exactly three fractional digits (truncated) and "Z", whatever the
  // process time zone.
  EnumerationBuilder& WithCreatedTimestamp(std::chrono::system_clock::time_point created);
  // Takes the list over; absent elements are encoded as AMQP null.
  EnumerationBuilder& WithMeasurements(List measurements);

  // The AMQP map of the entries set so far; the builder is empty afterwards.
  proton::value Build();

 private:
  Map entries_;
};

EnumerationBuilder NewEnumerationBuilder();

// Collects enumeration maps into the body list.
class MeasurementMessageBuilder {
 public:
  MeasurementMessageBuilder& AddEnumeration(proton::value enumeration);
  // The AMQP list of the maps added so far; the builder is empty afterwards.
  proton::value Build();

 private:
  std::vector<proton::value> enumerations_;
};

// The body of one enumeration's message, a list holding its one enumeration map, written in a single pass
// of Proton's encoder: the value that EnumerationBuilder and MeasurementMessageBuilder give together,
// without their intermediate map and list values.
proton::value MeasurementBody(std::string_view identifier, std::chrono::system_clock::time_point created,
                              const List& measurements);
// The same body written into `into` (replacing what it held), such as a message's own body; throws
// proton::error when Proton's codec refuses a value.
void EncodeMeasurementBody(proton::value& into, std::string_view identifier,
                           std::chrono::system_clock::time_point created, const List& measurements);
// The same body put into Proton's data at its position, with the creation time already in its text form
// (core::FormatRFC3339Millis); gives 0 or the codec's first error code.
int EncodeMeasurementBody(pn_data_t* into, std::string_view identifier, std::string_view created,
                          const List& measurements);

}  // namespace qlv::enumerations
