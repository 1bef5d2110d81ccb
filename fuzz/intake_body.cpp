// The intake endpoint's JSON body decoding, then the text of every decoded measurement as it is logged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "intake/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto req =
      qlv::intake::DecodeMeasurementsRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (req) {
    for (const auto& m : req->trainSystemsMonitoringDataMeasurements) (void)qlv::intake::FormatMeasurement(m);
  }
  return 0;
}
