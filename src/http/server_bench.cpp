// Load on /livez of the health router through StartServer, driven by wrk (Debian package) with 1000
// kept-alive connections. Reports requests/s and the 99th percentile latency as counters.
//
//   async_bench --benchmark_filter=Livez   (QLV_WRK_DURATION=10s, QLV_WRK_CONNECTIONS=1000)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "health/health.h"
#include "http/server.h"
#include "logging/logging.h"

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// "1.23ms" / "850.00us" / "2.00s" -> milliseconds.
double toMillis(const std::string& text) {
  // strtod reads only the leading number; the unit suffix then scales it, e.g. "850.00us" gives
  // 850 / 1000 = 0.85.
  double v = std::strtod(text.c_str(), nullptr);
  // "us" and "ms" must be tested before "s", since both also end with "s".
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

void BM_LivezWrk(benchmark::State& state) {
  qlv::logging::ScopedCapture quiet(qlv::logging::Level::kPanic);
  auto router = qlv::health::NewRouter("qlv_kwx");
  if (!router) {
    state.SkipWithError("router");
    return;
  }
  qlv::core::WaitGroup wg;
  // The promise is shared so the on_listening copy inside options can fulfil it; with port 0 the
  // bound port is known only through that callback.
  auto bound = std::make_shared<std::promise<int>>();
  qlv::http::ServerOptions options;
  options.on_listening = [bound](int port) { bound->set_value(port); };
  auto shutdown = qlv::http::StartServer(wg, "", 0, (*router)->AsHandler(), options);
  const int port = bound->get_future().get();

  const std::string cmd = "wrk -t2 -c" + envOr("QLV_WRK_CONNECTIONS", "1000") + " -d" +
                          envOr("QLV_WRK_DURATION", "10s") +
                          " --latency http://127.0.0.1:" + std::to_string(port) + "/livez 2>&1";
  // Each holds what the last wrk run printed and stays 0 when its line never appears.
  double rps = 0, p99 = 0, errors = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("cannot run wrk");
      break;
    }
    char line[512];
    while (fgets(line, sizeof line, p)) {
      std::string l(line);
      std::fputs(line, stderr);
      // 13 is the length of "Requests/sec:"; strtod skips the spaces after it.
      if (l.starts_with("Requests/sec:")) rps = std::strtod(l.c_str() + 13, nullptr);
      // Lines mentioning "Latency" are skipped, leaving the "99%" row of the distribution, e.g. "
      // 99%    4.50ms\n" trimmed to "4.50ms" and read as 4.5.
      if (auto pos = l.find("99%"); pos != std::string::npos && l.find("Latency") == std::string::npos) {
        std::string v = l.substr(pos + 3);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t\n") + 1);
        p99 = toMillis(v);
      }
      // This counts report lines that mention errors, not the errors themselves.
      if (l.find("Socket errors") != std::string::npos || l.find("Non-2xx") != std::string::npos) ++errors;
    }
    // A nonzero exit status of wrk marks the run skipped, but the parsed counters are still
    // reported below.
    if (pclose(p) != 0) state.SkipWithError("wrk failed");
  }
  state.counters["requests_per_s"] = rps;
  state.counters["p99_ms"] = p99;
  state.counters["error_lines"] = errors;
  // Threads of this process after the run: the I/O thread plus the workers the pool grew to.
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::string(line).starts_with("Threads:"))
        state.counters["threads"] = std::strtod(line + 8, nullptr);
    }
    std::fclose(f);
  }
  // Shutdown stops the server; waiting on wg then lets the serving task end before the benchmark
  // returns.
  shutdown();
  wg.Wait();
}
// One iteration, because each wrk run already lasts its whole duration; real time, because the
// load runs in another process.
BENCHMARK(BM_LivezWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
