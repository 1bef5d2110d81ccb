// Start-up cost of reading the configuration.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/loader.h"

namespace qlv::config {
namespace {

// Times one full LoadIntoMultiple over an in-memory YAML text and a fixed environment, so no disk
// reads are measured.
void BM_LoadConfig(benchmark::State& state) {
  const std::string yaml =
      "server: {port: 8080}\nmetrics: {prometheus: {port: 9090, enabled: true}}\n"
      "logging: {stdout_level: info, log_files: [{filename: /tmp/a.log}]}\n"
      "chainmonitoring: {service: qlv, flush_interval: 5s}\n"
      "amqp: {url: 'amqp://b', send_timeout: 5s, max_failures_until_reconnect: 3}\n"
      "enumerations: {base_directory: /e, files: [{name: m.yml, qlv_type: measurements, frequency: 1s}]}\n"
      "datasets: {filepath: /d.yml}\nhvacs: [HVAC11, HVAC12, HVAC21, HVAC22]\n";
  // The reader ignores the path and returns the same text for every file asked for.
  const FileReader files = [&](const std::string&) -> core::Expected<std::string> { return yaml; };
  const std::string paths[] = {"qlv_kwx.yml"};
  const EnvMapping mapping = NewEnvMapping();
  const Environment env = {"QLV_KWX__SERVER__PORT=8081", "AMQP_SECRET=s", "PATH=/usr/bin", "HOME=/root"};
  for (auto _ : state) {
    // A fresh config each iteration, so every load starts from defaults rather than from the
    // previous result.
    ServiceConfig cfg;
    core::Error err = LoadIntoMultiple(cfg, "qlv_kwx", files, paths, &mapping, &env);
    // A load error marks the run as failed instead of timing an error path.
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadConfig);

}  // namespace
}  // namespace qlv::config
