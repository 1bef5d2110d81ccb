/*
 * Turns AMQP, HTTP and train-mode events into chain-monitoring rates and gauges. Each one is keyed
 * by a name from GetName and a subtitle that joins the event's fields with underscores. Every
 * method returns at once when the instance was built disabled. It touches the metric only when the
 * store hands one back.
 */
#include "metrics/chainmonitoring_metrics.h"

#include <fmt/format.h>

#include "chainmonitoring/spooler.h"

namespace qlv::metrics {

// Names are not cleaned: the store refuses (and logs) an invalid one and the event is lost for chain
// monitoring only.

void chainmonitoringMetrics::recordAMQPMetrics(chainmonitoring::Prefix prefix, std::string_view messageType,
                                               std::string_view label) const {
  if (!enabled_) return;
  // For example, messageType "measurements" and label "ok" give the subtitle "measurements_ok",
  // counted under the AMQP name for the given prefix.
  const std::string subtitle = fmt::format("{}_{}", messageType, label);
  if (auto rate = chainmonitoring::Rate(chainmonitoring::GetName(prefix, "AMQP"), subtitle))
    rate->Increment();
}

void chainmonitoringMetrics::recordHTTPRequest(std::string_view path, std::string_view method,
                                               std::string_view requestSource,
                                               std::string_view statusCode) const {
  // An empty path is skipped rather than filed under a subtitle that starts with an underscore.
  if (!enabled_ || path.empty()) return;
  const std::string subtitle = fmt::format("{}_{}_{}", path, method, statusCode);
  // Unlike AMQP, the name always carries the FromRS prefix, with the request source as its second
  // part.
  if (auto rate = chainmonitoring::Rate(
          chainmonitoring::GetName(chainmonitoring::Prefix::FromRS, requestSource), subtitle)) {
    rate->Increment();
  }
}

void chainmonitoringMetrics::recordTrainMode(std::string_view source, std::string_view mode,
                                             double value) const {
  if (!enabled_) return;
  const std::string subtitle = fmt::format("trainmode_{}", mode);
  // A gauge is overwritten rather than incremented, so only the last value for each source and
  // mode remains.
  if (auto gauge = chainmonitoring::Gauge(chainmonitoring::GetName(chainmonitoring::Prefix::FromRS, source),
                                          subtitle)) {
    gauge->SetValue(value);
  }
}

}  // namespace qlv::metrics
