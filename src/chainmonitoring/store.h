// The process-wide registry of chain-monitoring metrics, filed by check name (the Checkmk service the
// lines belong to), and the direction prefixes that head metric titles.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chainmonitoring/metric.h"
#include "core/error.h"

namespace qlv::chainmonitoring {

// Direction of what a metric counts, seen from the train.
enum class Prefix : int { FromRS = 0, ToRS = 1, FromVORA = 2, ToVORA = 3 };
std::string_view String(Prefix prefix);

// The prefix's text and the names joined with "_": GetName(Prefix::FromRS, "VOZ") is "FromRS_VOZ".
template <typename... Names>
std::string GetName(Prefix prefix, const Names&... names) {
  std::string out(String(prefix));
  ((out += '_', out += std::string_view(names)), ...);
  return out;
}

// Stands for the spooler's configured service name until it is known; replaced when lines are written.
inline constexpr std::string_view kServicePlaceholder = "{{.Service}}";

class Store {
 public:
  using Visitor = std::function<core::Error(const std::string& check, const std::shared_ptr<Identifiable>&)>;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Empties the store.
  void Reset();

  // Finds or creates the metric (check, title, subtitle) of that kind; an empty subtitle means none. The
  // same arguments always give the same object. nullptr when a name is invalid (logged at error level on
  // every call) or when the entry found is of another class.
  std::shared_ptr<RateMetric> Rate(std::string_view check, std::string_view title, std::string_view subtitle);
  std::shared_ptr<GaugeMetric> Gauge(std::string_view check, std::string_view title,
                                     std::string_view subtitle);

  // Calls f for every metric, per check in ascending GetTitle() order (equal titles in filing order),
  // under the store's lock: f must not call back into the store. Every error of f is joined into the
  // result; none stops the walk.
  core::Error ForEachMetric(const Visitor& f);
  core::Error ForEachStat(const Visitor& f);

 private:
  using List = std::vector<std::shared_ptr<Identifiable>>;

  // Called with metricsLock_ held.
  std::shared_ptr<Identifiable> findMetric(std::string_view check, MetricType type, std::string_view title,
                                           std::string_view subtitle);
  void addVariable(std::string_view check, std::shared_ptr<Identifiable> variable);

  // Lock order: metricsLock_ before statsLock_, and both before any metric's own lock.
  std::mutex metricsLock_;
  std::map<std::string, List, std::less<>> metrics_;  // guarded by metricsLock_
  std::mutex statsLock_;
  std::map<std::string, List, std::less<>> stats_;  // guarded by statsLock_
};

// The process-wide store; exists before any configuration.
Store& StoreInstance();

// Store::Rate and Store::Gauge on the process-wide store with an explicit check name.
std::shared_ptr<RateMetric> RateWithCheck(std::string_view check, std::string_view title,
                                          std::string_view subtitle);
std::shared_ptr<GaugeMetric> GaugeWithCheck(std::string_view check, std::string_view title,
                                            std::string_view subtitle);

}  // namespace qlv::chainmonitoring
