// The HTTP server on Boost.Asio/Beast. The only translation unit of the service that includes Beast.
//
// Threads: one I/O thread runs the sockets (reading and writing cost little next to a handler, and a
// second thread on the same I/O context only adds wake-ups between the two); every request's handler runs
// as a task on a pool of at most `handler_threads` workers, and tasks beyond them wait in a queue that
// holds no thread. Requests for the paths in `direct_paths` (quick, never blocking: health probes, the
// metrics exposition) run on the I/O thread instead, so they are answered at once while every worker is
// blocked. Requests for the paths in `deferring_paths` with a small body run on the I/O thread too:
// their handlers do the quick part and answer later through Request::Defer, so no thread waits for the
// answer (a larger body, whose decoding takes longer, goes to the pool). Each connection is a session
// whose state is touched only on the I/O thread.
#include "http/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "config/service_config.h"
#include "core/thread_edge.h"
#include "http/request_parser.h"
#include "logging/logging.h"

namespace qlv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using detail::kMaxBufferBytes;
using detail::kMaxFieldBytes;
using detail::kMaxHeaderBytes;
using detail::RequestParser;

// While a handler runs, the connection is watched for the client going away. Pipelined requests read
// meanwhile are kept, up to this much; beyond it the watch pauses until the answer is written.
constexpr std::size_t kWatchLimit = 64 * 1024;
constexpr std::size_t kWatchChunk = 4096;
// The most a body read asks of the socket at once (Beast's own limit for one read).
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// A connection keeps a read buffer up to this size between requests (so that a usual request arrives in
// one read, without a new buffer each time); a larger one, left by a large body, is given back.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;
// After an error answer the rest of the request is read and dropped (never stored) for a short while,
// so the client sees the answer instead of a connection reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainLimit = 4 << 20;
// Idle pool workers end after this long.
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// After a request whose body was at least this large is done, free memory is handed back to the
// system (large blocks are mapped and unmapped anyway; this returns what the decoding left in arenas).
constexpr std::size_t kTrimAfterBytes = 1 << 20;

// A pool of at most maxThreads detached worker threads. A task goes to the worker that became idle last
// (its stack and caches are warm, and the others can reach their idle end); with none idle it starts a
// worker while fewer than maxThreads exist, or else waits in the queue.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads) { state_->maxThreads = std::max<std::size_t>(maxThreads, 1); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> task) {
    auto s = state_;
    std::shared_ptr<Idle> woken;
    {
      std::lock_guard lock(s->mu);
      if (!s->idle.empty()) {
        woken = std::move(s->idle.back());
        s->idle.pop_back();
        woken->task = std::move(task);
      } else {
        s->queue.push_back(std::move(task));
        if (s->threads >= s->maxThreads) return;  // the task waits for a worker
        ++s->threads;
      }
    }
    if (woken) {
      // Woken after the lock is released, so the worker does not wake into a held lock and sleep again.
      woken->cv.notify_one();
      return;
    }
    try {
      std::thread([s] { work(s); }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: a running worker takes the task later.
      logging::Error().With("error", e.what()).Msg("cannot start HTTP worker thread");
      std::lock_guard lock(s->mu);
      --s->threads;
    }
  }

  // Idle workers end; busy ones end after their task.
  void Stop() {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    for (const auto& w : state_->idle) w->cv.notify_one();
  }

 private:
  // A worker waiting for a task, listed in State::idle; shared with Submit, which wakes it after
  // handing over the task.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> task;  // handed over by Submit; guarded by State::mu
  };
  struct State {
    std::mutex mu;
    std::deque<std::function<void()>> queue;  // tasks no worker has taken yet; guarded by mu
    std::vector<std::shared_ptr<Idle>> idle;  // idle workers, the latest last; guarded by mu
    std::size_t threads = 0;                  // workers running or starting; guarded by mu
    std::size_t maxThreads = 1;               // set before any worker starts
    bool stopped = false;                     // guarded by mu
  };

  static void work(const std::shared_ptr<State>& s) {
    ::pthread_setname_np(::pthread_self(), "http-worker");
    std::unique_lock lock(s->mu);
    std::function<void()> task;
    for (;;) {
      if (!task && !s->queue.empty()) {
        task = std::move(s->queue.front());
        s->queue.pop_front();
      }
      if (task) {
        lock.unlock();
        core::RunGuarded("http handler", [&] { task(); });
        task = nullptr;
        lock.lock();
        continue;
      }
      if (s->stopped) break;
      auto me = std::make_shared<Idle>();
      s->idle.push_back(me);
      me->cv.wait_for(lock, kWorkerIdle, [&] { return me->task || s->stopped; });
      if (!me->task) {
        std::erase(s->idle, me);
        break;  // stopped, or idle too long
      }
      task = std::move(me->task);
    }
    --s->threads;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

// The Date field of an answer: the IMF-fixdate of now, formatted once per second and thread.
std::string httpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now == last) return text;
  std::tm tm{};
  gmtime_r(&now, &tm);
  last = now;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

