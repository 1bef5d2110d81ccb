// "/metrics" over real sockets: a scrape by a plain HTTP client, the exposition checked by promtool,
// and a real Prometheus server scraping and answering a query.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <prometheus/registry.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "metrics/metrics.h"
#include "metrics/prometheus_metrics.h"
#include "metrics/serve.h"

extern char** environ;

namespace qlv::metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True only when QLV_REQUIRE_SERVICES is exactly "1"; unset or any other value lets the
// external-tool tests skip.
bool requireServices() {
  const char* v = std::getenv("QLV_REQUIRE_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

// FAIL() returns from the test body, so when services are required the skip is never reached and a
// missing binary is a failure.
#define SKIP_OR_FAIL_WITHOUT(path)                          \
  if (!fs::exists(path)) {                                  \
    if (requireServices()) FAIL() << path << " is missing"; \
    GTEST_SKIP() << path << " is missing";                  \
  }

// Binding port 0 on loopback lets the kernel pick an unused port; getsockname reads the number
// back, and the socket is closed so that another socket can bind it.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct HttpResult {
  int status = 0;
  std::string body;
};

// One request as given (it should ask for "Connection: close"); the body is everything after the header
// (no chunk decoding).
std::optional<HttpResult> httpRaw(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // A 5 s receive timeout ends the read loop if the server never closes the connection.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // MSG_NOSIGNAL turns a peer that closed early into an error return instead of SIGPIPE; a short
  // send also counts as failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buf[8192];
  // Reads until end of stream, an error or the timeout, which is why the request must ask the
  // server to close.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto headerEnd = raw.find("\r\n\r\n");
  // "HTTP/1.1 204" is 12 characters with the code at offsets 9 to 11, so substr(9, 3) gives "204".
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || headerEnd == std::string::npos) return std::nullopt;
  return HttpResult{std::stoi(raw.substr(9, 3)), raw.substr(headerEnd + 4)};
}

