/*
 * Checks the metrics facade without sockets: configuration checks, the stats middleware, AMQP and
 * train-mode recording, the chain-monitoring bridge, the delayed build_info series, local RFC 3339
 * formatting and the process families. Each test gives the facade its own prometheus::Registry and
 * reads values back through Collect with seriesValue and seriesCount. Chain-monitoring results are
 * read by title from the process-wide store with cmLine. That store is not reset between tests, so
 * a title recorded once stays visible to every later test, and each test records under titles of
 * its own.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <algorithm>

#include "chainmonitoring/spooler.h"
#include "core/time.h"
#include "logging/logging.h"
#include "metrics/chainmonitoring_metrics.h"
#include "metrics/prometheus_metrics.h"

namespace qlv::metrics {
namespace {

using namespace std::chrono_literals;
using chainmonitoring::Prefix;

// The value of one series of a registry family, or nullopt when the series does not exist.
std::optional<double> seriesValue(const prometheus::Registry& registry, const std::string& family,
                                  const std::map<std::string, std::string>& wanted) {
  // Collect builds fresh snapshots on each call, so a value read here reflects every recording
  // made before the call.
  for (const auto& f : registry.Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      // The label set must match exactly: a series with an extra or a missing label is skipped,
      // not treated as a partial match.
      if (got != wanted) continue;
      switch (f.type) {
        case prometheus::MetricType::Counter:
          return m.counter.value;
        case prometheus::MetricType::Gauge:
          return m.gauge.value;
        case prometheus::MetricType::Histogram:
          // For a histogram the sample count is returned, so two observations read as 2.0 whatever
          // their durations were.
          return static_cast<double>(m.histogram.sample_count);
        default:
          return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Gives the number of series in the named family, or 0 when no such family is registered; a family
// registered with no series yet also gives 0.
std::size_t seriesCount(const prometheus::Registry& registry, const std::string& family) {
  for (const auto& f : registry.Collect()) {
    if (f.name == family) return f.metric.size();
  }
  return 0;
}

// The line of a chain-monitoring metric in the process-wide store, found without creating anything.
std::string cmLine(const std::string& title) {
  // Stays empty when no metric carries the title, which the tests use to prove that nothing was
  // created. When a metric has several lines, the last one wins.
  std::string out;
  chainmonitoring::StoreInstance().ForEachMetric(
      [&](const std::string&, const std::shared_ptr<chainmonitoring::Identifiable>& m) -> core::Error {
        if (m->GetTitle() == title) {
          // The reference dynamic_cast throws std::bad_cast if a matching metric is not a
          // Marshaler.
          for (const auto& l : dynamic_cast<chainmonitoring::Marshaler&>(*m).MarshalLines()) out = l;
        }
        return {};
      });
  return out;
}

http::Request makeRequest(std::string method, const std::string& target) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  // Only the path loses the query; the target keeps it, so "/x?a=1" gives path "/x" and target
  // "/x?a=1".
  req.path = target.substr(0, target.find('?'));
  return req;
}

Config promConfig(bool chainmonitoring, bool enabled, long long port) {
  return Config{chainmonitoring, PrometheusConfig{port, enabled}};
}

TEST(ConfigureTest, ErrorsAndValidCombinations) {
  struct Case {
    std::string name;
    std::optional<Config> config;
    core::Error want;
  };
  // Absent config and config with no kind enabled are errors; a disabled Prometheus section counts
  // as not enabled, and port zero is refused only while Prometheus is enabled.
  const Case cases[] = {
      {"absent", std::nullopt, ErrConfigNil},
      {"nothing enabled", Config{false, std::nullopt}, ErrNoMetricsTypesEnabled},
      {"prometheus disabled", promConfig(false, false, 9100), ErrNoMetricsTypesEnabled},
      {"port zero", promConfig(true, true, 0), ErrPrometheusPortZero},
      {"chain monitoring only", Config{true, std::nullopt}, core::Error{}},
      {"prometheus off with a port", promConfig(true, false, 9100), core::Error{}},
      {"prometheus only", promConfig(false, true, 9100), core::Error{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = std::make_shared<prometheus::Registry>();
    Metrics m({.registry = registry});
    core::WaitGroup wg;
    auto ctx = core::Context::WithCancel(core::Context::Background());
    const core::Error err = m.Configure(ctx, wg, c.config, BuildInfoConfig{});
    // core::Error converts to true when it holds an error, so an empty want means the result must
    // be Ok.
    EXPECT_TRUE(c.want ? core::Is(err, c.want) : err.Ok()) << err.Text();
    // Configured reports true exactly when Configure returned no error.
    EXPECT_EQ(m.Configured(), !c.want);
    // c.config is only dereferenced when no error is wanted, which rules out the absent case,
    // whose want is ErrConfigNil.
    const bool promOn = !c.want && c.config->prometheus && c.config->prometheus->enabled;
    // Recording runs whatever the outcome; the AMQP series must exist only when Prometheus is on.
    m.RecordAMQPMetrics(Prefix::ToVORA, "addr", "measurements", "sent_ok", "tx",
                        std::chrono::system_clock::now());
    EXPECT_EQ(
        seriesValue(
            *registry, "amqp_messages_total",
            {{"topic", "addr"}, {"message_type", "measurements"}, {"result", "sent_ok"}, {"direction", "tx"}})
            .has_value(),
        promOn);
    // Without Prometheus on a port, nothing is served.
    if (!promOn) {
      EXPECT_FALSE(m.GetExposition().has_value());
    }
  }
  EXPECT_EQ(ErrConfigNil.Text(), "config cannot be nil");
  EXPECT_EQ(ErrNoMetricsTypesEnabled.Text(), "no metrics types enabled");
  EXPECT_EQ(ErrPrometheusPortZero.Text(), "port cannot be zero when prometheus is enabled");
}

// The process-wide facade does nothing until configured, also after a failed Configure.
TEST(FacadeTest, UnconfiguredInstanceRecordsNothing) {
  // This holds only if no earlier test in the process has configured the shared instance.
  ASSERT_FALSE(Instance().Configured());
  core::WaitGroup wg;
  // A failed Configure must leave the instance unconfigured, so every free-function call below has
  // to be a no-op.
  EXPECT_TRUE(core::Is(Configure(core::Context::Background(), wg, std::nullopt, {}), ErrConfigNil));
  RecordAMQPMetrics(Prefix::ToVORA, "addr", "measurements", "unconfigured", "tx",
                    std::chrono::system_clock::now());
  RecordTrainMode("VOZ_hvac_unconfigured", "Normal", 1);
  http::Request req = makeRequest("PUT", "/x");
  http::Response resp;
  // The wrapped handler sets no status, which is why the chain-monitoring title checked below ends
  // in _200.
  RecordStatsMiddleware({{"/x", "unconfigured"}}, {}, "VOZ")([](auto&, auto&) {})(req, resp);
  EXPECT_EQ(cmLine("ToVORA_AMQP,measurements_unconfigured"), "");
  EXPECT_EQ(cmLine("FromRS_VOZ_hvac_unconfigured,trainmode_Normal"), "");
  EXPECT_EQ(cmLine("FromRS_VOZ,unconfigured_PUT_200"), "");
  // The process-wide default registry must not even gain the HTTP family's series.
  EXPECT_EQ(seriesCount(*DefaultRegistry(), "http_requests_total"), 0u);
  EXPECT_FALSE(Instance().GetExposition().has_value());
}

// The middleware records after the handler ran, with the status the handler left (200 untouched).
TEST(MiddlewareTest, RecordsPathSourceAndStatus) {
  auto registry = std::make_shared<prometheus::Registry>();
  Metrics m({.registry = registry});
  core::WaitGroup wg;
  ASSERT_FALSE(m.Configure(core::Context::Background(), wg, promConfig(true, true, 9100), {}));
  const std::string path = "/v1.0/TrainSystemsMonitoringDataMeasurements";
  // The first map turns an exact route into its path label, the second gives a request source per
  // route, and "VOZ" is the source when no entry matches.
  auto mw = m.RecordStatsMiddleware({{path, "mw_measurements_v1"}}, {{"/other", "SRC"}}, "VOZ");

  struct Case {
    std::string method, target;
    int status;  // 0: the handler only writes a body
    std::string wantPath, wantSource, wantStatus;
  };
  // Rows: an explicit status, an error status, a body-only answer that keeps the default 200, a
  // query string that makes the route fall back to "unknown", and a route with its own source.
  // Every row has a distinct label set, so each series counts 1.
  const Case cases[] = {
      {"PUT", path, 204, "mw_measurements_v1", "VOZ", "204"},
      {"POST", path, 400, "mw_measurements_v1", "VOZ", "400"},
      {"PUT", path, 0, "mw_measurements_v1", "VOZ", "200"},
      {"PUT", path + "?a=1", 204, "unknown", "VOZ", "204"},
      {"GET", "/other", 0, "unknown", "SRC", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.method);
    bool ran = false;
    auto handler = mw([&](http::Request&, http::Response& resp) {
      ran = true;
      // Nothing may be recorded before the handler has answered.
      EXPECT_FALSE(seriesValue(*registry, "http_requests_total",
                               {{"path", c.wantPath},
                                {"method", c.method},
                                {"request_source", c.wantSource},
                                {"status", c.wantStatus}})
                       .has_value());
      if (c.status != 0) resp.status = c.status;
      resp.body = "x";
    });
    http::Request req = makeRequest(c.method, c.target);
    http::Response resp;
    handler(req, resp);
    EXPECT_TRUE(ran);
    const std::map<std::string, std::string> labels{{"path", c.wantPath},
                                                    {"method", c.method},
                                                    {"request_source", c.wantSource},
                                                    {"status", c.wantStatus}};
    EXPECT_EQ(seriesValue(*registry, "http_requests_total", labels), 1.0);
    EXPECT_EQ(seriesValue(*registry, "http_response_time_seconds", labels), 1.0);
    // The title is FromRS_<source>,<path>_<method>_<status>; for the first row that is
    // "FromRS_VOZ,mw_measurements_v1_PUT_204", marshalled as "multi,rate <title> 1".
    EXPECT_EQ(
        cmLine("FromRS_" + c.wantSource + "," + c.wantPath + "_" + c.method + "_" + c.wantStatus),
        "multi,rate FromRS_" + c.wantSource + "," + c.wantPath + "_" + c.method + "_" + c.wantStatus + " 1");
  }
}

// Two dispatches with the same outcome give one series counting 2, in both back ends.
TEST(RecorderTest, AMQPAndTrainMode) {
  auto registry = std::make_shared<prometheus::Registry>();
  Metrics m({.registry = registry});
  core::WaitGroup wg;
  ASSERT_FALSE(m.Configure(core::Context::Background(), wg, promConfig(true, true, 9100), {}));
  const std::string address = "pubsub/vora/toshore/rec/qlv/measurements.v1";
  // Both start times are 30 ms back, so each observed duration is at least 0.03 s.
  for (int i = 0; i < 2; ++i) {
    m.RecordAMQPMetrics(Prefix::ToVORA, address, "rec", "sent_ok", "tx",
                        std::chrono::system_clock::now() - 30ms);
  }
  const std::map<std::string, std::string> labels{
      {"topic", address}, {"message_type", "rec"}, {"result", "sent_ok"}, {"direction", "tx"}};
  EXPECT_EQ(seriesValue(*registry, "amqp_messages_total", labels), 2.0);
  EXPECT_EQ(seriesValue(*registry, "amqp_duration_time_seconds", labels), 2.0);
  for (const auto& f : registry->Collect()) {
    if (f.name != "amqp_duration_time_seconds") continue;
    const auto& h = f.metric.at(0).histogram;
    // Two observations of at least 0.03 s each sum to at least 0.06 s.
    EXPECT_GE(h.sample_sum, 0.06);
    ASSERT_EQ(h.bucket.size(), 12u);  // the eleven default bounds and +Inf
    EXPECT_EQ(h.bucket[0].upper_bound, 0.005);
    EXPECT_EQ(h.bucket[10].upper_bound, 10);
    // Index 2 is the 0.025 bound (after 0.005 and 0.01), and both samples lie above it, so nothing
    // is counted there yet.
    EXPECT_EQ(h.bucket[2].cumulative_count, 0u);  // 30 ms is above 0.025 s
  }
  EXPECT_EQ(cmLine("ToVORA_AMQP,rec_sent_ok"), "multi,rate ToVORA_AMQP,rec_sent_ok 2");

  m.RecordTrainMode("VOZ_hvacrec", "Normal", 1.0);
  m.RecordTrainMode("VOZ_hvacrec", "Normal", 0.0);
  // A gauge keeps the last value set, so the 1.0 is overwritten by 0.0.
  EXPECT_EQ(seriesValue(*registry, "trainmode", {{"source", "VOZ_hvacrec"}, {"trainmode", "Normal"}}), 0.0);
  EXPECT_EQ(cmLine("FromRS_VOZ_hvacrec,trainmode_Normal"),
            "multi,gauge FromRS_VOZ_hvacrec,trainmode_Normal 0.0");

  // A name the store refuses loses the event for chain monitoring only, logged on every recording.
  logging::ScopedCapture cap;
  // The space in the source makes the store refuse the title; the Prometheus gauge below is still
  // set.
  m.RecordTrainMode("VOZ_hvac 9", "Park", 1.0);
  m.RecordTrainMode("VOZ_hvac 9", "Park", 1.0);
  EXPECT_EQ(cap.Find("Cannot add Chain monitoring gauge metric").size(), 2u);
  EXPECT_EQ(seriesValue(*registry, "trainmode", {{"source", "VOZ_hvac 9"}, {"trainmode", "Park"}}), 1.0);
}

TEST(BridgeTest, DisabledTouchesNothingEnabledUsesTitles) {
  // A disabled bridge must create no store entry at all, so every title below reads back empty.
  const chainmonitoringMetrics off = newChainmonitoringMetrics(false);
  off.recordAMQPMetrics(Prefix::ToVORA, "bridgeoff", "sent_ok");
  off.recordHTTPRequest("bridgeoff", "PUT", "VOZ", "204");
  off.recordTrainMode("VOZ_hvacoff", "Normal", 1);
  EXPECT_EQ(cmLine("ToVORA_AMQP,bridgeoff_sent_ok"), "");
  EXPECT_EQ(cmLine("FromRS_VOZ,bridgeoff_PUT_204"), "");
  EXPECT_EQ(cmLine("FromRS_VOZ_hvacoff,trainmode_Normal"), "");

  const chainmonitoringMetrics on = newChainmonitoringMetrics(true);
  on.recordAMQPMetrics(Prefix::FromVORA, "bridge", "sent_nok");
  on.recordHTTPRequest("bridge", "POST", "SRC", "400");
  on.recordHTTPRequest("", "POST", "SRC", "400");  // an empty path records nothing
  on.recordTrainMode("VOZ_hvac2", "Depot", 1);
  // AMQP titles are <prefix>_AMQP,<messageType>_<result>, so FromVORA with "bridge" and "sent_nok"
  // gives "FromVORA_AMQP,bridge_sent_nok".
  EXPECT_EQ(cmLine("FromVORA_AMQP,bridge_sent_nok"), "multi,rate FromVORA_AMQP,bridge_sent_nok 1");
  EXPECT_EQ(cmLine("FromRS_SRC,bridge_POST_400"), "multi,rate FromRS_SRC,bridge_POST_400 1");
  EXPECT_EQ(cmLine("FromRS_SRC,_POST_400"), "");
  // Gauge lines print the value with one decimal, so 1 becomes "1.0".
  EXPECT_EQ(cmLine("FromRS_VOZ_hvac2,trainmode_Depot"), "multi,gauge FromRS_VOZ_hvac2,trainmode_Depot 1.0");
}

// build_info appears once, after the build-information period, and never when the service stops first.
TEST(BuildInfoTest, SetOnceAfterPeriodUnlessCancelled) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1746787977));
  const BuildInfoConfig build = NewBuildInfoConfig("qlv_kwx", "1.2.3", "Fri May  9 10:52:57 UTC 2025", start);
  EXPECT_TRUE(build.Enabled);
  {
    auto registry = std::make_shared<prometheus::Registry>();
    // A 20 ms period lets the build-info task finish quickly, so WaitFor below can see it end.
    Metrics m({.registry = registry, .buildInfoPeriod = 20ms});
    core::WaitGroup wg;
    auto ctx = core::Context::WithCancel(core::Context::Background());
    ASSERT_FALSE(m.Configure(ctx, wg, promConfig(false, true, 9100), build));
    ASSERT_TRUE(wg.WaitFor(10s));  // the task ends after setting the series
    ASSERT_EQ(seriesCount(*registry, "build_info"), 1u);
    for (const auto& f : registry->Collect()) {
      if (f.name != "build_info") continue;
      std::map<std::string, std::string> got;
      for (const auto& l : f.metric[0].label) got[l.name] = l.value;
      EXPECT_EQ(got["application_name"], "qlv_kwx");
      EXPECT_EQ(got["version"], "1.2.3");
      EXPECT_EQ(got["build_date"], "Fri May  9 10:52:57 UTC 2025");
      // Compared through the same formatter because the label uses the local time zone in force
      // when Configure ran.
      EXPECT_EQ(got["start_time"], core::FormatLocalRFC3339(start));
      EXPECT_TRUE(got["compiler_version"].starts_with("gcc ")) << got["compiler_version"];
      EXPECT_EQ(f.metric[0].gauge.value, 1.0);
    }
  }
  {
    auto registry = std::make_shared<prometheus::Registry>();
    // An hour-long period keeps the task waiting, so only the cancel below can end it.
    Metrics m({.registry = registry, .buildInfoPeriod = 1h});
    core::WaitGroup wg;
    auto ctx = core::Context::WithCancel(core::Context::Background());
    ASSERT_FALSE(m.Configure(ctx, wg, promConfig(false, true, 9100), build));
    EXPECT_FALSE(wg.WaitFor(0s));  // the task is registered
    ctx->Cancel();
    ASSERT_TRUE(wg.WaitFor(10s));
    // Cancelling before the period ends means the family stays without a series.
    EXPECT_EQ(seriesCount(*registry, "build_info"), 0u);
  }
  {
    // Disabled build information registers nothing and starts no task.
    auto registry = std::make_shared<prometheus::Registry>();
    Metrics m({.registry = registry, .buildInfoPeriod = 1ms});
    core::WaitGroup wg;
    ASSERT_FALSE(
        m.Configure(core::Context::Background(), wg, promConfig(false, true, 9100), BuildInfoConfig{}));
    // A WaitGroup with nothing registered is done at once, which proves no task was started.
    EXPECT_TRUE(wg.WaitFor(0s));
  }
}

TEST(BuildInfoTest, RFC3339) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, since setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1746787977));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With UTC the offset is written as "Z"; with the second zone it is written as a numeric offset,
  // here +02:00.
  EXPECT_EQ(core::FormatLocalRFC3339(t), "2025-05-09T10:52:57Z");
  ::setenv("TZ", "Europe/Zurich", 1);
  ::tzset();
  EXPECT_EQ(core::FormatLocalRFC3339(t), "2025-05-09T12:52:57+02:00");
  // Restores the previous zone, or removes TZ if it was unset, and calls tzset so later tests see
  // the original zone.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ProcessCollectorTest, StandardFamilies) {
  std::map<std::string, double> got;
  for (const auto& f : ProcessCollector().Collect()) {
    // Each process family holds exactly one series, so element 0 carries its value; counters and
    // gauges keep it in different fields.
    got[f.name] =
        f.type == prometheus::MetricType::Counter ? f.metric.at(0).counter.value : f.metric.at(0).gauge.value;
  }
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
        "process_open_fds", "process_max_fds", "process_start_time_seconds", "process_threads"}) {
    EXPECT_TRUE(got.contains(name)) << name;
  }
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  EXPECT_GE(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  EXPECT_GE(got["process_open_fds"], 3);
  EXPECT_GE(got["process_threads"], 1);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Start time is derived from clock ticks, so one second of slack above now is allowed; the lower
  // bound only requires a start within the last hour.
  EXPECT_LE(got["process_start_time_seconds"], now + 1);
  EXPECT_GT(got["process_start_time_seconds"], now - 3600);
}

}  // namespace
}  // namespace qlv::metrics
