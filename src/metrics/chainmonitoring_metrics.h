// The chain-monitoring half of the metrics facade: service events become chain-monitoring rates and
// gauges in the process-wide store, filed under the spooler's service name.
// Internal to this module and its tests: other modules go through metrics.h.
#pragma once

#include <string_view>

#include "chainmonitoring/store.h"

namespace qlv::metrics {

class chainmonitoringMetrics {
 public:
  explicit chainmonitoringMetrics(bool enabled) : enabled_(enabled) {}

  // Rate GetName(prefix, "AMQP") / "<messageType>_<label>", +1.
  void recordAMQPMetrics(chainmonitoring::Prefix prefix, std::string_view messageType,
                         std::string_view label) const;
  // Rate FromRS_<requestSource> / "<path>_<method>_<statusCode>", +1; nothing for an empty path.
  void recordHTTPRequest(std::string_view path, std::string_view method, std::string_view requestSource,
                         std::string_view statusCode) const;
  // Gauge FromRS_<source> / "trainmode_<mode>" set to value.
  void recordTrainMode(std::string_view source, std::string_view mode, double value) const;

  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
};

inline chainmonitoringMetrics newChainmonitoringMetrics(bool enabled) {
  return chainmonitoringMetrics(enabled);
}

}  // namespace qlv::metrics
