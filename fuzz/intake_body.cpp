// The intake endpoint's JSON body decoding, then the text of every decoded measurement as it is logged.
// The usual bodies take a faster parser: both ways must agree on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intake/request.h"

namespace {

// Two decodes agree when both fail with the same error text, or both succeed with equal header
// fields and, in the same order, measurements equal in data, set type, time and device fields.
bool same(const qlv::core::Expected<qlv::intake::measurementsRequest>& a,
          const qlv::core::Expected<qlv::intake::measurementsRequest>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().Text() == b.error().Text();
  if (a->header.sequenceNumber != b->header.sequenceNumber ||
      a->header.rollingStockNumber != b->header.rollingStockNumber ||
      a->header.messageCreation != b->header.messageCreation ||
      a->header.messageType != b->header.messageType) {
    return false;
  }
  const auto& x = a->trainSystemsMonitoringDataMeasurements;
  const auto& y = b->trainSystemsMonitoringDataMeasurements;
  // A differing count is a disagreement by itself; otherwise measurements are compared pairwise by
  // index.
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].data != y[i].data || x[i].measurementSetType != y[i].measurementSetType ||
        x[i].measurementDateTime != y[i].measurementDateTime ||
        x[i].device.deviceName != y[i].device.deviceName ||
        x[i].device.serialNumber != y[i].device.serialNumber ||
        x[i].device.softwareConfiguration != y[i].device.softwareConfiguration) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = qlv::intake::DecodeMeasurementsRequest(body);
  // The public decoder and the event-based one must give the same outcome; std::abort turns any
  // difference into a crash the fuzzer keeps.
  if (!same(req, qlv::intake::detail::DecodeWithEvents(body))) std::abort();
  if (req) {
    // Formatting runs only after a successful decode, once per measurement, with its text
    // discarded: it only has to finish without crashing.
    for (const auto& m : req->trainSystemsMonitoringDataMeasurements) (void)qlv::intake::FormatMeasurement(m);
  }
  return 0;
}