class Session;

class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::string address, std::string host, int port, http::Handler handler, ServerOptions options)
      : address_(std::move(address)),
        host_(std::move(host)),
        port_(port),
        handler_(std::move(handler)),
        options_(std::move(options)),
        io_(options_.io_context ? *options_.io_context : ownIO_.emplace(1)) {
    if (options_.max_body_bytes == 0) options_.max_body_bytes = kDefaultMaxBodyBytes;
    if (options_.max_inflight_body_bytes == 0)
      options_.max_inflight_body_bytes = kDefaultMaxInflightBodyBytes;
  }

  ~ServerImpl() {
    pool_.Stop();
    if (ownIO_) ownIO_->stop();
    stopIO();
  }

  // The serving task: binds, serves until the shutdown begins or accepting fails for good.
  void Serve() {
    core::Error err = listen();
    if (!err) {
      if (options_.on_listening) options_.on_listening(boundPort_);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return servingEnded_; });
      err = serveErr_;
    }
    if (!core::Is(err, ErrServerClosed)) logging::Error().Err(err).Msg("http server stopped unexpectedly");
    logging::Info().Err(err).Msg("http server stopped");
  }

  void Shutdown();

  // Called by sessions.
  bool ShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
  void Forget(Session* s) {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    if (sessions_.empty()) cv_.notify_all();
  }
  // Runs a request's task on the handler pool.
  void Submit(std::function<void()> task) { pool_.Submit(std::move(task)); }
  bool Direct(std::string_view path, std::size_t bodyBytes) const {
    const auto listed = [&](const std::vector<std::string>& paths) {
      return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    return listed(options_.direct_paths) ||
           (bodyBytes <= options_.deferring_body_bytes && listed(options_.deferring_paths));
  }
  // The budget for request bodies held at once. A reservation that would pass it is refused, unless
  // nothing is held (so one body within the body limit always fits).
  bool ReserveBody(std::size_t n) {
    std::size_t held = inflightBody_.load(std::memory_order_relaxed);
    do {
      if (held != 0 && held + n > options_.max_inflight_body_bytes) return false;
    } while (!inflightBody_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void ReleaseBody(std::size_t n) {
    if (n == 0) return;
    inflightBody_.fetch_sub(n, std::memory_order_relaxed);
    if (n >= kTrimAfterBytes) ::malloc_trim(0);
  }
  const http::Handler& Handler() const { return handler_; }
  const ServerOptions& Options() const { return options_; }
  const core::ContextPtr& BaseContext() const { return baseCtx_; }
  // What a handler on the I/O context holds of the server: nothing when the context is the server's own
  // (the server stops it before it goes); the server itself on a context that may outlive it.
  std::shared_ptr<ServerImpl> Hold() { return ownIO_ ? nullptr : shared_from_this(); }

 private:
  core::Error listen();
  void doAccept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  void endServing(core::Error err) {
    std::lock_guard lock(mu_);
    if (servingEnded_) return;
    servingEnded_ = true;
    serveErr_ = std::move(err);
    cv_.notify_all();
  }
  void stopIO() {
    if (work_) work_->reset();
    for (auto& t : ioThreads_) {
      if (t.joinable()) t.join();
    }
    ioThreads_.clear();
  }

  // Invariant after construction.
  const std::string address_;
  const std::string host_;
  const int port_;
  const http::Handler handler_;
  ServerOptions options_;
  const core::ContextPtr baseCtx_ = core::Context::WithCancel(core::Context::Background());
  std::atomic<bool> shuttingDown_{false};
  std::atomic<std::size_t> inflightBody_{0};  // bytes reserved by sessions and request tasks
  int boundPort_ = 0;                         // written by the serving task before on_listening

  // Shared, guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  bool servingEnded_ = false;
  core::Error serveErr_;
  bool listening_ = false;
  bool ioStopped_ = false;

  WorkerPool pool_{options_.handler_threads};
  // Declared last: destroying it may destroy sessions, which use the members above.
  std::optional<asio::io_context> ownIO_;  // when no context is given
  asio::io_context& io_;                   // ownIO_ or the given one
  asio::strand<asio::io_context::executor_type> acceptStrand_{asio::make_strand(io_)};
  std::optional<tcp::acceptor> acceptor_;            // touched on acceptStrand_ once serving
  std::optional<asio::steady_timer> acceptBackoff_;  // on acceptStrand_
  asio::steady_timer::duration backoff_{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> ioThreads_;  // started by the serving task, joined by Shutdown or the destructor
};

// One connection. Everything but the handler runs on the I/O thread (the socket's executor).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerImpl& server, tcp::socket socket)
      : server_(server), hold_(server.Hold()), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string() : formatEndpoint(ep);
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);  // the watch reads by itself
  }
  ~Session() {
    server_.ReleaseBody(reserved_);
    server_.Forget(this);
  }

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->state_ = Phase::kHeader;
      self->armHeaderTimer();
      self->readHeader();
    });
  }

  // Closes the connection if no request is in progress on it.
  void CloseIfIdle() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == Phase::kIdle || (self->state_ == Phase::kHeader && self->buf_.size() == 0))
        self->close();
    });
  }

  // The server gives up: close now and cancel the request in progress.
  void Abort() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->ctx_) self->ctx_->Cancel();
      self->close();
    });
  }

 private:
  enum class Phase { kHeader, kBody, kHandler, kWriting, kIdle, kClosing, kClosed };

  void armHeaderTimer() {
    const auto gen = ++timerGen_;
    timer_.expires_after(
        std::chrono::duration_cast<asio::steady_timer::duration>(server_.Options().read_header_timeout));
    timer_.async_wait([self = shared_from_this(), gen](const beast::error_code& ec) {
      if (ec || gen != self->timerGen_ || self->state_ != Phase::kHeader) return;
      self->close();
    });
  }
  void stopHeaderTimer() {
    ++timerGen_;
    timer_.cancel();
  }

  void readHeader() {
    parser_.emplace(kMaxHeaderBytes, server_.Options().max_body_bytes);
    // Runs inside the parser, on the I/O thread.
    parser_->OnGrow([this](std::uint64_t n) { return reserve(n); });
    if (beast::error_code ec; parseBuffered(false, ec)) return onHeader(ec);
    bhttp::async_read_header(
        socket_, buf_, *parser_,
        [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  // Parses what the buffer holds already, as Beast's reads do before they read (a request that arrived
  // whole goes on without a handler round of its own): true when that settles the step (the header is
  // complete, or with `whole` the request, or ec tells why not), false when the socket must give more.
  bool parseBuffered(bool whole, beast::error_code& ec) {
    parser_->eager(whole);
    const auto done = [&] { return whole ? parser_->is_done() : parser_->is_header_done(); };
    while (!done() && buf_.size() > 0) {
      const std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
      if (used == 0) return false;
    }
    return done();
  }

  void onHeader(const beast::error_code& ec) {
    if (state_ != Phase::kHeader) return;
    stopHeaderTimer();
    if (ec) {
      failRequest(ec);
      return;
    }
    state_ = Phase::kBody;
    const auto& req = parser_->Get();
    if (req.version >= 11 && !req.headers.Has("Host")) {
      return answerAndClose(400, "400 Bad Request: missing required Host header");
    }
    if (unsupportedTransferEncoding(req.headers)) return answerAndClose(501, "Unsupported transfer encoding");
    if (auto length = parser_->content_length(); length && *length > 0 && !reserve(*length)) {
      return answerOverBudget();
    }
    if (!parser_->is_done() && beast::iequals(req.headers.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (state_ != Phase::kBody) return;
    if (parser_->is_done()) return onBody({});
    // Room for the rest of a body of known length (at most one read's worth), so that it arrives in as
    // few reads as the socket allows instead of one per few kilobytes. Given back in dispatchRequest
    // when larger than kKeptBufferBytes.
    // The buffer holds the part of the body read with the header already.
    if (auto rest = parser_->content_length_remaining()) {
      const std::uint64_t missing = *rest > buf_.size() ? *rest - buf_.size() : 0;
      const std::size_t want =
          buf_.size() + static_cast<std::size_t>(std::min<std::uint64_t>(missing, kBodyReadBytes));
      // Grown at least to the size kept between requests: a slightly longer next request still arrives
      // in one read.
      if (want > buf_.capacity() && want <= kMaxBufferBytes) buf_.reserve(std::max(want, kKeptBufferBytes));
    }
    if (beast::error_code ec; parseBuffered(true, ec)) return onBody(ec);
    bhttp::async_read(
        socket_, buf_, *parser_,
        [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(const beast::error_code& ec) {
    if (state_ != Phase::kBody) return;
    if (ec) return failRequest(ec);
    dispatchRequest();
  }

  // A request that could not be read: answered when the client can still use an answer, else dropped.
  void failRequest(const beast::error_code& ec) {
    if (parser_ && parser_->OverBudget()) return answerOverBudget();
    if (ec == bhttp::error::body_limit) {
      const auto& req = parser_->Get();
      logging::Warning()
          .With("remote_addr", remote_)
          .With("method", req.method)
          .With("target", req.target)
          .With("limit", std::to_string(server_.Options().max_body_bytes))
          .Msg("request body too large, answered 413");
      return answerAndClose(413, "413 Request Entity Too Large\n");
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return answerAndClose(431, "431 Request Header Fields Too Large\n");
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return answerAndClose(400, "400 Bad Request\n");
    }
    close();
  }

  // Only "chunked" is understood; any other transfer coding is answered 501.
  static bool unsupportedTransferEncoding(const http::Headers& headers) {
    int n = 0;
    bool other = false;
    for (const auto& [name, value] : headers.All()) {
      if (!beast::iequals(name, "Transfer-Encoding")) continue;
      ++n;
      auto v = std::string_view(value);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (!detail::EqualFold(v, "chunked")) other = true;
    }
    return other || n > 1;
  }

  bool reserve(std::uint64_t n) {
    if (n > server_.Options().max_body_bytes) return true;  // the body limit answers it (413)
    if (!server_.ReserveBody(static_cast<std::size_t>(n))) return false;
    reserved_ += static_cast<std::size_t>(n);
    return true;
  }

  // The bodies held at once would pass the budget: the request is refused without its body being
  // read; the client may send it again shortly.
  void answerOverBudget() {
    server_.ReleaseBody(std::exchange(reserved_, 0));
    logging::Warning()
        .With("remote_addr", remote_)
        .With("limit", std::to_string(server_.Options().max_inflight_body_bytes))
        .Msg("request bodies in progress over budget, answered 503");
    answerAndClose(503, "503 Service Unavailable\n", {{"Retry-After", "1"}});
  }

  void dispatchRequest() {
    http::Request req = std::move(parser_->Get());
    keepAlive_ = parser_->keep_alive();
    head_ = parser_->Method() == bhttp::verb::head;
    version_ = static_cast<unsigned>(req.version);
    parser_.reset();
    if (buf_.capacity() > kKeptBufferBytes && buf_.size() <= kWatchChunk) buf_.shrink_to_fit();
    const std::string_view target = detail::OriginForm(req.target);
    if (auto q = target.find('?'); q != std::string_view::npos) {
      req.path = std::string(target.substr(0, q));
      req.query = std::string(target.substr(q + 1));
    } else {
      req.path = std::string(target);
    }
    const bool direct = server_.Direct(req.path, req.body.size());
    req.remote_addr = remote_;
    ctx_ = core::Context::WithCancel(server_.BaseContext());
    req.ctx = ctx_;
    state_ = Phase::kHandler;

    auto served = std::make_shared<Served>(server_.shared_from_this(), shared_from_this(), ctx_,
                                           std::move(req), std::exchange(reserved_, 0));
    startWatch();
    // A direct handler runs here, on the I/O thread, as the last step of reading its request.
    if (direct) return served->Run();
    server_.Submit([served = std::move(served)] { served->Run(); });
  }

  // One request from the start of its handler to its answer: the handler's return, or for a deferred
  // request the first call of its Reply (a Reply dropped uncalled, or a handler that throws first,
  // answers 500). A deferred answer is delivered once, by whichever of the handler's return and the first
  // Reply comes second, so the request stays intact while the handler runs.
  class Served : public std::enable_shared_from_this<Served> {
   public:
    Served(std::shared_ptr<ServerImpl> impl, std::shared_ptr<Session> session, core::ContextPtr ctx,
           http::Request req, std::size_t reserved)
        : impl_(std::move(impl)),
          session_(std::move(session)),
          ctx_(std::move(ctx)),
          req_(std::move(req)),
          reserved_(reserved) {}
    ~Served() {
      if (delivered_.load()) return;
      answer(http::Response{}, true);  // deferred, and every Reply dropped uncalled
      deliver();
    }

    // Runs the handler, on a worker or the I/O thread.
    void Run() {
      req_.make_reply = [this] {
        return http::Reply([self = shared_from_this()](http::Response r) {
          if (!self->answer(std::move(r), false)) return;         // answered already
          if (self->handedOver_.exchange(true)) self->deliver();  // the handler has returned
        });
      };
      http::Response res;
      bool failed = false;
      try {
        impl_->Handler()(req_, res);
      } catch (const std::exception& e) {
        failed = true;
        logging::Error().With("error", e.what()).Msgf("http: panic serving {}", req_.remote_addr);
      } catch (...) {
        failed = true;
        logging::Error().Msgf("http: panic serving {}", req_.remote_addr);
      }
      if (failed && answer(http::Response{}, true)) return deliver();  // later Replies are ignored
      if (!req_.Deferred()) {
        answer(std::move(res), false);
        return deliver();
      }
      if (handedOver_.exchange(true)) deliver();  // the Reply has answered
    }

   private:
    // The first answer wins (written before the hand-over, read by deliver after it); false for a later
    // one.
    bool answer(http::Response res, bool failed) {
      if (answered_.exchange(true)) return false;
      res_ = std::move(res);
      if (failed) res_.status = 500;
      failed_ = failed;
      return true;
    }

    void deliver() {
      if (delivered_.exchange(true)) return;
      if (req_.Deferred()) {
        for (const auto& fn : req_.on_reply) core::RunGuarded("http reply", [&] { fn(res_); });
      }
      ctx_->Cancel();
      req_ = {};
      impl_->ReleaseBody(reserved_);
      // The executor refers to the I/O context: it must be gone before the server reference is dropped,
      // since that may be the last one and destroy the I/O context. On the I/O thread (a direct or
      // deferring handler, or a Reply from work on the same context) the answer is written at once.
      {
        auto exec = session_->socket_.get_executor();
        asio::dispatch(exec, [self = std::move(session_), res = std::move(res_), failed = failed_]() mutable {
          self->onHandlerDone(std::move(res), failed);
        });
      }
      impl_.reset();
    }

    std::shared_ptr<ServerImpl> impl_;
    std::shared_ptr<Session> session_;
    const core::ContextPtr ctx_;
    http::Request req_;  // used by the handler until it returns, then by deliver
    const std::size_t reserved_;
    http::Response res_;  // written by the winner of answered_, read by deliver
    bool failed_ = false;
    std::atomic<bool> answered_{false};
    std::atomic<bool> handedOver_{false};  // set by the first of the handler's return and the Reply
    std::atomic<bool> delivered_{false};
  };

  // Reads ahead while a handler runs: a closed or broken connection cancels the request's context;
  // data (a pipelined request) is kept for after the answer.
  void startWatch() {
    if (watching_ || state_ == Phase::kClosing || state_ == Phase::kClosed || peerGone_) return;
    if (buf_.size() >= kWatchLimit) return;
    watching_ = true;
    // The socket is read by this thread itself and waited for only when empty: after a read of this
    // handler that left it empty the wait starts at once (no reactor run comes between, so whatever
    // arrives since wakes it); otherwise a read is tried first.
    if (!emptied_) {
      beast::error_code ec;
      const std::size_t n = socket_.read_some(buf_.prepare(watchRoom()), ec);  // non-blocking
      if (ec != asio::error::would_block) {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), ec, n] { self->onWatch(ec, n, false); });
        return;
      }
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
      if (ec) return self->onWatch(ec, 0, false);
      const std::size_t room = self->watchRoom();
      beast::error_code rec;
      const std::size_t n = self->socket_.read_some(self->buf_.prepare(room), rec);
      if (rec == asio::error::would_block) {  // woken without data: read again before waiting
        self->watching_ = false;
        return self->startWatch();
      }
      self->onWatch(rec, n, !rec && n < room);
    });
  }
  // Room for what the buffer holds anyway (a usual request in one read), at least kWatchChunk.
  std::size_t watchRoom() const {
    return std::min(std::max(kWatchChunk, buf_.capacity() - buf_.size()), kWatchLimit);
  }

  // emptied: the read left the socket empty; a watch started before this handler returns waits at once.
  void onWatch(const beast::error_code& ec, std::size_t n, bool emptied) {
    emptied_ = emptied;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{emptied_};
    watching_ = false;
    buf_.commit(n);
    const bool cancelled = watchCancelled_;
    watchCancelled_ = false;
    if (state_ == Phase::kClosing || state_ == Phase::kClosed) return;
    if (ec && !(cancelled && ec == asio::error::operation_aborted)) {
      peerGone_ = true;
      if (ctx_) ctx_->Cancel();
      if (state_ == Phase::kIdle) close();
      return;  // a request in progress is still answered; the connection closes afterwards
    }
    if (state_ == Phase::kHandler) return startWatch();
    if (state_ == Phase::kIdle) next();
  }

  void onHandlerDone(http::Response r, bool failed) {
    if (state_ != Phase::kHandler) return;
    ctx_.reset();
    if (watching_ && buf_.size() > 0) {
      // A pipelined request already buffered must not wait for more bytes from the client. Without
      // one, the watch stays as the wait for the next request.
      watchCancelled_ = true;
      beast::error_code ec;
      socket_.cancel(ec);
    }
    for (const auto& [name, value] : r.headers.All()) {
      if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
        logging::Error()
            .With("remote_addr", remote_)
            .Msg("http: answer header field too large, answered 500");
        failed = true;
        break;
      }
    }
    if (failed) return answerAndClose(500, "500 Internal Server Error\n");

    res_ = {};
    res_.version(version_);
    int status = r.status;
    if (status < 200 || status > 999) status = 500;  // informational answers are not the handler's to send
    res_.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : r.headers.All()) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      res_.insert(name, value);
    }
    if (status == 204 || status == 304) r.body.clear();
    if (!r.body.empty() && res_.find(bhttp::field::content_type) == res_.end()) {
      res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res_.body() = std::move(r.body);
    res_.set(bhttp::field::date, httpDate());
    res_.keep_alive(keepAlive_ && !peerGone_ && !server_.ShuttingDown());
    // A 204 or 304 answer has no body and carries no Content-Length.
    if (status != 204 && status != 304) res_.prepare_payload();
    if (head_) res_.body().clear();
    write(false);
  }

  void answerAndClose(unsigned status, std::string_view text,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {}) {
    server_.ReleaseBody(std::exchange(reserved_, 0));
    res_ = {};
    res_.version(11);
    res_.result(status);
    res_.set(bhttp::field::date, httpDate());
    for (const auto& [name, value] : extra) {
      res_.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
    }
    res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res_.body() = std::string(text);
    res_.keep_alive(false);
    res_.prepare_payload();
    write(true);
  }

  void write(bool drainAfter) {
    stopHeaderTimer();
    state_ = Phase::kWriting;
    bhttp::async_write(socket_, res_,
                       [self = shared_from_this(), drainAfter](const beast::error_code& ec, std::size_t) {
                         self->onWrite(ec, drainAfter);
                       });
  }

  void onWrite(const beast::error_code& ec, bool drainAfter) {
    if (state_ != Phase::kWriting) return;
    if (ec) return close();
    if (drainAfter) return drain();
    if (!res_.keep_alive() || peerGone_) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return close();
    }
    res_ = {};
    state_ = Phase::kIdle;
    if (!watching_) next();
  }

  // Between requests: parse what is buffered, or wait for the next request's first bytes (idle
  // connections have no time limit; the header limit starts with the first byte).
  void next() {
    if (server_.ShuttingDown()) return close();
    if (buf_.size() > 0) {
      state_ = Phase::kHeader;
      armHeaderTimer();
      return readHeader();
    }
    startWatch();
  }

  void drain() {
    state_ = Phase::kClosing;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kDrainTime);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->close();
    });
    drainSome();
  }

  void drainSome() {
    if (state_ != Phase::kClosing) return;
    if (drained_ >= kDrainLimit) return close();
    socket_.async_read_some(asio::buffer(drainBuf_),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec) return self->close();
                              self->drainSome();
                            });
  }

  void close() {
    if (state_ == Phase::kClosed) return;
    state_ = Phase::kClosed;
    ++timerGen_;
    timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  ServerImpl& server_;  // outlives every session, through hold_ where it must
  const std::shared_ptr<ServerImpl> hold_;

  // Only used on the I/O thread.
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;
  std::string remote_;
  Phase state_ = Phase::kHeader;
  beast::flat_buffer buf_{kMaxBufferBytes};
  std::optional<RequestParser> parser_;
  bhttp::response<bhttp::string_body> res_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool emptied_ = false;  // set while the handler of a read that left the socket empty runs
  bool watchCancelled_ = false;
  bool peerGone_ = false;
  core::ContextPtr ctx_;      // of the request being handled
  std::size_t reserved_ = 0;  // of the body budget, for the request being read
  std::array<char, 16 * 1024> drainBuf_{};
  std::size_t drained_ = 0;
};

