#include "enumerations/helpers.h"

#include <fmt/format.h>

namespace qlv::enumerations {

std::string GetMeasurementsAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/vora/toshore/{}/qlv/measurements.v1", rollingStockNumber);
}

}  // namespace qlv::enumerations
