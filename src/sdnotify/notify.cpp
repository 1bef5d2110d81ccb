/*
 * Talks to the service manager through sd_notify. Notify sends a state line.
 * NotifyReadyWhenAccepting probes the local API port with PortAccepts before sending READY=1.
 * StartWatchdog runs a task on wg that pings at half the manager's period while alive() holds.
 */
#include "sdnotify/notify.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "logging/logging.h"

namespace qlv::sdnotify {

void Notify(std::string_view state) {
  // sd_notify needs a NUL-terminated string, which a string_view does not promise; a negative
  // result is an errno value, hence strerror(-r).
  const std::string line(state);
  const int r = sd_notify(0, line.c_str());
  if (r < 0) logging::Debug().Msgf("sd_notify {} failed: {}", line, std::strerror(-r));
}

bool NotifyReadyWhenAccepting(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Each probe waits up to 200 ms, then 10 ms pass before the next. The deadline is checked only
  // after a failed probe, so giving up can come about one probe past limit.
  while (port != 0 && !PortAccepts(port, std::chrono::milliseconds(200))) {
    if (std::chrono::steady_clock::now() >= end) {
      logging::Error().Msgf("API server not accepting on port {}, service manager not told ready", port);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Notify("READY=1");
  return true;
}

bool StartWatchdog(const core::ContextPtr& ctx, core::WaitGroup& wg, std::function<bool()> alive) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return false;
  // Half the period leaves room for one late ping: a WATCHDOG_USEC of 30000000 gives a ping every
  // 15 s.
  const auto period = std::chrono::microseconds(usec / 2);
  logging::Debug().Msgf("watchdog enabled, notifying every {}us while the service's tasks are alive",
                        period.count());
  wg.Go([ctx, period, alive = std::move(alive)] {
    while (!ctx->WaitFor(period)) {
      if (alive()) {
        Notify("WATCHDOG=1");
      } else {
        logging::Warning().Msg("service tasks not alive, watchdog not notified");
      }
    }
  });
  return true;
}

bool PortAccepts(int port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // A non-blocking connect usually gives EINPROGRESS; poll waits for writability, and SO_ERROR
  // then holds the outcome, 0 meaning connected. A poll timeout leaves ok false.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace qlv::sdnotify
