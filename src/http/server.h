// StartServer: an HTTP/1.1 server (keep-alive, pipelining) that serves one handler in a background
// task until its shutdown function is called. Every request runs on a task of its own, so a slow
// handler never holds up another connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/wait_group.h"
#include "http/http.h"

namespace qlv::config {
struct ServerConfig;
}  // namespace qlv::config

namespace qlv::http {

// The ending error of a server stopped by its shutdown function.
inline const core::Error ErrServerClosed = core::Error::New("http: Server closed");

inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;

struct ServerOptions {
  // Time for the whole header of a request to arrive, counted from the connection's accept for its
  // first request and from the first byte of each later one. No other time limit applies.
  core::Duration read_header_timeout = std::chrono::seconds(10);
  // Requests with a larger body are answered 413 without the body being read, then the connection is
  // closed. 0: kDefaultMaxBodyBytes.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // How long the shutdown function waits for requests in progress before it gives up on them.
  core::Duration shutdown_timeout = std::chrono::seconds(10);
  // Called once, from the serving task, with the bound port (useful with port 0).
  std::function<void(int port)> on_listening;
};

// Options from the server configuration section (max_body_bytes; 0 keeps the default).
ServerOptions OptionsFromConfig(const config::ServerConfig& config);

// Shuts the server down gracefully: stops accepting, closes idle connections, lets requests in progress
// finish, and returns when they have, or when the shutdown deadline has passed (the remaining
// connections are then closed and their requests' contexts cancelled). Safe to call more than once.
using ShutdownFunc = std::function<void()>;

// Starts serving h on "host:port" (empty host: all interfaces) in a task registered on wg, and returns
// at once, without waiting for the address to be bound. A failure to bind is logged and leaves the
// server stopped; the returned function may still be called.
ShutdownFunc StartServer(core::WaitGroup& wg, const std::string& host, int port, http::Handler h,
                         ServerOptions options = {});

}  // namespace qlv::http
