/*
 * Registers five families in a shared registry when enabled, then turns each recording into a
 * label set that increments a counter and observes elapsed time in a histogram with fixed bounds,
 * or sets a gauge. Exposition merges the registry's families with process families read from /proc
 * at every scrape and serializes them as text, and MetricsHandler serves that text at /metrics
 * alone. setupBuildInfo registers build_info during configuration but adds its single series from
 * a WaitGroup task after a period, unless the context is cancelled first. When disabled, the
 * family pointers stay unset and every record method returns before touching them.
 */
#include "metrics/prometheus_metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "core/time.h"
#include "metrics/metrics.h"

namespace qlv::metrics {

namespace {

// Wall-clock elapsed seconds as a double, so 30 ms since start gives about 0.03.
double secondsSince(std::chrono::system_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
}

prometheus::Labels labels(std::initializer_list<std::pair<const char*, std::string_view>> pairs) {
  prometheus::Labels out;
  // emplace does not overwrite, so for a repeated key the first value is kept.
  for (const auto& [k, v] : pairs) out.emplace(k, std::string(v));
  return out;
}

// Builds a one-series family; every type other than Counter is stored in the gauge field.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

}  // namespace

const std::vector<double>& DefaultBuckets() {
  // Eleven upper bounds in seconds; the library adds the +Inf bucket, giving twelve buckets per
  // histogram.
  static const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // sysconf returns -1 on failure, and the ticks > 0 check below then skips every family taken
  // from the stat file.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));

  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may itself hold spaces.
  const auto close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    // Token f[i] is stat field i + 3, which gives the indices 11, 12, 17, 19, 20 and 21 used
    // below.
    for (std::string tok; rest >> tok;) f.push_back(tok);
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() > 21) {
      const double utime = std::stod(f[11]), stime = std::stod(f[12]);
      out.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                           MetricType::Counter, (utime + stime) / ticks));
      out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                           std::stod(f[20])));
      out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, std::stod(f[21]) * pageSize));
      // num_threads is field 20.
      out.push_back(single("process_threads", "Number of OS threads in the process.", MetricType::Gauge,
                           std::stod(f[17])));
      std::ifstream procStat("/proc/stat");
      for (std::string line; std::getline(procStat, line);) {
        // rfind with position 0 is a starts-with test for the boot-time line.
        if (line.rfind("btime ", 0) == 0) {
          const double boot = std::stod(line.substr(6));
          out.push_back(single("process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                               boot + std::stod(f[19]) / ticks));
          break;
        }
      }
    }
  }

  if (DIR* dir = ::opendir("/proc/self/fd")) {
    double fds = 0;
    while (const dirent* e = ::readdir(dir)) {
      // Skips the "." and ".." entries; descriptor entries are numeric names.
      if (e->d_name[0] != '.') ++fds;
    }
    ::closedir(dir);
    out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         fds - 1));  // without the descriptor of the listing itself
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(lim.rlim_cur)));
  }
  return out;
}

