#include "metrics/serve.h"

namespace qlv::metrics {

http::ShutdownFunc ServeMetrics(const Metrics& metrics, core::WaitGroup& wg, http::ServerOptions options) {
  auto exposition = metrics.GetExposition();
  if (!exposition) return [] {};
  return http::StartServer(wg, "", exposition->port, std::move(exposition->handler), std::move(options));
}

http::ShutdownFunc ServeMetrics(core::WaitGroup& wg) { return ServeMetrics(Instance(), wg); }

}  // namespace qlv::metrics
