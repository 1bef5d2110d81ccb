// Serving "/metrics": the one part of the metrics facade that needs the HTTP server, kept apart so that
// modules which only record metrics do not link the server.
#pragma once

#include "core/wait_group.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace qlv::metrics {

// Serves "/metrics" on all interfaces at the Prometheus port of metrics with http::StartServer on wg and
// gives its shutdown function; a function that does nothing when metrics has nothing to expose (not
// configured, Prometheus off or port 0). options are handed to the server (tests use on_listening).
http::ShutdownFunc ServeMetrics(const Metrics& metrics, core::WaitGroup& wg,
                                http::ServerOptions options = {});

// ServeMetrics of the process-wide facade.
http::ShutdownFunc ServeMetrics(core::WaitGroup& wg);

}  // namespace qlv::metrics
