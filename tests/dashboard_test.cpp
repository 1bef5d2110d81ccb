// The Grafana dashboard against real data: the service runs with its Prometheus endpoint, a real
// Prometheus (Debian's) scrapes it every second, the test drives intake requests (the broker is down,
// so sends fail and are counted), then runs every panel query of examples/grafana/qlv_kwx.json through
// Prometheus's HTTP API. A query that does not parse or that gives no series fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "process.h"

namespace qlv::tests {
namespace {

using namespace std::chrono_literals;

constexpr char kPrometheus[] = "/usr/bin/prometheus";

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Grafana's variables as the dashboard uses them, replaced the way Grafana would for this data.
std::string expand(std::string expr) {
  for (const auto& [var, value] : {std::pair<std::string, std::string>{"$__rate_interval", "1m"},
                                   std::pair<std::string, std::string>{"$job", ".*"}}) {
    for (size_t at; (at = expr.find(var)) != std::string::npos;) expr.replace(at, var.size(), value);
  }
  return expr;
}

nlohmann::json query(int port, const std::string& expr) {
  const auto r = HttpRequest(port, "GET", "/api/v1/query?query=" + urlEncode(expr));
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded())
    return {{"status", "error"}, {"error", "HTTP " + std::to_string(r.status) + ": " + r.body}};
  return j;
}

// The number of series the query gives now, or -1 on an error.
int seriesCount(int port, const std::string& expr, std::string* error = nullptr) {
  const auto j = query(port, expr);
  if (j.value("status", "") != "success") {
    if (error) *error = j.dump();
    return -1;
  }
  return static_cast<int>(j["data"]["result"].size());
}

std::string hvacMeasurement(int seq) {
  // HVAC11: mode bit Auto, 21.5 degC, 1042 h (examples/datasets.yml layout).
  return R"({"header": {"sequenceNumber": )" + std::to_string(seq) +
         R"(, "rollingStockNumber": "4711", "messageCreation": "2026-12-16T08:52:57Z",
             "messageType": "TrainSystemsMonitoringDataMeasurements"},
            "trainSystemsMonitoringDataMeasurements": [
              {"measurementDateTime": "2026-12-16T08:52:5)" +
         std::to_string(seq % 10) + R"(Z", "data": "AQDXABIE", "measurementSetType": "HVAC11"}]})";
}

TEST(DashboardTest, EveryPanelQueryAnswersWithData) {
  if (!std::filesystem::exists(kPrometheus)) GTEST_SKIP() << "prometheus not installed";
  std::ifstream in(std::string(QLV_SOURCE_DIR) + "/examples/grafana/qlv_kwx.json");
  const auto dashboard = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  ASSERT_TRUE(dashboard.contains("panels"));

  TempDir dir;
  const std::string src = QLV_SOURCE_DIR;
  const int apiPort = FreePort(), metricsPort = FreePort(), promPort = FreePort();
  const auto cfg =
      dir.Write("qlv_kwx.yml", "server: {port: " + std::to_string(apiPort) + "}\n" +
                                   "metrics: {chainmonitoring: true, prometheus: {enabled: true, port: " +
                                   std::to_string(metricsPort) +
                                   "}}\n"
                                   "logging: {stdout_level: warning}\n"
                                   "chainmonitoring: {service: qlv_kwx, spool_directory: " +
                                   dir.path().string() +
                                   "}\n"
                                   "amqp: {url: \"amqp://127.0.0.1:1\", send_timeout: 1s}\n"
                                   "enumerations:\n  base_directory: " +
                                   src + "/examples/enumerations\n" +
                                   "  files: [{name: kwx_hvac.yml, qlv_type: measurements}, {name: "
                                   "kwx_energy.yml, qlv_type: measurements}]\n"
                                   "datasets: {filepath: " +
                                   src + "/examples/datasets.yml}\nhvacs: [\"11\"]\n");
  ChildProcess service(ServiceBinary(),
                       {.args = {"-config", cfg.string()},
                        .env = BaseEnv({{"VORA_RSU_TYPE", "KWX"}, {"VORA_RSU_NR", "4711"}})});

  const auto promCfg = dir.Write("prometheus.yml",
                                 "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                                 "scrape_configs:\n  - job_name: qlv_kwx\n"
                                 "    static_configs: [{targets: [\"127.0.0.1:" +
                                     std::to_string(metricsPort) + "\"]}]\n");
  ChildProcess prometheus(
      kPrometheus,
      {.args = {"--config.file=" + promCfg.string(), "--storage.tsdb.path=" + (dir.path() / "tsdb").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
       .env = BaseEnv(),
       .workdir = dir.path()});

  // Requests before and while Prometheus scrapes, so that every rate has two samples to work on.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int seq = 0;
  int answered = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = HttpRequest(apiPort, "PUT", "/v1.0/TrainSystemsMonitoringDataMeasurements",
                               hvacMeasurement(++seq), 2s);
    if (r.status > 0) ++answered;
    // Enough once Prometheus has three scrapes of the service holding the AMQP series.
    if (answered > 0 && seriesCount(promPort, "count_over_time(amqp_messages_total[1m]) >= 3") > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(answered, 0) << service.Stdout() << service.Stderr();
  ASSERT_GT(seriesCount(promPort, "count_over_time(amqp_messages_total[1m]) >= 3"), 0)
      << "Prometheus did not scrape the service:\n"
      << prometheus.Stderr();

  int queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      const std::string expr = expand(target.value("expr", ""));
      ++queries;
      std::string error;
      const int n = seriesCount(promPort, expr, &error);
      EXPECT_GE(n, 0) << panel.value("title", "") << ": " << expr << " does not run: " << error;
      EXPECT_GT(n, 0) << panel.value("title", "") << ": " << expr << " gives no series";
    }
  }
  EXPECT_GT(queries, 0);
}

}  // namespace
}  // namespace qlv::tests
