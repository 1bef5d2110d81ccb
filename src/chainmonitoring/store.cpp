/*
 * Keeps chain-monitoring metrics in a map from check name to a list kept sorted by title, and
 * hands out one shared object for each (check, kind, title, subtitle). Rate and Gauge take
 * metricsLock_, look the metric up through findMetric and, on a miss, build it with NewRate or
 * NewGauge and file it through addVariable; both helpers rely on the caller holding that lock.
 * ForEachMetric and ForEachStat run a visitor over one map under that map's own mutex and join the
 * visitor's errors. StoreInstance gives the single process-wide store that RateWithCheck and
 * GaugeWithCheck use.
 */
#include "chainmonitoring/store.h"

#include <algorithm>

#include "logging/logging.h"

namespace qlv::chainmonitoring {

std::string_view String(Prefix prefix) {
  switch (prefix) {
    case Prefix::FromRS:
      return "FromRS";
    case Prefix::ToRS:
      return "ToRS";
    case Prefix::FromVORA:
      return "FromVORA";
    case Prefix::ToVORA:
      return "ToVORA";
  }
  // Reached only for a value outside the four enumerators, such as static_cast<Prefix>(7).
  return "";
}

void Store::Reset() {
  std::lock_guard metricsLock(metricsLock_);
  // Takes metricsLock_ before statsLock_, the order the header sets, so Reset cannot deadlock with
  // code that takes both locks in that same order.
  std::lock_guard statsLock(statsLock_);
  metrics_.clear();
  stats_.clear();
}

std::shared_ptr<Identifiable> Store::findMetric(std::string_view check, MetricType type,
                                                std::string_view title, std::string_view subtitle) {
  auto it = metrics_.find(check);
  if (it == metrics_.end()) return nullptr;
  // The identifier to match is title then subtitle, each left out when empty: ("a", "") wants
  // {"a"}, and ("", "x") wants just {"x"}.
  std::vector<std::string_view> wanted;
  if (!title.empty()) wanted.push_back(title);
  if (!subtitle.empty()) wanted.push_back(subtitle);
  for (const auto& metric : it->second) {
    // Kind is checked first, so a rate and a gauge with the same names sit side by side in one
    // list.
    if (metric->GetMetricType() != type) continue;
    const std::vector<std::string> id = metric->GetIdentifier();
    // The four-iterator std::equal also requires equal lengths, so {"a"} does not match a metric
    // whose identifier is {"a", "x"}.
    if (std::equal(id.begin(), id.end(), wanted.begin(), wanted.end())) return metric;
  }
  return nullptr;
}

void Store::addVariable(std::string_view check, std::shared_ptr<Identifiable> variable) {
  auto it = metrics_.find(check);
  // A check seen for the first time gets an empty list; the map key is an owned copy of the view.
  if (it == metrics_.end()) it = metrics_.emplace(std::string(check), List{}).first;
  List& list = it->second;
  list.push_back(std::move(variable));
  // Re-sorting after each push keeps the list ordered by GetTitle(); stable_sort leaves equal
  // titles in filing order, which the walk order depends on.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->GetTitle() < b->GetTitle(); });
}

std::shared_ptr<RateMetric> Store::Rate(std::string_view check, std::string_view title,
                                        std::string_view subtitle) {
  std::lock_guard lock(metricsLock_);
  // The lock is held across both lookup and creation, so two threads asking for the same names
  // cannot each create their own object; the cast yields nullptr if the entry found is not a
  // RateMetric.
  if (auto found = findMetric(check, MetricType::kRate, title, subtitle)) {
    return std::dynamic_pointer_cast<RateMetric>(found);
  }
  auto created = NewRate(title, subtitle);
  // Creation fails on invalid names and nothing is filed, so every later call with the same names
  // fails and logs again.
  if (!created) {
    logging::Error().Err(created.error()).Msg("Cannot add Chain Monitoring rate metric");
    return nullptr;
  }
  addVariable(check, *created);
  logging::Debug().Msgf("Added Chain Monitoring rate metric {}", (*created)->GetTitle());
  return *created;
}

std::shared_ptr<GaugeMetric> Store::Gauge(std::string_view check, std::string_view title,
                                          std::string_view subtitle) {
  std::lock_guard lock(metricsLock_);
  // Same find-or-create path as Rate, under the same lock, for the gauge kind.
  if (auto found = findMetric(check, MetricType::kGauge, title, subtitle)) {
    return std::dynamic_pointer_cast<GaugeMetric>(found);
  }
  auto created = NewGauge(title, subtitle);
  if (!created) {
    logging::Error().Err(created.error()).Msg("Cannot add Chain monitoring gauge metric");
    return nullptr;
  }
  addVariable(check, *created);
  logging::Debug().Msgf("Added Chain Monitoring gauge metric {}", (*created)->GetTitle());
  return *created;
}

namespace {
core::Error walk(std::mutex& mu,
                 const std::map<std::string, std::vector<std::shared_ptr<Identifiable>>, std::less<>>& lists,
                 const Store::Visitor& f) {
  // The visitor runs with the lock held; std::mutex is not recursive, so a visitor that calls back
  // into the store deadlocks.
  std::lock_guard lock(mu);
  std::vector<core::Error> errs;
  for (const auto& [check, list] : lists) {
    // Every item is visited whatever f returns; each result goes to errs for one joined error.
    for (const auto& item : list) core::Append(errs, f(check, item));
  }
  return core::Join(std::move(errs));
}
}  // namespace

core::Error Store::ForEachMetric(const Visitor& f) { return walk(metricsLock_, metrics_, f); }

core::Error Store::ForEachStat(const Visitor& f) { return walk(statsLock_, stats_, f); }

Store& StoreInstance() {
  // A function-local static is built once, on the first call, even with concurrent callers, and
  // lives until exit.
  static Store store;
  return store;
}

std::shared_ptr<RateMetric> RateWithCheck(std::string_view check, std::string_view title,
                                          std::string_view subtitle) {
  return StoreInstance().Rate(check, title, subtitle);
}

std::shared_ptr<GaugeMetric> GaugeWithCheck(std::string_view check, std::string_view title,
                                            std::string_view subtitle) {
  return StoreInstance().Gauge(check, title, subtitle);
}

}  // namespace qlv::chainmonitoring