core::Error ServerImpl::listen() {
  std::lock_guard lock(mu_);
  if (shuttingDown_.load()) return ErrServerClosed;
  if (port_ < 0 || port_ > 65535) return core::Errorf("listen tcp {}: invalid port", address_);
  beast::error_code ec;
  tcp::acceptor acceptor(io_);
  auto bindTo = [&](const tcp::endpoint& ep) -> beast::error_code {
    beast::error_code e;
    if (acceptor.is_open()) acceptor.close(e);
    acceptor.open(ep.protocol(), e);
    if (e) return e;
    if (ep.protocol() == tcp::v6() && host_.empty()) acceptor.set_option(asio::ip::v6_only(false), e);
    acceptor.set_option(asio::socket_base::reuse_address(true), e);
    acceptor.bind(ep, e);
    if (e) return e;
    acceptor.listen(asio::socket_base::max_listen_connections, e);
    return e;
  };
  const auto port = static_cast<unsigned short>(port_);
  if (host_.empty()) {
    ec = bindTo(tcp::endpoint(tcp::v6(), port));
    if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) {
      ec = bindTo(tcp::endpoint(tcp::v4(), port));
    }
  } else {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host_, std::to_string(port), ec);
    if (ec) return core::Errorf("listen tcp {}: {}", address_, ec.message());
    for (const auto& r : results) {
      ec = bindTo(r.endpoint());
      if (!ec) break;
    }
  }
  if (ec) return core::Errorf("listen tcp {}: bind: {}", address_, ec.message());
  boundPort_ = acceptor.local_endpoint(ec).port();
  acceptor_.emplace(std::move(acceptor));
  listening_ = true;
  if (ownIO_) {
    work_.emplace(io_.get_executor());
    ioThreads_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "http-io");
      core::RunGuardedLoop("http I/O", [this] { io_.run(); });
    });
  }
  asio::dispatch(acceptStrand_, [this, hold = Hold()] { doAccept(); });
  return {};
}

