// One dispatch's decoding on a workload of the production shape: 40 stored blocks of 32..63 bytes with
// 600 items (240 BIT, 120 INT16, 149 UINT16, 91 UINT32) and three enumerations of 150 fields (about 14
// bitfields each). The compiled plan against the name-keyed mapping it replaced.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "logging/logging.h"
#include "measurements/decode_plan.h"
#include "measurements/service.h"

namespace qlv::measurements {
namespace {

// The inputs shared by both benchmarks.
struct Workload {
  Datasets datasets;
  enumerations::EnumerationList enumerations;
  std::map<std::string, Measurement> store;
};

// Built once on first use, so generation cost stays outside the timed loops. The fixed seed gives
// the same workload on every run.
const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    std::mt19937 rnd(12);
    // 240 + 120 + 149 + 91 = 600 kinds, consumed 15 per dataset across 40 datasets. Shuffling
    // mixes the kinds within each dataset.
    std::vector<const char*> kinds;
    kinds.insert(kinds.end(), 240, "BIT");
    kinds.insert(kinds.end(), 120, "INT16");
    kinds.insert(kinds.end(), 149, "UINT16");
    kinds.insert(kinds.end(), 91, "UINT32");
    std::shuffle(kinds.begin(), kinds.end(), rnd);
    std::vector<DatasetItem> bits, others;
    for (int d = 0; d < 40; ++d) {
      DatasetEntry entry;
      // Block sizes range from 32 to 63 bytes.
      entry.size_in_bytes = 32 + static_cast<long long>(rnd() % 32);
      // Bits pack upward from byte 0. With at most 15 items per dataset they fit in bytes 0 and 1,
      // so the multi-byte items start at byte 2.
      long long bit = 0, offset = 2;
      for (int i = 0; i < 15; ++i) {
        const std::string type = kinds[static_cast<size_t>(d * 15 + i)];
        // Names look like "DS03_INT16_07": dataset, kind and position.
        DatasetItem item{fmt::format("DS{:02d}_{}_{:02d}", d, type, i), type, 0, 0};
        if (type == "BIT") {
          item.byte_offset = bit / 8;
          item.bit_offset = bit % 8;
          ++bit;
          bits.push_back(item);
        } else {
          item.byte_offset = offset;
          offset += item.type.GetSize();
          others.push_back(item);
        }
        entry.items.push_back(item);
      }
      std::vector<std::uint8_t> block(static_cast<size_t>(entry.size_in_bytes));
      for (auto& b : block) b = static_cast<std::uint8_t>(rnd());
      // The block and its specification share the key "DSnn", so every block has a dataset.
      w.store[fmt::format("DS{:02d}", d)] = Measurement{core::Time{}, std::move(block)};
      w.datasets[fmt::format("DS{:02d}", d)] = std::move(entry);
    }
    // Maps an item's kind to the enumeration field type. BIT falls to the default, "boolean".
    const auto fieldType = [](const DatasetItem& item) -> std::string {
      switch (item.type.GetKind()) {
        case MeasurementType::Kind::kInt16:
          return "short";
        case MeasurementType::Kind::kUint16:
          return "ushort";
        case MeasurementType::Kind::kUint32:
          return "uint";
        default:
          return "boolean";
      }
    };
    for (int e = 0; e < 3; ++e) {
      auto file = std::make_shared<enumerations::EnumerationV1>();
      file->Header.Identifier = fmt::format("bench.e{}", e);
      std::shuffle(bits.begin(), bits.end(), rnd);
      std::shuffle(others.begin(), others.end(), rnd);
      size_t nextBit = 0;
      // 14 bitfields of 5 to 8 members take at most 112 distinct bits from the 240, with no bit
      // reused within one file.
      for (int b = 0; b < 14; ++b) {
        enumerations::Field bf{.Name = fmt::format("bits{}", b), .Type = "booleans"};
        const int members = 5 + static_cast<int>(rnd() % 4);
        for (int m = 0; m < members; ++m)
          bf.Fields.push_back({.Name = bits[nextBit++].name, .Type = "boolean"});
        file->Fields.push_back(std::move(bf));
      }
      // These names match no item and carry no ComStatus prefix, so they resolve to kNeverPresent.
      for (int k = 0; k < 4; ++k)
        file->Fields.push_back({.Name = fmt::format("profile{}", k), .Type = "enum"});
      // 18 fields already exist, so 132 non-bit items fill each file to 150, out of 360 available.
      for (size_t i = 0; file->Fields.size() < 150; ++i) {
        file->Fields.push_back({.Name = others[i].name, .Type = fieldType(others[i])});
      }
      std::shuffle(file->Fields.begin(), file->Fields.end(), rnd);
      w.enumerations.push_back(std::move(file));
    }
    return w;
  }();
  return w;
}

// The former path: a std::map from name to value, each field looked up by its name.
void BM_DecodeByName(benchmark::State& state) {
  // Logs are captured at panic level so the decode warnings do not reach the output during timing.
  logging::ScopedCapture quiet(logging::Level::kPanic);
  const Workload& w = workload();
  for (auto _ : state) {
    enumerations::ValueMapping mapping;
    for (const auto& [name, m] : w.store) {
      for (const auto& item : w.datasets.at(name).items)
        benchmark::DoNotOptimize(setDatasetItemValue(m, item, mapping));
    }
    for (const auto& file : w.enumerations) {
      auto list = prepareAMQPPayload(mapping, *file);
      benchmark::DoNotOptimize(list);
    }
  }
}
BENCHMARK(BM_DecodeByName);

// The compiled plan: decode into slots, build the three lists by index.
void BM_DecodePlan(benchmark::State& state) {
  logging::ScopedCapture quiet(logging::Level::kPanic);
  const Workload& w = workload();
  // The plan and the value array are built outside the timed loop and reused on every iteration,
  // so only decoding and list building are measured.
  const DecodePlan plan(w.datasets, w.enumerations);
  auto values = plan.NewValues();
  for (auto _ : state) {
    plan.Decode(w.store, values);
    for (size_t i = 0; i < plan.EnumerationCount(); ++i) {
      auto list = prepareAMQPPayload(plan.Enumeration(i).Build(values));
      benchmark::DoNotOptimize(list);
    }
  }
}
BENCHMARK(BM_DecodePlan);

}  // namespace
}  // namespace qlv::measurements
