#pragma once

#include <string>
#include <string_view>

namespace qlv::enumerations {

// "pubsub/vora/toshore/<rolling-stock number>/qlv/measurements.v1".
std::string GetMeasurementsAddress(std::string_view rollingStockNumber);

}  // namespace qlv::enumerations
