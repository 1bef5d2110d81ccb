// The decode plan: the datasets table and the enumeration files compiled once at start-up, so that a
// dispatch decodes the stored blocks straight into a flat array of typed values (one slot per item name
// and per ComStatus unit an enumeration or a train mode names) and builds each enumeration's value list
// by index. Read-only after construction: any thread may use it with its own SlotValues.
//
// Also the entry point for tools that decode stored blocks without sending anything:
//   DecodePlan plan(datasets, enumerations);
//   auto values = plan.NewValues();
//   plan.Decode(blocks, values);
//   for (size_t i = 0; i < plan.EnumerationCount(); ++i) plan.Enumeration(i).Build(values);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "enumerations/enumeration_files.h"
#include "enumerations/list_plan.h"
#include "enumerations/slots.h"
#include "enumerations/value.h"
#include "measurements/datasets.h"
#include "measurements/measurement.h"

namespace qlv::measurements {

class DecodePlan {
 public:
  DecodePlan(const Datasets& datasets, const enumerations::EnumerationList& enumerations);

  // The slot of a value name: every dataset item name and every name beginning with "Comstatus" that
  // was resolved at construction; kNeverPresent for any other name.
  enumerations::Slot Resolve(std::string_view name) const { return slots_.Find(name); }
  // Hands out a slot for `name` if it can ever carry a value (see Resolve); for consumers compiled
  // against the plan after its construction, such as the train modes. Start-up only.
  enumerations::Slot Reserve(std::string_view name);

  // An array sized for this plan.
  enumerations::SlotValues NewValues() const { return enumerations::SlotValues(slots_.size()); }

  // Starts a new dispatch on `values` and decodes every block of `store` in name order, a later block
  // replacing the values of an earlier one. Logs as the dispatch does: empty blocks (debug), ComStatus
  // units of the wrong length (error), blocks of the wrong length (warning), failing items (warning with
  // their count and errors) and one warning naming every block without a dataset specification.
  void Decode(const std::map<std::string, Measurement>& store, enumerations::SlotValues& values) const;

  // The decoded values by name, in name order (the debug line of a dispatch, tools). Built on demand.
  enumerations::ValueMapping Mapping(const std::map<std::string, Measurement>& store,
                                     const enumerations::SlotValues& values) const;

  std::size_t EnumerationCount() const noexcept { return enumerations_.size(); }
  const enumerations::EnumerationPlan& Enumeration(std::size_t i) const { return enumerations_[i]; }

 private:
  struct Item {
    enumerations::Slot slot;
    const DatasetItem* item;
  };
  struct Dataset {
    long long size = 0;
    std::vector<Item> items;
  };

  // The datasets table, kept for the items' names and types.
  Datasets datasets_;
  enumerations::SlotTable slots_;
  std::unordered_map<std::string, Dataset> byName_;
  std::vector<enumerations::EnumerationPlan> enumerations_;
};

// The typed value of one item of a block, or the item decoder's error.
core::Expected<enumerations::Value> DecodeItem(const Measurement& m, const DatasetItem& item);

}  // namespace qlv::measurements
