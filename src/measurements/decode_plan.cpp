/*
 * Compiles a datasets table and a list of enumeration files into a slot table, then decodes stored
 * blocks into a SlotValues array indexed by slot rather than by name. The constructor gives every
 * dataset item a slot first and only then compiles the enumeration plans, whose field names
 * resolve through Reserve. Decode handles each block one of two ways: ComStatus records set one
 * boolean each, and ordinary blocks are cut into items by DecodeItem. Mapping turns the present
 * slots back into a name-keyed map. A caller constructs the plan, takes NewValues, and calls
 * Decode before Mapping or any enumeration's Build.
 */
#include "measurements/decode_plan.h"

#include "core/text.h"
#include "logging/logging.h"

namespace qlv::measurements {

using enumerations::Slot;
using enumerations::SlotValues;
using enumerations::Value;

namespace {

constexpr std::string_view kComStatusPrefix = "Comstatus";

}  // namespace

// Reads one item from the block in little-endian order after checking that its bytes lie inside
// the data. For example, bytes {0x34, 0x12} give 4660 as UINT16; bytes {0xFF, 0xFF} give -1 as
// INT16 and 65535 as UINT16. A BIT item reads bit bit_offset of its byte: offset 3 on byte 0x08
// gives true.
core::Expected<Value> DecodeItem(const Measurement& m, const DatasetItem& item) {
  const long long length = static_cast<long long>(m.Data.size());
  const long long offset = item.byte_offset;
  // The start is checked on its own so that a negative offset is rejected before it can be added
  // to the size.
  if (offset < 0 || offset >= length) {
    return core::Unexpected(
        core::Errorf("{}: item '{}' start byte offset index of {} outside of data length of {}",
                     ErrItemIndexOutOfRange, item.name, offset, length));
  }
  const int size = item.type.GetSize();
  // The end is exclusive, so offset 30 with size 4 gives end 34, which is rejected when the data
  // is 32 bytes long.
  const long long end = offset + size;
  if (end > length) {
    return core::Unexpected(
        core::Errorf("{}: item '{}'({}) end byte offset index of {} outside of data length of {}",
                     ErrItemIndexOutOfRange, item.name, size, end, length));
  }
  const std::uint8_t* d = m.Data.data() + offset;
  switch (item.type.GetKind()) {
    case MeasurementType::Kind::kBit:
      // A bit_offset outside 0..7 yields false rather than an error.
      return Value(item.bit_offset >= 0 && item.bit_offset < 8 && ((d[0] >> item.bit_offset) & 1) != 0);
    case MeasurementType::Kind::kInt16:
      return Value(static_cast<std::int16_t>(d[0] | d[1] << 8));
    case MeasurementType::Kind::kUint16:
      return Value(static_cast<std::uint16_t>(d[0] | d[1] << 8));
    case MeasurementType::Kind::kUint32:
      return Value(static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
                   static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24);
    // An invalid kind breaks out to the type error returned below.
    case MeasurementType::Kind::kInvalid:
      break;
  }
  return core::Unexpected(core::Errorf("dataset item type unknown for conversion: {{{} {} {} {}}}", item.name,
                                       item.type.String(), item.byte_offset, item.bit_offset));
}

// Returns an existing slot unchanged, so repeated names share one slot. Only names with the
// ComStatus prefix get a new slot; any other unknown name maps to kNeverPresent, which no decode
// ever fills.
Slot DecodePlan::Reserve(std::string_view name) {
  if (const Slot s = slots_.Find(name); s != enumerations::kNeverPresent) return s;
  if (name.starts_with(kComStatusPrefix)) return slots_.Add(name);
  return enumerations::kNeverPresent;
}

DecodePlan::DecodePlan(const Datasets& datasets, const enumerations::EnumerationList& enumerations)
    : datasets_(datasets) {
  for (const auto& [name, entry] : datasets_) {
    // Each Item points into the plan's own copy in datasets_, not into the caller's table.
    Dataset& d = byName_[name];
    d.size = entry.size_in_bytes;
    d.items.reserve(entry.items.size());
    for (const DatasetItem& item : entry.items) d.items.push_back(Item{slots_.Add(item.name), &item});
  }
  // A block stored under any name beginning with "Comstatus" gives a value under that name, so such field
  // names get a slot too; every other name that is not an item's can never have a value.
  const auto resolve = [this](std::string_view name) { return Reserve(name); };
  // Enumerations are compiled after every item has its slot, so the resolver finds item names with
  // Find and reserves only ComStatus names.
  enumerations_.reserve(enumerations.size());
  for (const auto& file : enumerations) enumerations_.emplace_back(file, resolve);
}

// Blocks are visited in the map's name order. A failing item only skips its own slot; a block of
// the wrong length skips all of its items.
void DecodePlan::Decode(const std::map<std::string, Measurement>& store, SlotValues& values) const {
  values.Begin();
  std::vector<std::string_view> unknown;
  for (const auto& [name, m] : store) {
    if (m.Data.empty()) {
      logging::Debug().Msg("empty measurement data found in store - ignoring");
      continue;
    }
    // The prefix test comes before the dataset lookup, so a block named with the prefix is never
    // decoded as a dataset.
    if (name.starts_with(kComStatusPrefix)) {
      // The unit is reported as true only when the third byte is exactly 1: {2, 7, 1} gives true,
      // while {2, 7, 2} and {2, 7, 0} give false.
      if (m.Data.size() == 3) {
        // A unit that no field names has no slot; Mapping() still shows it.
        if (const Slot s = slots_.Find(name); s != enumerations::kNeverPresent)
          values.Set(s, Value(m.Data[2] == 1));
      } else {
        logging::Error().Msgf("comstatus byte length not 3 but {}", m.Data.size());
      }
      continue;
    }
    const auto ds = byName_.find(name);
    // A dataset with no items is reported as unknown, just like a name with no specification.
    if (ds == byName_.end() || ds->second.items.empty()) {
      unknown.push_back(name);
      continue;
    }
    const Dataset& dataset = ds->second;
    if (dataset.size != static_cast<long long>(m.Data.size())) {
      logging::Warning().Msgf(
          "received {} bytes in data, while expecting {} for dataset {} in meausurement, ignoring: {}",
          m.Data.size(), dataset.size, name, FormatMeasurement(m));
      continue;
    }
    // Errors are collected so that each block logs one warning, while the items that did decode
    // keep their values.
    std::vector<core::Error> itemErrors;
    for (const Item& item : dataset.items) {
      core::Expected<Value> v = DecodeItem(m, *item.item);
      if (v) {
        values.Set(item.slot, std::move(*v));
      } else {
        itemErrors.push_back(std::move(v.error()));
      }
    }
    if (!itemErrors.empty()) {
      const size_t failed = itemErrors.size();
      logging::Warning()
          .Err(core::Join(std::move(itemErrors)))
          .Msgf("encountered {} errors when parsing dataset items for '{}' in measurement: {}", failed, name,
                FormatMeasurement(m));
    }
  }
  if (!unknown.empty()) {
    logging::Warning().Msgf("no dataset specification available for incoming datasets: {}",
                            core::FormatList(unknown));
  }
}

// Slots that are absent in this dispatch are left out of the map.
enumerations::ValueMapping DecodePlan::Mapping(const std::map<std::string, Measurement>& store,
                                               const SlotValues& values) const {
  enumerations::ValueMapping mapping;
  for (Slot s = 0; s < static_cast<Slot>(slots_.size()); ++s) {
    if (values.Present(s)) mapping.emplace(slots_.Name(s), values.Get(s));
  }
  // ComStatus units that no field names have no slot. They are read straight from the store with
  // the same third-byte rule that Decode uses.
  for (const auto& [name, m] : store) {
    if (name.starts_with(kComStatusPrefix) && m.Data.size() == 3 &&
        slots_.Find(name) == enumerations::kNeverPresent) {
      mapping.insert_or_assign(name, Value(m.Data[2] == 1));
    }
  }
  return mapping;
}

}  // namespace qlv::measurements
