/*
 * Hands out slot numbers in order of first Add, so slots run densely from zero and index names_
 * directly; Find never adds a name.
 */
#include "enumerations/slots.h"

namespace qlv::enumerations {

Slot SlotTable::Add(std::string_view name) {
  if (const auto it = index_.find(name); it != index_.end()) return it->second;
  const auto slot = static_cast<Slot>(names_.size());
  names_.emplace_back(name);
  index_.emplace(names_.back(), slot);
  return slot;
}

Slot SlotTable::Find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? kNeverPresent : it->second;
}

}  // namespace qlv::enumerations
