/*
 * Builds measurement message bodies as Qpid Proton AMQP values. EnumerationBuilder collects
 * entries in a Map keyed by string Values and converts it with ToProton; MeasurementMessageBuilder
 * encodes the built maps into one list. EncodeMeasurementBody writes the same one-map list in a
 * single pass into pn_data_t. Its proton::value overload clears the target on failure and throws.
 */
#include "enumerations/builders.h"

#include <fmt/format.h>
#include <proton/error.h>
#include <proton/codec/encoder.hpp>
#include <proton/error.hpp>

#include "core/time.h"

namespace qlv::enumerations {

EnumerationBuilder NewEnumerationBuilder() { return EnumerationBuilder(); }

EnumerationBuilder& EnumerationBuilder::WithEnumeration(std::string_view identifier) {
  // insert_or_assign means a second call replaces the earlier identifier.
  entries_.insert_or_assign(Value("enumeration"), Value(identifier));
  return *this;
}

EnumerationBuilder& EnumerationBuilder::WithCreatedTimestamp(std::chrono::system_clock::time_point created) {
  // The timestamp is stored as text, not as an AMQP timestamp.
  entries_.insert_or_assign(Value("created"), Value(core::FormatRFC3339Millis(created)));
  return *this;
}

EnumerationBuilder& EnumerationBuilder::WithMeasurements(List measurements) {
  entries_.insert_or_assign(Value("measurements"), Value(std::move(measurements)));
  return *this;
}

proton::value EnumerationBuilder::Build() {
  // The map is moved out, then reassigned, so the builder is empty whatever the move left behind.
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
    // The encoder exists only inside this block, so it is gone before list is returned.
    proton::codec::encoder e(list);
    e << proton::codec::start::list();
    for (const proton::value& item : enumerations_) e << item;
    e << proton::codec::finish();
  }
  enumerations_.clear();
  return list;
}

int EncodeMeasurementBody(pn_data_t* into, std::string_view identifier, std::string_view created,
                          const List& measurements) {
  // Each put returns Proton's error code, 0 on success.
  auto text = [into](std::string_view s) { return pn_data_put_string(into, pn_bytes(s.size(), s.data())); };
  if (int err = pn_data_put_list(into)) return err;
  pn_data_enter(into);
  if (int err = pn_data_put_map(into)) return err;
  // Entering the list and then the map makes the following puts their children.
  pn_data_enter(into);
  // The keys in the order the builder's map keeps them.
  if (int err = text("created")) return err;
  if (int err = text(created)) return err;
  if (int err = text("enumeration")) return err;
  if (int err = text(identifier)) return err;
  if (int err = text("measurements")) return err;
  // The measurements list is the third value in the map and is entered so that the elements nest
  // in it.
  if (int err = pn_data_put_list(into)) return err;
  pn_data_enter(into);
  for (const Value& v : measurements) {
    // The first element Proton refuses ends the encoding, leaving what was already written in
    // place.
    if (int err = EncodeValue(into, v)) return err;
  }
  // The exits close the measurements list, the map and the outer list, the reverse of the entry
  // order.
  pn_data_exit(into);
  pn_data_exit(into);
  pn_data_exit(into);
  return 0;
}

void EncodeMeasurementBody(proton::value& into, std::string_view identifier,
                           std::chrono::system_clock::time_point created, const List& measurements) {
  // Cleared first so that `into` holds only the new body; cleared again on failure so no partial
  // body is left.
  into.clear();
  if (int err = EncodeMeasurementBody(ProtonData(proton::codec::encoder(into)), identifier,
                                      core::FormatRFC3339Millis(created), measurements)) {
    into.clear();
    // pn_code gives the text name of the numeric code for the message.
    throw proton::error(fmt::format("encoding a measurement body: {}", pn_code(err)));
  }
}

proton::value MeasurementBody(std::string_view identifier, std::chrono::system_clock::time_point created,
                              const List& measurements) {
  proton::value body;
  EncodeMeasurementBody(body, identifier, created, measurements);
  return body;
}

}  // namespace qlv::enumerations
