// StartServer: an HTTP/1.1 server (keep-alive, pipelining) that serves one handler in a background
// task until its shutdown function is called. Every request runs as a task of its own on a bounded
// pool of handler threads, so a slow handler never holds up another connection's I/O; quick paths
// (health probes, the metrics exposition) can be served beside the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/wait_group.h"
#include "http/http.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qlv::config {
struct ServerConfig;
}  // namespace qlv::config

namespace qlv::http {

// The ending error of a server stopped by its shutdown function.
inline const core::Error ErrServerClosed = core::Error::New("http: Server closed");

inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kDefaultHandlerThreads = 8;
inline constexpr std::size_t kDefaultMaxInflightBodyBytes = 64 * 1024 * 1024;

struct ServerOptions {
  // Time for the whole header of a request to arrive, counted from the connection's accept for its
  // first request and from the first byte of each later one. No other time limit applies.
  core::Duration read_header_timeout = std::chrono::seconds(10);
  // Requests with a larger body are answered 413 without the body being read, then the connection is
  // closed. 0: kDefaultMaxBodyBytes.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // The request bodies held at once, by all connections, from the announcement of their length (or the
  // arrival of a chunk) until their handler has returned. A request that would pass it is answered 503
  // with "Retry-After: 1" without its body being read (when nothing else is held, one body within
  // max_body_bytes is always taken). 0: kDefaultMaxInflightBodyBytes.
  std::size_t max_inflight_body_bytes = kDefaultMaxInflightBodyBytes;
  // Handler tasks run on at most this many threads; further requests wait in a queue (holding no
  // thread) until a worker is free. 0 counts as 1.
  std::size_t handler_threads = kDefaultHandlerThreads;
  // Requests for these paths (exact match) run on the server's I/O thread instead of the handler pool,
  // so they are answered while every worker is busy. Their handlers must be quick and never block.
  std::vector<std::string> direct_paths = {};
  // Requests for these paths (exact match) with a body of at most deferring_body_bytes run on the I/O
  // thread as well. Their handlers do quick work only and answer later through Request::Defer, never
  // blocking; a request with a larger body runs on the pool.
  std::vector<std::string> deferring_paths = {};
  std::size_t deferring_body_bytes = 64 * 1024;
  // How long the shutdown function waits for requests in progress before it gives up on them.
  core::Duration shutdown_timeout = std::chrono::seconds(10);
  // Called once, from the serving task, with the bound port (useful with port 0).
  std::function<void(int port)> on_listening;
  // The connections run on this I/O context instead of a thread of the server's own, beside whatever
  // else runs there (the deferred answers of the API come from the AMQP connection's thread, so both
  // share it and a request crosses no thread). It must be run by exactly one thread. Whoever owns it
  // stops and destroys it after the shutdown function has returned; what is left of the server then
  // (connections given up on at the deadline) ends with it. nullptr: the server's own thread.
  boost::asio::io_context* io_context = nullptr;
};

// Options from the server configuration section (max_body_bytes, handler_threads,
// max_inflight_body_bytes; 0 keeps the default).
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
