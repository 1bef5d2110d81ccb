/*
 * Records one train-mode metric per mode and HVAC unit. An item name is formed by putting the unit
 * into each mode's pattern, and the label is "VOZ_hvac" plus the unit. recordTrainModeMetrics
 * looks each name up in a name-keyed mapping. Compiled::record reads precomputed slots instead,
 * and forEachModeItem supplies the name, label and mode triples that such entries are built from.
 * Both paths skip absent values and record 0.0 for values that are not boolean.
 */
#include "operational_mode.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "metrics/metrics.h"

namespace qlv::measurements {

namespace {

struct TrainMode {
  const char* mode;
  const char* pattern;
};

// Mode name to item name; "Normal" is what the units call "Auto".
constexpr TrainMode kTrainModeMeasurements[] = {
    {"Normal", "m{}6A8_Operation_mode_Auto"}, {"Park", "m{}6A8_Operation_mode_Park"},
    {"Clean", "m{}6A8_Operation_mode_Clean"}, {"Depot", "m{}6A8_Operation_mode_Depot"},
    {"Off", "m{}6A8_Operation_mode_Off"},
};

}  // namespace

// Unit "1" with the Park pattern gives "m16A8_Operation_mode_Park". A missing name returns
// nullopt, so no metric is recorded for it.
std::optional<double> getValue(std::string_view pattern, std::string_view hvac,
                               const enumerations::ValueMapping& mapping) {
  const std::string name = fmt::format(fmt::runtime(pattern), hvac);
  const auto it = mapping.find(name);
  if (it == mapping.end()) {
    logging::Debug().Msgf("measurement '{}' wasn't present in mapping", name);
    return std::nullopt;
  }
  if (const bool* b = it->second.If<bool>()) return *b ? 1.0 : 0.0;
  logging::Warning().Msgf("failed to cast train mode metric for measurement '{}' to bool: ({}){}", name,
                          enumerations::TypeName(it->second), it->second);
  return 0.0;
}

void TrainModeMetricRecorder::forEachModeItem(
    const std::function<void(std::string, std::string, const char*)>& fn) const {
  for (const auto& row : kTrainModeMeasurements) {
    for (const auto& hvac : hvacs_)
      fn(fmt::format(fmt::runtime(row.pattern), hvac), "VOZ_hvac" + hvac, row.mode);
  }
}

// Here an absent slot value plays the role of a missing mapping entry, and it is skipped in the
// same way.
void TrainModeMetricRecorder::Compiled::record(const enumerations::SlotValues& values) const {
  for (const Entry& e : entries_) {
    const enumerations::Value& v = values.Get(e.slot);
    if (v.IsAbsent()) {
      logging::Debug().Msgf("measurement '{}' wasn't present in mapping", e.name);
      continue;
    }
    double value = 0.0;
    if (const bool* b = v.If<bool>()) {
      value = *b ? 1.0 : 0.0;
    } else {
      logging::Warning().Msgf("failed to cast train mode metric for measurement '{}' to bool: ({}){}", e.name,
                              enumerations::TypeName(v), v);
    }
    metrics::RecordTrainMode(e.label, e.mode, value);
  }
}

// Iterates modes in the outer loop and units in the inner one, the same order forEachModeItem
// uses.
void TrainModeMetricRecorder::recordTrainModeMetrics(const enumerations::ValueMapping& mapping) const {
  for (const auto& row : kTrainModeMeasurements) {
    for (const auto& hvac : hvacs_) {
      if (auto value = getValue(row.pattern, hvac, mapping)) {
        metrics::RecordTrainMode("VOZ_hvac" + hvac, row.mode, *value);
      }
    }
  }
}

}  // namespace qlv::measurements
