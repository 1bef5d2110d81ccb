// Train modes: the operation mode of every HVAC unit, read from the decoded values of a dispatch and
// recorded as metrics (1 for the active mode, 0 for the others).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enumerations/slots.h"
#include "enumerations/value.h"

namespace qlv::measurements {

class TrainModeMetricRecorder {
 public:
  explicit TrainModeMetricRecorder(std::vector<std::string> hvacs = {}) : hvacs_(std::move(hvacs)) {}

  // For every mode and HVAC unit, records the mode item's value with the metrics facade.
  void recordTrainModeMetrics(const enumerations::ValueMapping& mapping) const;

  const std::vector<std::string>& hvacs() const { return hvacs_; }

  // The mode items of every HVAC unit resolved to slots once (`resolve` gives kNeverPresent for a name
  // that never has a value); recording then reads the values of a dispatch by index.
  class Compiled {
   public:
    void record(const enumerations::SlotValues& values) const;

   private:
    friend class TrainModeMetricRecorder;
    struct Entry {
      enumerations::Slot slot;
      std::string name;   // the mode item's name, for the log lines
      std::string label;  // "VOZ_hvac<unit>"
      const char* mode;
    };
    std::vector<Entry> entries_;
  };
  template <typename Resolve>
  Compiled Compile(Resolve&& resolve) const {
    Compiled c;
    forEachModeItem([&](std::string name, std::string label, const char* mode) {
      const enumerations::Slot slot = resolve(std::string_view(name));
      c.entries_.push_back({slot, std::move(name), std::move(label), mode});
    });
    return c;
  }

 private:
  void forEachModeItem(const std::function<void(std::string, std::string, const char*)>& fn) const;

  std::vector<std::string> hvacs_;
};

// The value of the mode item for one HVAC unit: 1 or 0 for a boolean, 0 for any other kind (logged),
// nothing when the mapping has no such item. `pattern` holds "{}" where the HVAC identifier goes.
std::optional<double> getValue(std::string_view pattern, std::string_view hvac,
                               const enumerations::ValueMapping& mapping);

}  // namespace qlv::measurements
