/*
 * Keeps the facade's configuration as one immutable State snapshot behind a mutex. Configure
 * validates its input, builds a fresh State and then swaps it in. Each record call copies the
 * shared pointer and, when it is set, forwards the event to chain monitoring and then to
 * Prometheus. The free functions route through a single function-local static instance. The HTTP
 * middleware resolves route name and source before calling the next handler and records
 * afterwards, either at once or, for deferred requests, from a reply callback.
 */
#include "metrics/metrics.h"

#include <prometheus/registry.h>

#include "metrics/chainmonitoring_metrics.h"
#include "metrics/prometheus_metrics.h"

namespace qlv::metrics {

// Built whole and never changed, so a reader holding a snapshot sees config, build info and both
// back ends consistent even while Configure replaces it.
struct Metrics::State {
  Config config;
  BuildInfoConfig buildInfo;
  chainmonitoringMetrics cm;
  std::shared_ptr<prometheusMetrics> prom;
};

BuildInfoConfig NewBuildInfoConfig(std::string appName, std::string version, std::string buildDate,
                                   std::chrono::system_clock::time_point startTime) {
  return BuildInfoConfig{std::move(appName), std::move(version), std::move(buildDate), true, startTime};
}

std::shared_ptr<prometheus::Registry> DefaultRegistry() {
  // Function-local static, so it is created once on first call, and every Metrics without its own
  // Options registry shares it.
  static const auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}

Metrics::Metrics() : Metrics(Options{}) {}

Metrics::Metrics(Options options) : options_(std::move(options)) {}

Metrics::~Metrics() = default;

std::shared_ptr<const Metrics::State> Metrics::state() const {
  // The lock guards only the pointer copy; callers then use the State without holding it.
  std::lock_guard lock(mu_);
  return state_;
}

bool Metrics::Configured() const { return state() != nullptr; }

core::Error Metrics::Configure(const core::ContextPtr& ctx, core::WaitGroup& wg,
                               const std::optional<Config>& config, const BuildInfoConfig& buildInfo) {
  if (!config) return ErrConfigNil;
  // A missing prometheus record counts as disabled.
  const bool promEnabled = config->prometheus && config->prometheus->enabled;
  if (!config->chainmonitoring && !promEnabled) return ErrNoMetricsTypesEnabled;
  // The port is checked only when Prometheus is on, so a disabled record with port 0 passes.
  if (promEnabled && config->prometheus->port == 0) return ErrPrometheusPortZero;

  auto registry = options_.registry ? options_.registry : DefaultRegistry();
  const int port = config->prometheus ? static_cast<int>(config->prometheus->port) : 0;
  // Created even when disabled, so s->prom is never null in the record calls below.
  auto prom = std::make_shared<prometheusMetrics>(promEnabled, port, std::move(registry));
  if (promEnabled) prometheusMetrics::setupBuildInfo(prom, buildInfo, options_.buildInfoPeriod, ctx, wg);

  // All checks ran above, so an error return leaves state_ untouched. A later successful Configure
  // replaces the snapshot, while snapshots already taken by readers stay alive.
  auto state = std::make_shared<const State>(
      State{*config, buildInfo, newChainmonitoringMetrics(config->chainmonitoring), std::move(prom)});
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  return {};
}

void Metrics::RecordAMQPMetrics(chainmonitoring::Prefix prefix, std::string_view address,
                                AMQPMessageType messageType, std::string_view label,
                                std::string_view direction,
                                std::chrono::system_clock::time_point start) const {
  const auto s = state();
  // Unconfigured: the event is dropped silently.
  if (!s) return;
  s->cm.recordAMQPMetrics(prefix, messageType, label);
  s->prom->recordAMQPMetrics(address, messageType, label, direction, start);
}

void Metrics::RecordTrainMode(std::string_view source, std::string_view mode, double value) const {
  const auto s = state();
  if (!s) return;
  s->cm.recordTrainMode(source, mode, value);
  s->prom->recordTrainMode(source, mode, value);
}

void Metrics::recordHTTPMetrics(std::string_view path, std::string_view method, std::string_view source,
                                std::string_view statusCode,
                                std::chrono::system_clock::time_point startTime) const {
  const auto s = state();
  if (!s) return;
  s->cm.recordHTTPRequest(path, method, source, statusCode);
  s->prom->recordHTTPRequest(path, method, source, statusCode, startTime);
}

http::Middleware Metrics::RecordStatsMiddleware(EndpointMap knownEndpoints, EndpointMap endpointSources,
                                                std::string defaultSource) const {
  // Shared between the handler chain and any reply callbacks, which can run after this call
  // returns.
  auto tables = std::make_shared<const std::tuple<EndpointMap, EndpointMap, std::string>>(
      std::move(knownEndpoints), std::move(endpointSources), std::move(defaultSource));
  // Captures this, so the Metrics must outlive every handler built from this middleware.
  return [this, tables](http::Handler next) -> http::Handler {
    return [this, tables, next = std::move(next)](http::Request& req, http::Response& resp) {
      const auto start = std::chrono::system_clock::now();
      const auto& [known, sources, fallback] = *tables;
      // Looked up before next runs, keyed on the target exactly as received, including any query
      // string.
      const auto name = known.find(req.target);
      const auto source = sources.find(req.target);
      next(req, resp);
      const std::string_view route =
          name != known.end() ? std::string_view(name->second) : std::string_view("unknown");
      // fallback lives in the shared tables, so the view stays valid inside the deferred callback.
      const std::string_view from = source != sources.end() ? std::string_view(source->second) : fallback;
      // A deferred request has no final status yet, so recording waits for the reply.
      if (!req.Deferred()) {
        recordHTTPMetrics(route, req.method, from, std::to_string(resp.status), start);
        return;
      }
      // Answered later: recorded with the answer (route and from view the tables, kept alive here).
      req.on_reply.push_back(
          [this, tables, route, from, method = req.method, start](const http::Response& r) {
            recordHTTPMetrics(route, method, from, std::to_string(r.status), start);
          });
    };
  };
}

std::optional<Metrics::Exposition> Metrics::GetExposition() const {
  const auto s = state();
  // A disabled Prometheus may still carry its configured port, so enabled is checked as well as
  // the port.
  if (!s || !s->prom->enabled() || s->prom->port() == 0) return std::nullopt;
  return Exposition{s->prom->port(), MetricsHandler(s->prom->registry())};
}

Metrics& Instance() {
  // Default Options: the shared DefaultRegistry and a 60-second build-info delay.
  static Metrics instance;
  return instance;
}

core::Error Configure(const core::ContextPtr& ctx, core::WaitGroup& wg, const std::optional<Config>& config,
                      const BuildInfoConfig& buildInfo) {
  return Instance().Configure(ctx, wg, config, buildInfo);
}

void RecordAMQPMetrics(chainmonitoring::Prefix prefix, std::string_view address, AMQPMessageType messageType,
                       std::string_view label, std::string_view direction,
                       std::chrono::system_clock::time_point start) {
  Instance().RecordAMQPMetrics(prefix, address, messageType, label, direction, start);
}

void RecordTrainMode(std::string_view source, std::string_view mode, double value) {
  Instance().RecordTrainMode(source, mode, value);
}

http::Middleware RecordStatsMiddleware(EndpointMap knownEndpoints, EndpointMap endpointSources,
                                       std::string defaultSource) {
  return Instance().RecordStatsMiddleware(std::move(knownEndpoints), std::move(endpointSources),
                                          std::move(defaultSource));
}

}  // namespace qlv::metrics
