// The service manager's view of the real binary: a datagram socket stands in for systemd's
// NOTIFY_SOCKET and receives READY=1 once the service is ready, WATCHDOG=1 while it runs and STOPPING=1
// when SIGTERM arrives.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "process.h"

namespace qlv::tests {
namespace {

using namespace std::chrono_literals;

// A bound AF_UNIX datagram socket; each receive gives one notification.
class NotifySocket {
 public:
  // The path is cut to fit sun_path with room for the terminating NUL; when socket or bind fails,
  // bound_ stays false for the test's ASSERT. SOCK_CLOEXEC closes the fd in the child at execve.
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing leaves the socket file on disk; it goes with the TempDir holding it.
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::filesystem::path& path() const { return path_; }

  // The next datagram, or nothing after `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    // poll returns 1 only when the single fd is readable; a timeout (0) or an error (-1) gives
    // nothing. Each recv takes one whole datagram of up to 4096 bytes.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Receives until a datagram holding `line` arrives; gives the datagrams before it.
  std::optional<std::vector<std::string>> WaitFor(const std::string& line,
                                                  std::chrono::milliseconds timeout) {
    std::vector<std::string> before;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Each Receive waits only for the time left to the overall deadline, so earlier datagrams do
    // not extend it; the matching datagram itself is not in the returned list.
    while (std::chrono::steady_clock::now() < end) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto d = Receive(left);
      if (!d) return std::nullopt;
      if (d->find(line) != std::string::npos) return before;
      before.push_back(*d);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A minimal loadable set: a 1-byte dataset with one bit, one boolean field, logging to stdout
// only, no metrics section; the server listens on the given port so the test can query /readyz.
std::string writeConfig(const TempDir& dir, int port) {
  dir.Write("datasets.yml",
            "datasets:\n  HVAC11:\n    size_in_bytes: 1\n    items:\n"
            "      - {name: mode_auto, type: BIT, byte_offset: 0, bit_offset: 0}\n");
  dir.Write("e.yml",
            "version: \"1.0.0\"\nheader: {identifier: kwx.test, rollingstock: KWX, version: \"1\"}\n"
            "fields:\n  - {name: mode_auto, type: boolean}\n");
  const std::string d = dir.path().string();
  return dir
      .Write("qlv_kwx.yml", "server: {port: " + std::to_string(port) +
                                "}\n"
                                "logging: {stdout_level: info}\n"
                                "chainmonitoring: {service: qlv_kwx, spool_directory: " +
                                d +
                                "}\n"
                                "amqp: {url: \"amqp://127.0.0.1:1\", send_timeout: 1s}\n"
                                "enumerations: {base_directory: " +
                                d + ", files: [{name: e.yml, qlv_type: measurements}]}\n" +
                                "datasets: {filepath: " + d + "/datasets.yml}\n")
      .string();
}

// The VORA_RSU_* variables satisfy the identity check. WATCHDOG_USEC 200000 asks for a 200 ms
// watchdog, and the service is expected to ping at half that, every 100 ms.
TEST(SdNotifyTest, ReadyAfterReadinessWatchdogWhileRunningStoppingOnSigterm) {
  TempDir dir;
  NotifySocket sock(dir.path() / "notify.sock");
  ASSERT_TRUE(sock.bound());
  const int port = FreePort();
  ChildProcess p(ServiceBinary(), {.args = {"-config", writeConfig(dir, port)},
                                   .env = BaseEnv({{"VORA_RSU_TYPE", "KWX"},
                                                   {"VORA_RSU_NR", "4711"},
                                                   {"NOTIFY_SOCKET", sock.path().string()},
                                                   {"WATCHDOG_USEC", "200000"}})});

  // An empty list means READY=1 was the first datagram the service sent.
  const auto beforeReady = sock.WaitFor("READY=1", 15s);
  ASSERT_TRUE(beforeReady.has_value()) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(beforeReady->empty()) << "notified before READY=1: " << beforeReady->front();
  // READY=1 comes only once readiness is set: /readyz already answers 200.
  EXPECT_EQ(HttpRequest(port, "GET", "/readyz").status, 200);

  // The watchdog is fed while the service runs (every 100 ms here).
  const auto watchdog = sock.WaitFor("WATCHDOG=1", 5s);
  ASSERT_TRUE(watchdog.has_value());
  // A second WATCHDOG=1 shows the pings repeat rather than arriving once.
  ASSERT_TRUE(sock.WaitFor("WATCHDOG=1", 5s).has_value());

  p.Signal(SIGTERM);
  const auto beforeStopping = sock.WaitFor("STOPPING=1", 10s);
  ASSERT_TRUE(beforeStopping.has_value()) << p.Stdout() << p.Stderr();
  // Between the watchdog waits and STOPPING=1 only watchdog pings may arrive, and the service must
  // then exit with 0.
  for (const auto& d : *beforeStopping) EXPECT_EQ(d, "WATCHDOG=1");
  EXPECT_EQ(p.Wait(15s), 0);
}

// Without WATCHDOG_USEC the service sends no pings, so nothing arrives between READY=1 and
// STOPPING=1.
TEST(SdNotifyTest, NoWatchdogUnlessAsked) {
  TempDir dir;
  NotifySocket sock(dir.path() / "notify.sock");
  ASSERT_TRUE(sock.bound());
  const int port = FreePort();
  ChildProcess p(ServiceBinary(), {.args = {"-config", writeConfig(dir, port)},
                                   .env = BaseEnv({{"VORA_RSU_TYPE", "KWX"},
                                                   {"VORA_RSU_NR", "4711"},
                                                   {"NOTIFY_SOCKET", sock.path().string()}})});
  ASSERT_TRUE(sock.WaitFor("READY=1", 15s).has_value()) << p.Stdout() << p.Stderr();
  p.Signal(SIGTERM);
  const auto before = sock.WaitFor("STOPPING=1", 10s);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->empty());
  EXPECT_EQ(p.Wait(15s), 0);
}

}  // namespace
}  // namespace qlv::tests