// One GET with "Connection: close".
std::optional<HttpResult> httpGet(int port, const std::string& target) {
  return httpRaw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// mkdtemp fills in the XXXXXX of the buffer in place; the directory and everything in it are
// removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "metrics_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A configured facade with its own registry, serving "/metrics" on a free port until destroyed.
class MetricsServer {
 public:
  // registry_ is declared before metrics_, so it exists when metrics_ is built from it; the 1 ms
  // is what lets build_info appear soon after start.
  MetricsServer() : registry_(std::make_shared<prometheus::Registry>()), metrics_({registry_, 1ms}) {
    // The port is chosen first because the configuration has to name it.
    port_ = freePort();
    const auto start = std::chrono::system_clock::now();
    if (auto err = metrics_.Configure(ctx_, wg_, Config{true, PrometheusConfig{port_, true}},
                                      NewBuildInfoConfig("qlv_kwx", "1.0.0", "today", start))) {
      throw std::runtime_error(err.Text());
    }
    // The callback owns the promise through the shared_ptr it captures, so the promise stays alive
    // for as long as the server keeps the callback.
    auto listening = std::make_shared<std::promise<int>>();
    shutdown_ =
        ServeMetrics(metrics_, wg_, {.on_listening = [listening](int p) { listening->set_value(p); }});
    auto bound = listening->get_future();
    if (bound.wait_for(10s) != std::future_status::ready)
      throw std::runtime_error("metrics server not listening");
    // The listener must report the very port that was configured.
    if (bound.get() != port_) throw std::runtime_error("metrics server on another port");
  }
  ~MetricsServer() {
    // Cancelling first lets tasks waiting on the context, such as the build-info task, return; the
    // listener is then shut down and the tasks are given up to 15 s to end.
    ctx_->Cancel();
    shutdown_();
    wg_.WaitFor(15s);
  }

  // Records one HTTP request answered 204, one AMQP send and one train-mode value, so every family
  // the scrape tests look for has a series.
  void recordEvents() {
    auto mw = metrics_.RecordStatsMiddleware(
        {{"/v1.0/TrainSystemsMonitoringDataMeasurements", "measurements_v1"}}, {}, "VOZ");
    auto h = mw([](http::Request&, http::Response& resp) { resp.status = 204; });
    http::Request req;
    req.method = "PUT";
    req.target = req.path = "/v1.0/TrainSystemsMonitoringDataMeasurements";
    http::Response resp;
    h(req, resp);
    metrics_.RecordAMQPMetrics(chainmonitoring::Prefix::ToVORA,
                               "pubsub/vora/toshore/1234/qlv/measurements.v1", "measurements", "sent_ok",
                               "tx", std::chrono::system_clock::now());
    metrics_.RecordTrainMode("VOZ_hvac11", "Normal", 1.0);
  }

  int port() const { return static_cast<int>(port_); }
  prometheus::Registry& registry() { return *registry_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  Metrics metrics_;
  core::ContextPtr ctx_ = core::Context::WithCancel(core::Context::Background());
  core::WaitGroup wg_;
  long long port_ = 0;
  http::ShutdownFunc shutdown_;
};

TEST(MetricsServerTest, ScrapeAfterEvents) {
  MetricsServer server;
  server.recordEvents();
  auto res = httpGet(server.port(), "/metrics");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  for (const char* want :
       {"# TYPE http_requests_total counter", "# HELP http_requests_total The total number of HTTP requests.",
        "http_response_time_seconds_bucket{", "le=\"0.005\"", "le=\"+Inf\"", "amqp_messages_total{",
        "# TYPE trainmode gauge", "process_cpu_seconds_total", "process_open_fds",
        "process_start_time_seconds"}) {
    EXPECT_NE(res->body.find(want), std::string::npos) << want << "\n" << res->body;
  }
  // The label names appear sorted because the label set is a std::map, and the trailing 1 is the
  // count from recordEvents.
  EXPECT_NE(
      res->body.find("method=\"PUT\",path=\"measurements_v1\",request_source=\"VOZ\",status=\"204\"} 1"),
      std::string::npos)
      << res->body;

  // Any path other than /metrics is answered 404 by the handler.
  auto other = httpGet(server.port(), "/other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 404);
}

// The metrics port runs the same server: a field too large for it is answered 431 and the exposition is
// still served afterwards.
TEST(MetricsServerTest, OversizedFieldAnswered431) {
  MetricsServer server;
  // The second request puts the same oversized text into a field name instead of a field value.
  const std::string big(70000, 'a');
  for (const std::string& request :
       {"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-A: " + big + "\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX" + big + ": v\r\n\r\n"}) {
    auto res = httpRaw(server.port(), request);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 431);
    // A 200 after each 431 shows that the oversized request left the server able to serve.
    auto after = httpGet(server.port(), "/metrics");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, 200);
  }
}

// The exposition passes promtool's checks (format and naming lint).
TEST(MetricsServerTest, PromtoolAcceptsExposition) {
  SKIP_OR_FAIL_WITHOUT("/usr/bin/promtool");
  MetricsServer server;
  server.recordEvents();
  std::optional<HttpResult> res;
  // build_info is set by its task right after start; scrape once it is there.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Repeats the scrape until build_info is present or 10 s have passed; the comma expression
  // sleeps 5 ms only when the first two conditions still call for another round, and it yields
  // true so the loop goes on.
  do {
    res = httpGet(server.port(), "/metrics");
  } while ((!res || res->body.find("build_info{") == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline && (std::this_thread::sleep_for(5ms), true));
  ASSERT_TRUE(res.has_value());
  ASSERT_NE(res->body.find("build_info{"), std::string::npos);

  TempDir dir;
  const fs::path input = dir.path() / "metrics.txt";
  const fs::path output = dir.path() / "promtool.txt";
  // The temporary stream is flushed and closed at the end of this statement, before promtool reads
  // the file.
  std::ofstream(input) << res->body;
  const std::string cmd =
      "/usr/bin/promtool check metrics < " + input.string() + " > " + output.string() + " 2>&1";
  // The shell redirections collect promtool's report, which is attached to the failure message
  // below.
  const int status = std::system(cmd.c_str());
  std::ifstream out(output);
  const std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report << "\n" << res->body;
}

// A real Prometheus server scrapes the metrics server and answers a query for http_requests_total.
TEST(MetricsServerTest, PrometheusScrapesAndAnswers) {
  SKIP_OR_FAIL_WITHOUT("/usr/bin/prometheus");
  MetricsServer server;
  server.recordEvents();

  TempDir dir;
  const int promPort = freePort();
  const fs::path configFile = dir.path() / "prometheus.yml";
  // The scrape timeout has to stay below the 200 ms interval, which gives repeated scrapes within
  // the query loop.
  std::ofstream(configFile) << "global:\n  scrape_interval: 200ms\n  scrape_timeout: 150ms\n"
                            << "scrape_configs:\n  - job_name: qlv\n    static_configs:\n"
                            << "      - targets: ['127.0.0.1:" << server.port() << "']\n";
  const std::string logFile = (dir.path() / "prometheus.log").string();
  std::vector<std::string> args = {"/usr/bin/prometheus", "--config.file=" + configFile.string(),
                                   "--storage.tsdb.path=" + (dir.path() / "data").string(),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to the log file first, and descriptor 2 is then duplicated from it; the
  // order matters because 1 must be open before dup2.
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Terminates and reaps the child on every exit path, failed assertions included; it is declared
  // after dir, so it runs first and Prometheus stops before its data directory is removed.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reap{pid};

  const std::string query = "/api/v1/query?query=http_requests_total";
  std::string last;
  bool found = false;
  // The budget covers Prometheus start-up plus the first successful scrapes.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    if (auto res = httpGet(promPort, query)) {
      last = res->body;
      // The query result must name the metric and carry the path label written by recordEvents.
      found = res->status == 200 && last.find("\"__name__\":\"http_requests_total\"") != std::string::npos &&
              last.find("\"path\":\"measurements_v1\"") != std::string::npos;
    }
    if (!found) std::this_thread::sleep_for(100ms);
  }
  // The log is read whether or not the query succeeded, so a failure shows what Prometheus
  // reported.
  std::ifstream log(logFile);
  const std::string promLog((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(found) << last << "\n" << promLog;
  EXPECT_NE(last.find("\"status\":\"success\""), std::string::npos) << last;
}

}  // namespace
}  // namespace qlv::metrics