void ServerImpl::doAccept() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  // A session's socket runs on the I/O context itself, without a strand: the context has one thread,
  // which keeps each session's handlers in order; other threads only post to it.
  acceptor_->async_accept(io_, [this, hold = Hold()](const beast::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void ServerImpl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || ShuttingDown()) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      // Like a busy listener elsewhere: back off from 5 ms up to 1 s and try again.
      backoff_ = backoff_ == asio::steady_timer::duration{} ? std::chrono::milliseconds(5) : backoff_ * 2;
      backoff_ = std::min<asio::steady_timer::duration>(backoff_, std::chrono::seconds(1));
      logging::Error().Msgf("http: Accept error: {}; retrying in {}", ec.message(),
                            core::FormatDuration(backoff_));
      acceptBackoff_.emplace(acceptStrand_, backoff_);
      acceptBackoff_->async_wait([this, hold = Hold()](const beast::error_code& e) {
        if (!e) doAccept();
      });
      return;
    }
    endServing(core::Errorf("accept tcp {}: {}", address_, ec.message()));
    return;
  }
  backoff_ = {};
  auto s = std::make_shared<Session>(*this, std::move(socket));
  {
    // Under the lock that Shutdown takes to set the flag, so its snapshot sees every session.
    std::lock_guard lock(mu_);
    if (ShuttingDown()) return;
    sessions_.emplace(s.get(), s);
  }
  s->Start();
  doAccept();
}

