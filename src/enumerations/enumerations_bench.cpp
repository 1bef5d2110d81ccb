// The per-request path of one enumeration: value list, enumeration map, body list and the AMQP encoding of
// the message, on an enumeration of 150 fields (primitive, enum and bitfield fields).
#include <benchmark/benchmark.h>
#include <proton/message.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

#include "enumerations/builders.h"
#include "enumerations/enumeration_files.h"

namespace {
std::atomic<std::size_t> gAllocations{0};
std::atomic<std::size_t> gBytes{0};
}  // namespace

// The replaced operator new allocates with malloc, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every allocation of the process, Proton's C++ side included (its C core uses malloc directly and
// is not counted here).
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qlv::enumerations {
namespace {

struct Fixture {
  EnumerationV1 definition;
  ValueMapping mapping;

  Fixture() {
    definition.Version = "1.0.0";
    definition.Header = {"KWX_MEASUREMENTS", "KWX", "1.0.0"};
    int n = 0;
    auto name = [&n] { return "m" + std::to_string(n++) + "6A8_Operation_mode_value"; };
    // 100 primitive fields of the four kinds the decoder produces, 30 enum fields, 20 bitfields of 8 members.
    for (int i = 0; i < 100; ++i) {
      std::string field = name();
      switch (i % 4) {
        case 0:
          definition.Fields.push_back({field, "boolean"});
          mapping[field] = Value(i % 3 == 0);
          break;
        case 1:
          definition.Fields.push_back({field, "short"});
          mapping[field] = Value(static_cast<std::int16_t>(-i));
          break;
        case 2:
          definition.Fields.push_back({field, "ushort"});
          mapping[field] = Value(static_cast<std::uint16_t>(i));
          break;
        default:
          definition.Fields.push_back({field, "uint"});
          mapping[field] = Value(static_cast<std::uint32_t>(i * 1000));
          break;
      }
    }
    for (int i = 0; i < 30; ++i) {
      std::string field = name();
      definition.Fields.push_back({field, "enum"});
      mapping[field] = Value(static_cast<std::uint8_t>(i % 5));
    }
    for (int i = 0; i < 20; ++i) {
      Field bits{.Name = "", .Type = "booleans"};
      for (int m = 0; m < 8; ++m) {
        std::string member = name();
        bits.Fields.push_back({member, "boolean"});
        mapping[member] = Value((m + i) % 2 == 0);
      }
      definition.Fields.push_back(std::move(bits));
    }
  }
};

void BM_BuildAndEncodeEnumerationMessage(benchmark::State& state) {
  const Fixture fx;
  const auto created = std::chrono::system_clock::now();
  std::vector<char> wire;
  proton::message message;
  std::size_t allocations = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t a0 = gAllocations.load(std::memory_order_relaxed);
    const std::size_t b0 = gBytes.load(std::memory_order_relaxed);
    auto [values, err] = MakeEnumerationList(fx.definition, [&fx](const std::string& key) -> Value {
      auto it = fx.mapping.find(key);
      return it == fx.mapping.end() ? Value() : it->second;
    });
    if (err) state.SkipWithError(err.Text().c_str());
    proton::value enumeration = NewEnumerationBuilder()
                                    .WithEnumeration(fx.definition.Header.Identifier)
                                    .WithCreatedTimestamp(created)
                                    .WithMeasurements(std::move(values))
                                    .Build();
    MeasurementMessageBuilder body;
    body.AddEnumeration(std::move(enumeration));
    message.body(body.Build());
    message.encode(wire);
    benchmark::DoNotOptimize(wire.data());
    allocations += gAllocations.load(std::memory_order_relaxed) - a0;
    bytes += gBytes.load(std::memory_order_relaxed) - b0;
  }
  state.counters["allocs_per_build"] =
      benchmark::Counter(static_cast<double>(allocations) / state.iterations());
  state.counters["alloc_bytes_per_build"] =
      benchmark::Counter(static_cast<double>(bytes) / state.iterations());
  state.counters["wire_bytes"] = benchmark::Counter(static_cast<double>(wire.size()));
}
BENCHMARK(BM_BuildAndEncodeEnumerationMessage);

// The value list alone.
void BM_MakeEnumerationList(benchmark::State& state) {
  const Fixture fx;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t a0 = gAllocations.load(std::memory_order_relaxed);
    auto result = MakeEnumerationList(fx.definition, [&fx](const std::string& key) -> Value {
      auto it = fx.mapping.find(key);
      return it == fx.mapping.end() ? Value() : it->second;
    });
    benchmark::DoNotOptimize(result.values.data());
    allocations += gAllocations.load(std::memory_order_relaxed) - a0;
  }
  state.counters["allocs_per_build"] =
      benchmark::Counter(static_cast<double>(allocations) / state.iterations());
}
BENCHMARK(BM_MakeEnumerationList);

}  // namespace
}  // namespace qlv::enumerations
