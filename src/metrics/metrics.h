// The metrics facade: the one place through which the service reports AMQP sends, HTTP requests and
// train modes. One process-wide instance, unconfigured (every record operation does nothing) until
// Configure succeeds; it then fans each event out to chain monitoring and to Prometheus.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chainmonitoring/store.h"
#include "config/service_config.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/wait_group.h"
#include "http/http.h"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace qlv::metrics {

using Config = config::MetricsConfig;
using PrometheusConfig = config::PrometheusConfig;

// The kind of AMQP message counted; this service passes "measurements".
using AMQPMessageType = std::string_view;

// Published as build_info. Built by start-up, not read from the configuration file.
struct BuildInfoConfig {
  std::string AppName;
  std::string Version;
  std::string BuildDate;
  bool Enabled = false;
  std::chrono::system_clock::time_point StartTime{};
};

// Enabled, with the four values as given.
BuildInfoConfig NewBuildInfoConfig(std::string appName, std::string version, std::string buildDate,
                                   std::chrono::system_clock::time_point startTime);

inline const core::Error ErrConfigNil = core::Error::New("config cannot be nil");
inline const core::Error ErrNoMetricsTypesEnabled = core::Error::New("no metrics types enabled");
inline const core::Error ErrPrometheusPortZero =
    core::Error::New("port cannot be zero when prometheus is enabled");

// URI as received (path plus "?query") -> name used in metrics.
using EndpointMap = std::map<std::string, std::string, std::less<>>;

// The process-wide registry the Prometheus families are kept in.
std::shared_ptr<prometheus::Registry> DefaultRegistry();

class Metrics {
 public:
  struct Options {
    // nullptr: DefaultRegistry().
    std::shared_ptr<prometheus::Registry> registry;
    // Delay after Configure at which build_info is set.
    core::Duration buildInfoPeriod = std::chrono::seconds(60);
  };

  Metrics();
  explicit Metrics(Options options);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Errors, checked in this order, leaving the instance as it was: ErrConfigNil (config absent),
  // ErrNoMetricsTypesEnabled (neither chain monitoring nor an enabled prometheus record),
  // ErrPrometheusPortZero. With Prometheus enabled the families are registered, and when buildInfo is
  // enabled a task on wg sets build_info once after the build-information period unless ctx ends first.
  core::Error Configure(const core::ContextPtr& ctx, core::WaitGroup& wg, const std::optional<Config>& config,
                        const BuildInfoConfig& buildInfo);
  bool Configured() const;

  void RecordAMQPMetrics(chainmonitoring::Prefix prefix, std::string_view address,
                         AMQPMessageType messageType, std::string_view label, std::string_view direction,
                         std::chrono::system_clock::time_point start) const;
  void RecordTrainMode(std::string_view source, std::string_view mode, double value) const;
  // statusCode in decimal.
  void recordHTTPMetrics(std::string_view path, std::string_view method, std::string_view source,
                         std::string_view statusCode, std::chrono::system_clock::time_point startTime) const;

  // Records every request after the next handler has run: path name from knownEndpoints ("unknown"
  // when absent), source from endpointSources (defaultSource when absent), both looked up by the
  // request URI as received (query included), and the status the handler left in the response.
  http::Middleware RecordStatsMiddleware(EndpointMap knownEndpoints, EndpointMap endpointSources,
                                         std::string defaultSource) const;

  // What serves "/metrics": the Prometheus port and the handler writing the registry in the text
  // format. Absent when not configured, Prometheus is off or the port is 0.
  struct Exposition {
    int port = 0;
    http::Handler handler;
  };
  std::optional<Exposition> GetExposition() const;

 private:
  struct State;
  std::shared_ptr<const State> state() const;

  const Options options_;
  // Written by Configure only; readers take a snapshot.
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;
};

// The process-wide facade.
Metrics& Instance();

// The operations of Instance().
core::Error Configure(const core::ContextPtr& ctx, core::WaitGroup& wg, const std::optional<Config>& config,
                      const BuildInfoConfig& buildInfo);
void RecordAMQPMetrics(chainmonitoring::Prefix prefix, std::string_view address, AMQPMessageType messageType,
                       std::string_view label, std::string_view direction,
                       std::chrono::system_clock::time_point start);
void RecordTrainMode(std::string_view source, std::string_view mode, double value);
http::Middleware RecordStatsMiddleware(EndpointMap knownEndpoints, EndpointMap endpointSources,
                                       std::string defaultSource);

}  // namespace qlv::metrics
