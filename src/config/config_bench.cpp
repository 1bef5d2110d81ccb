// Start-up cost of reading the configuration and a large datasets file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/datasets.h"
#include "config/loader.h"

namespace qlv::config {
namespace {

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
  const std::string text = datasetsText(static_cast<int>(state.range(0)), 64);
  for (auto _ : state) {
    auto file = ParseDatasetsFile(text);
    if (!file) state.SkipWithError(file.error().Text().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["items"] = static_cast<double>(state.range(0) * 64);
}
BENCHMARK(BM_ParseDatasetsFile)->Arg(10)->Arg(100);

void BM_LoadConfig(benchmark::State& state) {
  const std::string yaml =
      "server: {port: 8080}\nmetrics: {prometheus: {port: 9090, enabled: true}}\n"
      "logging: {stdout_level: info, log_files: [{filename: /tmp/a.log}]}\n"
      "chainmonitoring: {service: qlv, flush_interval: 5s}\n"
      "amqp: {url: 'amqp://b', send_timeout: 5s, max_failures_until_reconnect: 3}\n"
      "enumerations: {base_directory: /e, files: [{name: m.yml, qlv_type: measurements, frequency: 1s}]}\n"
      "datasets: {filepath: /d.yml}\nhvacs: [HVAC11, HVAC12, HVAC21, HVAC22]\n";
  const FileReader files = [&](const std::string&) -> core::Expected<std::string> { return yaml; };
  const std::string paths[] = {"qlv_kwx.yml"};
  const EnvMapping mapping = NewEnvMapping();
  const Environment env = {"QLV_KWX__SERVER__PORT=8081", "AMQP_SECRET=s", "PATH=/usr/bin", "HOME=/root"};
  for (auto _ : state) {
    ServiceConfig cfg;
    core::Error err = LoadIntoMultiple(cfg, "qlv_kwx", files, paths, &mapping, &env);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadConfig);

}  // namespace
}  // namespace qlv::config
