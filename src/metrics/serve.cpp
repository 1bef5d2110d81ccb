#include "metrics/serve.h"

namespace qlv::metrics {

http::ShutdownFunc ServeMetrics(const Metrics& metrics, core::WaitGroup& wg, http::ServerOptions options) {
  auto exposition = metrics.GetExposition();
  if (!exposition) return [] {};
  // The exposition is quick and never blocks: it runs beside the handler pool, which only ever sees
  // requests for other paths (answered 404).
  options.direct_paths = {"/metrics"};
  options.handler_threads = 1;
  return http::StartServer(wg, "", exposition->port, std::move(exposition->handler), std::move(options));
}

http::ShutdownFunc ServeMetrics(core::WaitGroup& wg) { return ServeMetrics(Instance(), wg); }

}  // namespace qlv::metrics