void ServerImpl::Shutdown() {
  const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_timeout;
  std::vector<std::shared_ptr<Session>> open;
  bool listening = false;
  {
    std::lock_guard lock(mu_);
    shuttingDown_.store(true, std::memory_order_release);
    if (!servingEnded_) {
      servingEnded_ = true;
      serveErr_ = ErrServerClosed;
      cv_.notify_all();
    }
    listening = listening_;
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  if (listening) {
    asio::dispatch(acceptStrand_, [this, hold = Hold()] {
      beast::error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      if (acceptBackoff_) acceptBackoff_->cancel();
    });
  }
  for (auto& s : open) s->CloseIfIdle();
  open.clear();

  core::Error err;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return sessions_.empty(); })) {
      err = core::ErrDeadlineExceeded;
      for (auto& [p, w] : sessions_) {
        if (auto s = w.lock()) open.push_back(std::move(s));
      }
    }
  }
  if (err) {
    baseCtx_->Cancel();
    for (auto& s : open) s->Abort();
    open.clear();
  }
  bool stopNow = false;
  {
    std::lock_guard lock(mu_);
    stopNow = listening_ && !ioStopped_;
    ioStopped_ = true;
  }
  // Abandoned requests may still post their answers; those are dropped with the I/O context.
  if (stopNow) stopIO();
  if (err) logging::Info().Msgf("http server shutdown error: {}", err);
  logging::Info().Msg("http server shutdown complete");
}

}  // namespace

ServerOptions OptionsFromConfig(const config::ServerConfig& config) {
  ServerOptions options;
  if (config.max_body_bytes > 0) options.max_body_bytes = static_cast<std::size_t>(config.max_body_bytes);
  if (config.handler_threads > 0) options.handler_threads = static_cast<std::size_t>(config.handler_threads);
  if (config.max_inflight_body_bytes > 0) {
    options.max_inflight_body_bytes = static_cast<std::size_t>(config.max_inflight_body_bytes);
  }
  return options;
}

ShutdownFunc StartServer(core::WaitGroup& wg, const std::string& host, int port, http::Handler h,
                         ServerOptions options) {
  std::string address = fmt::format("{}:{}", host, port);
  logging::Info().Msgf("HTTP interface starting on {}", address);
  auto impl = std::make_shared<ServerImpl>(address, host, port, std::move(h), std::move(options));
  wg.Go([impl] { impl->Serve(); });
  return [impl] { impl->Shutdown(); };
}

}  // namespace qlv::http
