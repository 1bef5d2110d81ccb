// The Prometheus half of the metrics facade: the event families in a registry, the build-information
// gauge, the standard process families and the text exposition of "/metrics".
// Internal to this module and its tests: other modules go through metrics.h.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/wait_group.h"
#include "http/http.h"

namespace qlv::metrics {

struct BuildInfoConfig;

// Upper bounds of the histogram buckets, in seconds (+Inf is implicit).
const std::vector<double>& DefaultBuckets();

// The process families read from /proc at every collection: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds. Families that cannot be read are left out.
class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

// Serves the Prometheus text exposition of registry plus the process families on "/metrics" (any
// method); every other path answers 404.
http::Handler MetricsHandler(std::shared_ptr<prometheus::Registry> registry);

// The exposition text itself.
std::string Exposition(const prometheus::Registry& registry);

class prometheusMetrics {
 public:
  // Registers the five event families in registry when enabled.
  prometheusMetrics(bool enabled, int port, std::shared_ptr<prometheus::Registry> registry);

  bool enabled() const { return enabled_; }
  int port() const { return port_; }
  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

  void recordAMQPMetrics(std::string_view address, std::string_view messageType, std::string_view result,
                         std::string_view direction, std::chrono::system_clock::time_point startTime) const;
  void recordHTTPRequest(std::string_view path, std::string_view method, std::string_view requestSource,
                         std::string_view statusCode, std::chrono::system_clock::time_point startTime) const;
  void recordTrainMode(std::string_view source, std::string_view mode, double value) const;

  // When build is enabled: registers build_info and starts a task on wg that sets its one series to 1
  // after period, unless ctx is cancelled first. The task keeps self alive.
  static void setupBuildInfo(const std::shared_ptr<prometheusMetrics>& self, const BuildInfoConfig& build,
                             core::Duration period, const core::ContextPtr& ctx, core::WaitGroup& wg);

 private:
  // Invariant after construction; the families live in registry_ and are safe for concurrent use.
  bool enabled_;
  int port_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* amqpMessageCount_ = nullptr;
  prometheus::Family<prometheus::Histogram>* amqpMessageDuration_ = nullptr;
  prometheus::Family<prometheus::Counter>* httpRequestCount_ = nullptr;
  prometheus::Family<prometheus::Histogram>* httpRequestDuration_ = nullptr;
  prometheus::Family<prometheus::Gauge>* trainMode_ = nullptr;
};

}  // namespace qlv::metrics
