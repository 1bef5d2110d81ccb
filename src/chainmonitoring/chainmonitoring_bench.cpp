// Costs on the recording path (lookup + increment under the store's lock) and of one flush.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "chainmonitoring/spooler.h"

namespace qlv::chainmonitoring {
namespace {

// A store of the size this service reaches: HVAC modes, HTTP outcomes and AMQP outcomes.
void fill(Store& store) {
  // Eight HVAC units times five train modes give 40 gauges; with the seven rates below, the store
  // holds 47 metrics.
  for (int hvac = 1; hvac <= 8; ++hvac) {
    for (const char* mode : {"Normal", "Park", "Clean", "Depot", "Off"}) {
      store
          .Gauge("qlv_kwx", GetName(Prefix::FromRS, "VOZ_hvac" + std::to_string(hvac)),
                 std::string("trainmode_") + mode)
          ->SetValue(1);
    }
  }
  for (const char* s : {"measurements_v1_PUT_204", "measurements_v1_POST_204", "measurements_v1_PUT_400",
                        "measurements_v1_PUT_500", "kwx_measurements"}) {
    store.Rate("qlv_kwx", "FromRS_VOZ", s)->Increment();
  }
  store.Rate("qlv_kwx", "ToVORA_AMQP", "measurements_sent_ok")->Increment();
  store.Rate("qlv_kwx", "ToVORA_AMQP", "measurements_sent_nok")->Increment();
}

void BM_RateLookupAndIncrement(benchmark::State& state) {
  Store store;
  fill(store);
  // Each iteration looks the rate up again by its three names, so the measured time includes the
  // lookup and not only the increment.
  for (auto _ : state) {
    if (auto r = store.Rate("qlv_kwx", "ToVORA_AMQP", "measurements_sent_ok")) r->Increment();
  }
}
BENCHMARK(BM_RateLookupAndIncrement);

// Same measure as the rate benchmark: lookup by three names, then a set.
void BM_GaugeLookupAndSet(benchmark::State& state) {
  Store store;
  fill(store);
  for (auto _ : state) {
    if (auto g = store.Gauge("qlv_kwx", "FromRS_VOZ_hvac8", "trainmode_Off")) g->SetValue(0);
  }
}
BENCHMARK(BM_GaugeLookupAndSet);

void BM_Flush(benchmark::State& state) {
  Store store;
  fill(store);
  // Flushes write into a temporary directory, which is removed after the loop.
  const auto dir = std::filesystem::temp_directory_path() / "cm_bench_spool";
  std::filesystem::create_directories(dir);
  Spooler spooler(store);
  Config cfg;
  cfg.service = "qlv_kwx";
  cfg.spool_directory = dir.string();
  // Configure and Flush return an error that tests true on failure; the benchmark is then reported
  // as skipped with that error.
  if (spooler.Configure(cfg)) state.SkipWithError("configure");
  for (auto _ : state) {
    if (spooler.Flush()) state.SkipWithError("flush");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Flush);

}  // namespace
}  // namespace qlv::chainmonitoring
