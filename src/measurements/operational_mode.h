// Train modes: the operation mode of every HVAC unit, read from the decoded values of a dispatch and
// recorded as metrics (1 for the active mode, 0 for the others).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enumerations/value.h"

namespace qlv::measurements {

class TrainModeMetricRecorder {
 public:
  explicit TrainModeMetricRecorder(std::vector<std::string> hvacs = {}) : hvacs_(std::move(hvacs)) {}

  // For every mode and HVAC unit, records the mode item's value with the metrics facade.
  void recordTrainModeMetrics(const enumerations::ValueMapping& mapping) const;

  const std::vector<std::string>& hvacs() const { return hvacs_; }

 private:
  std::vector<std::string> hvacs_;
};

// The value of the mode item for one HVAC unit: 1 or 0 for a boolean, 0 for any other kind (logged),
// nothing when the mapping has no such item. `pattern` holds "{}" where the HVAC identifier goes.
std::optional<double> getValue(std::string_view pattern, std::string_view hvac,
                               const enumerations::ValueMapping& mapping);

}  // namespace qlv::measurements
