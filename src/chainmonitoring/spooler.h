// The spooler: a background task that writes the store's metrics into the Checkmk agent's spool directory
// every flush interval, as "<name>.txt" (generic metrics) and "<name>_stats.txt" (stats).
#pragma once

#include <chrono>
#include <functional>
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

namespace qlv::chainmonitoring {

using Config = config::ChainMonitoringConfig;

inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
inline constexpr core::Duration kDefaultFlushInterval = std::chrono::seconds(5);

// "config cannot be nil" when absent; "empty or invalid service name '<service>'" when the service is
// empty or not a valid name.
core::Error Validate(const std::optional<Config>& config);

// Seams for tests; the process-wide spooler uses the defaults.
struct SpoolerOptions {
  // Where the temporary files are created; empty: $TMPDIR, else /tmp.
  std::string tempDirectory;
  // Used when the configured spool directory does not exist.
  std::string defaultSpoolDirectory = std::string(kDefaultSpoolDirectory);
  // Wall clock of the stats timestamps.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class Spooler {
 public:
  explicit Spooler(Store& store, SpoolerOptions options = {});
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Validates and keeps config; on error the previous configuration stays.
  core::Error Configure(std::optional<Config> config);

  // Starts the flush task on wg, ending when ctx is cancelled or Stop() is called. The first flush
  // happens one interval after the start. Errors: "configuration not set", the validation error,
  // "waitgroup not provided". With is_disabled set nothing starts and the result is success.
  core::Error Start(const core::ContextPtr& ctx, core::WaitGroup* wg);

  // Ends the flush task if one runs; no flush happens at stop. Does not wait for the task (the wait
  // group does).
  void Stop();

  // The configured service, or the placeholder "{{.Service}}" while there is no valid configuration.
  std::string GetService();

  // Writes both spool files now. Used by the task; exposed for tests and tools.
  core::Error Flush();

 private:
  // All called with mu_ held.
  bool isConfigured() const;
  std::string getSpoolFileName() const;
  std::string getSpoolDirectory() const;
  core::Duration getFlushInterval() const;
  std::string getMetricsSpoolFilePath() const;
  std::string getStatsSpoolFilePath() const;
  std::string tempDirectory() const;
  void logConfig() const;
  core::Error flushMetrics();
  core::Error flushStats();

  void run(const core::ContextPtr& ctx);
  // Only called by the flush task.
  void logErrorIfNeeded(const core::Error& err);

  // Invariant after construction.
  Store& store_;
  const SpoolerOptions options_;

  // Shared, guarded by mu_; flushes also hold mu_ for their whole run.
  std::mutex mu_;
  std::optional<Config> config_;
  core::ContextPtr cancel_;

  // Only used by the flush task.
  std::string previousError_;
};

// The process-wide spooler over StoreInstance(); exists before any configuration.
Spooler& SpoolerInstance();

// The operations of SpoolerInstance().
core::Error Configure(std::optional<Config> config);
core::Error Start(const core::ContextPtr& ctx, core::WaitGroup* wg);
void Stop();

// The rate or gauge (title, subtitle) of the process-wide store, filed under the spooler's service name
// as it is at this moment (the placeholder before configuration). nullptr for an invalid name.
std::shared_ptr<RateMetric> Rate(std::string_view title, std::string_view subtitle);
std::shared_ptr<GaugeMetric> Gauge(std::string_view title, std::string_view subtitle);

// "2025-05-09 10:52:57": local time, whole seconds, no zone.
std::string getChainMonitoringTimestamp(std::chrono::system_clock::time_point t);

// Renames source to destination; across file systems copies the bytes instead. The source is left
// for the caller to remove.
core::Error moveOrCopyFile(const std::string& source, const std::string& destination);

}  // namespace qlv::chainmonitoring
