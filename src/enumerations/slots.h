// Values by slot: the decoded values of one dispatch held in a flat array indexed by slot numbers that
// were handed out once at start-up, with a presence mark per slot, so that filling and reading them needs
// no names, no maps and no allocation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "enumerations/value.h"

namespace qlv::enumerations {

// A slot number; kNeverPresent for a name that no decoded block can ever give a value.
using Slot = std::int32_t;
inline constexpr Slot kNeverPresent = -1;

// Names to slot numbers, filled at start-up and read-only afterwards (any thread may read it).
class SlotTable {
 public:
  // The slot of `name`, handing out a new one the first time.
  Slot Add(std::string_view name);
  // The slot of `name`, or kNeverPresent when it was never added.
  Slot Find(std::string_view name) const;

  std::size_t size() const noexcept { return names_.size(); }
  const std::string& Name(Slot slot) const { return names_[static_cast<std::size_t>(slot)]; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> index_;
};

// The values of one dispatch. Begin() forgets every value in O(1): a slot counts as present only when
// its mark equals the current generation. Owned by whoever runs the dispatch; not for concurrent use.
class SlotValues {
 public:
  explicit SlotValues(std::size_t slots = 0) : values_(slots), marks_(slots, 0) {}

  // Starts a new dispatch: every slot becomes absent.
  void Begin() noexcept {
    if (++generation_ == 0) {  // wrapped: clear the marks once every 2^32 dispatches
      std::fill(marks_.begin(), marks_.end(), 0);
      generation_ = 1;
    }
  }

  // Sets the value of a slot, replacing one set earlier in this dispatch.
  void Set(Slot slot, Value value) noexcept {
    const auto i = static_cast<std::size_t>(slot);
    values_[i] = std::move(value);
    marks_[i] = generation_;
  }

  bool Present(Slot slot) const noexcept {
    return slot >= 0 && marks_[static_cast<std::size_t>(slot)] == generation_;
  }

  // The value of a slot, or the absent value when the slot is not present (kNeverPresent included).
  const Value& Get(Slot slot) const noexcept {
    return Present(slot) ? values_[static_cast<std::size_t>(slot)] : absent_;
  }

  std::size_t size() const noexcept { return values_.size(); }

 private:
  std::vector<Value> values_;
  std::vector<std::uint32_t> marks_;
  std::uint32_t generation_ = 1;
  Value absent_;
};

}  // namespace qlv::enumerations