std::string Exposition(const prometheus::Registry& registry) {
  std::vector<prometheus::MetricFamily> families = registry.Collect();
  // Process families are read anew on each call and placed after the registry's families.
  for (auto& f : ProcessCollector().Collect()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

http::Handler MetricsHandler(std::shared_ptr<prometheus::Registry> registry) {
  // Capturing the shared_ptr keeps the registry alive for as long as any copy of the handler
  // exists.
  return [registry = std::move(registry)](http::Request& req, http::Response& resp) {
    // Only the exact path is served; a query string is not part of the path, but "/metrics/" or
    // any other path is answered 404.
    if (req.path != "/metrics") {
      resp.status = 404;
      resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
      resp.body = "404 page not found\n";
      return;
    }
    resp.status = 200;
    // Declares the Prometheus text exposition format, version 0.0.4.
    resp.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    resp.body = Exposition(*registry);
  };
}

prometheusMetrics::prometheusMetrics(bool enabled, int port, std::shared_ptr<prometheus::Registry> registry)
    : enabled_(enabled), port_(port), registry_(std::move(registry)) {
  // Disabled objects register nothing, so the families stay absent from the registry and the
  // pointers stay unset.
  if (!enabled_) return;
  // The families are owned by the registry, which this object holds through registry_, so these
  // pointers stay valid as long as the object lives.
  amqpMessageCount_ = &prometheus::BuildCounter()
                           .Name("amqp_messages_total")
                           .Help("The total number of AMQP messages.")
                           .Register(*registry_);
  amqpMessageDuration_ = &prometheus::BuildHistogram()
                              .Name("amqp_duration_time_seconds")
                              .Help("Duration of AMQP message processing and sending.")
                              .Register(*registry_);
  httpRequestCount_ = &prometheus::BuildCounter()
                           .Name("http_requests_total")
                           .Help("The total number of HTTP requests.")
                           .Register(*registry_);
  httpRequestDuration_ = &prometheus::BuildHistogram()
                              .Name("http_response_time_seconds")
                              .Help("Duration of HTTP requests.")
                              .Register(*registry_);
  trainMode_ =
      &prometheus::BuildGauge().Name("trainmode").Help("Operational mode of the train.").Register(*registry_);
}

void prometheusMetrics::recordAMQPMetrics(std::string_view address, std::string_view messageType,
                                          std::string_view result, std::string_view direction,
                                          std::chrono::system_clock::time_point startTime) const {
  if (!enabled_) return;
  const auto l = labels(
      {{"topic", address}, {"message_type", messageType}, {"result", result}, {"direction", direction}});
  // The same labels reach the same series, so two identical sends count 2.
  amqpMessageCount_->Add(l).Increment();
  // The bucket bounds are passed on every call; with DefaultBuckets they are always the same
  // eleven.
  amqpMessageDuration_->Add(l, DefaultBuckets()).Observe(secondsSince(startTime));
}

void prometheusMetrics::recordHTTPRequest(std::string_view path, std::string_view method,
                                          std::string_view requestSource, std::string_view statusCode,
                                          std::chrono::system_clock::time_point startTime) const {
  if (!enabled_) return;
  const auto l =
      labels({{"path", path}, {"method", method}, {"request_source", requestSource}, {"status", statusCode}});
  httpRequestCount_->Add(l).Increment();
  httpRequestDuration_->Add(l, DefaultBuckets()).Observe(secondsSince(startTime));
}

void prometheusMetrics::recordTrainMode(std::string_view source, std::string_view mode, double value) const {
  if (!enabled_) return;
  // A gauge holds the last value set for its source and mode pair.
  trainMode_->Add(labels({{"source", source}, {"trainmode", mode}})).Set(value);
}

void prometheusMetrics::setupBuildInfo(const std::shared_ptr<prometheusMetrics>& self,
                                       const BuildInfoConfig& build, core::Duration period,
                                       const core::ContextPtr& ctx, core::WaitGroup& wg) {
  if (!build.Enabled) return;
  auto& family = prometheus::BuildGauge()
                     .Name("build_info")
                     .Help(
                         "A metric with a constant '1' value labeled by the application name, version, "
                         "compiler version, build date and start time.")
                     .Register(*self->registry_);
  // The labels are built now, so start_time uses the local zone in force at configuration time,
  // and the compiler label is "gcc " followed by __VERSION__.
  prometheus::Labels l = labels({{"application_name", build.AppName},
                                 {"version", build.Version},
                                 {"compiler_version", "gcc " __VERSION__},
                                 {"build_date", build.BuildDate},
                                 {"start_time", core::FormatLocalRFC3339(build.StartTime)}});
  // Capturing self keeps this object, and with it the registry that owns family, alive until the
  // task ends, so the captured reference cannot dangle.
  wg.Go([self, &family, l = std::move(l), period, ctx] {
    // The wait ends early on cancellation; otherwise the series is set to 1 once and the task
    // ends, releasing the WaitGroup.
    if (ctx->WaitFor(period)) return;  // cancelled first: the series never appears
    family.Add(l).Set(1);
  });
}

}  // namespace qlv::metrics
