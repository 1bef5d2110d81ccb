// Start-up cost of reading a large datasets file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "measurements/datasets.h"

namespace qlv::measurements {
namespace {

// Every item is a UINT16 at offset i*2 and each block is items*2 bytes, so the generated file both
// decodes and validates.
std::string datasetsText(int datasets, int items) {
  std::string text = "enumeration_version: 1.0.0\ndatasets:\n";
  for (int d = 0; d < datasets; ++d) {
    text += fmt::format("  DS{}:\n    size_in_bytes: {}\n    items:\n", d, items * 2);
    for (int i = 0; i < items; ++i) {
      text += fmt::format(
          "      - name: DS{}_Item{}\n        type: UINT16\n        byte_offset: {}\n        bit_offset: 0\n",
          d, i, i * 2);
    }
  }
  return text;
}

void BM_ParseDatasetsFile(benchmark::State& state) {
  // 64 items per dataset, so the two arguments 10 and 100 give 640 and 6400 items.
  const std::string text = datasetsText(static_cast<int>(state.range(0)), 64);
  for (auto _ : state) {
    auto file = ParseDatasetsFile(text);
    // A failed parse stops the run with the error text, so the error path is never timed by
    // mistake.
    if (!file) state.SkipWithError(file.error().Text().c_str());
    benchmark::DoNotOptimize(file);
  }
  // Reports throughput as the input text length times the number of iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["items"] = static_cast<double>(state.range(0) * 64);
}
BENCHMARK(BM_ParseDatasetsFile)->Arg(10)->Arg(100);

}  // namespace
}  // namespace qlv::measurements
