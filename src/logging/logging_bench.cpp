// Cost of one log call: dropped by the level, written as text to a descriptor, written to a rotated file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "logging/logging.h"
#include "logging/test_util.h"
#include "logging/writers.h"

namespace qlv::logging {
namespace {

void BM_DroppedEntry(benchmark::State& state) {
  Config config;
  config.stdout_level = "info";
  config.disable_stdout = true;
  InitLogger(config);
  for (auto _ : state) Debug().Err(core::Error::New("boom")).Msgf("dropped {}", 42);
}
BENCHMARK(BM_DroppedEntry);

void BM_TextLineToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  internal::SetStdoutFd(fd);
  Config config;
  config.stdout_level = "info";
  InitLogger(config);
  SetReportCaller(true);
  const core::Error err = core::Error::New("send failed: connection reset by peer");
  for (auto _ : state)
    Default().WithField("package", "zqamqp").Error().Err(err).Msgf("Failed to send {}", 42);
  SetReportCaller(false);
  config.disable_stdout = true;
  InitLogger(config);
  internal::SetStdoutFd(STDOUT_FILENO);
  ::close(fd);
}
BENCHMARK(BM_TextLineToDevNull);

void BM_JSONLineToRotatedFile(benchmark::State& state) {
  testing::TempDir dir;
  Config config;
  config.stdout_level = "info";
  config.disable_stdout = true;
  config.log_files = {{dir / "app.log", std::nullopt, 1}};
  InitLogger(config);
  SetReportCaller(true);
  const core::Error err = core::Error::New("send failed: connection reset by peer");
  for (auto _ : state) Error().Err(err).Msgf("Failed to send measurement {}", 42);
  SetReportCaller(false);
  config.log_files.clear();
  InitLogger(config);
}
BENCHMARK(BM_JSONLineToRotatedFile);

}  // namespace
}  // namespace qlv::logging
