#include "amqp/engine.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <proton/condition.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/link.h>
#include <proton/object.h>
#include <proton/terminus.h>
#include <unistd.h>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/error_condition.hpp>
#include <proton/io/connection_driver.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/source.hpp>
#include <proton/source_options.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/terminus.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "amqp/connection.h"

namespace qlv::amqp::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------------------
// Completion

void Completion::Set(core::Error err) {
  std::function<void(const core::Error&)> onSet;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    onSet = std::move(onSet_);
  }
  cv_.notify_all();
  if (onSet) onSet(err_);
}

bool Completion::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

core::Error Completion::Wait(const core::ContextPtr& ctx, Clock::time_point deadline,
                             const core::Error& timeoutErr, bool* completed) {
  // The cancel callback takes mu_ so that its notify cannot slip in between the check and the wait.
  auto id = ctx->OnCancel([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->cv_.notify_all();
  });
  core::Error result;
  bool ok = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return done_ || ctx->Done(); });
    if (done_) {
      ok = true;
      result = err_;
    }
  }
  ctx->RemoveOnCancel(id);
  if (completed) *completed = ok;
  if (ok) return result;
  if (ctx->Done()) return ctx->Err();
  return timeoutErr;
}

void BatchCompletion::Set(std::size_t slot, core::Error err) {
  if (set_[slot]) return;
  set_[slot] = true;
  errs_[slot] = std::move(err);
  if (--open_ == 0 && onDone_) std::exchange(onDone_, nullptr)();
}

// ---------------------------------------------------------------------------------------------------------
// TLS settings

namespace {

int keyLogIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void writeKeyLog(const SSL* ssl, const char* line) {
  auto* fd = static_cast<int*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keyLogIndex()));
  if (fd == nullptr || *fd < 0) return;
  std::string text = std::string(line) + "\n";
  // One write per line: with O_APPEND, lines of concurrent handshakes do not interleave.
  [[maybe_unused]] auto n = ::write(*fd, text.data(), text.size());
}

}  // namespace

TLSSettings::TLSSettings() : ctx_(asio::ssl::context::tls_client) {
  ctx_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3);
  boost::system::error_code ec;
  ctx_.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  ctx_.set_verify_mode(asio::ssl::verify_peer, ec);
}

TLSSettings::~TLSSettings() {
  if (keyLogFd_ >= 0) ::close(keyLogFd_);
}

void TLSSettings::SetKeyLog(int fd) {
  keyLogFd_ = fd;
  SSL_CTX_set_ex_data(ctx_.native_handle(), keyLogIndex(), &keyLogFd_);
  SSL_CTX_set_keylog_callback(ctx_.native_handle(), &writeKeyLog);
}

// ---------------------------------------------------------------------------------------------------------
// Engine

namespace {

// Access to the C objects behind Proton's C++ wrappers, for what the C++ API does not expose: the
// description of a rejection and whether the peer's attach carried a target.
struct TrackerAccess : proton::tracker {
  explicit TrackerAccess(const proton::tracker& t) : proton::tracker(t) {}
  pn_delivery_t* get() const { return pn_object(); }
};
struct SenderAccess : proton::sender {
  explicit SenderAccess(const proton::sender& s) : proton::sender(s) {}
  pn_link_t* get() const { return pn_object(); }
};

// A counted reference to a delivery, as a tracker holds one: the delivery stays valid while referred to.
class DeliveryRef {
 public:
  explicit DeliveryRef(pn_delivery_t* d) : d_(d) { pn_incref(d_); }
  DeliveryRef(DeliveryRef&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  DeliveryRef& operator=(DeliveryRef&&) = delete;
  DeliveryRef(const DeliveryRef&) = delete;
  ~DeliveryRef() {
    if (d_) pn_decref(d_);
  }

 private:
  pn_delivery_t* d_;
};

std::string conditionText(const proton::error_condition& c, std::string_view fallback) {
  if (c.empty()) return std::string(fallback);
  if (c.description().empty()) return c.name();
  if (c.name().empty()) return c.description();
  return c.name() + ": " + c.description();
}

core::Error conditionError(const proton::error_condition& c, std::string_view fallback) {
  return core::Error::New(conditionText(c, fallback));
}

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Engine::State {
  using Clock = std::chrono::steady_clock;
  State(asio::io_context& io, const DialSettings& s)
      : settings(s), resolver(io), tcpSocket(io), tickTimer(io), sendTimer(io) {}

  struct Pending {
    std::vector<char> bytes;  // the encoded message
    std::shared_ptr<BatchCompletion> done;
    std::size_t slot = 0;
    Clock::time_point deadline;
  };
  struct Awaited {
    DeliveryRef delivery;
    std::shared_ptr<BatchCompletion> done;
    std::size_t slot = 0;
    Clock::time_point deadline;
  };
  struct Link {
    proton::sender sender;
    std::shared_ptr<Completion> attach;
    std::shared_ptr<Completion> close;
    bool open = false;
    bool attachReady = false;  // open; the attach completes after the batch, unless a detach follows in it
    bool closing = false;
    std::uint64_t lastTag = 0;  // the delivery tag of the link's last transfer
    std::deque<Pending> queue;
  };

  DialSettings settings;
  std::function<void()> onLost;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<proton::io::connection_driver> driver;
  tcp::resolver resolver;
  tcp::socket tcpSocket;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tlsSocket;
  asio::steady_timer tickTimer;
  Clock::time_point tickAt = Clock::time_point::max();  // when tickTimer fires; max: not armed
  asio::steady_timer sendTimer;                         // the earliest send deadline
  Clock::time_point sendTimerAt = Clock::time_point::max();

  bool started = false;   // the driver is connected to the socket
  bool finished = false;  // the socket is closed or about to be
  bool lost = false;      // lost() has run
  bool open = false;      // the peer's open has arrived
  bool closingConnection = false;
  bool reading = false;
  // The read of the handler running now, made by this thread after a wait, left the socket empty (it
  // got less than it asked for): a read started from this handler waits at once. No reactor run comes
  // between, so data arriving meanwhile still wakes that wait.
  bool drained = false;
  bool writing = false;
  std::vector<char> in = std::vector<char>(64 * 1024);
  size_t inStart = 0, inEnd = 0;  // received bytes not yet taken by the driver
  std::vector<char> out;

  std::shared_ptr<Completion> dial;
  std::shared_ptr<Completion> sessionOpen;
  std::shared_ptr<Completion> sessionClose;
  std::shared_ptr<Completion> connectionClose;
  proton::session session;
  std::map<std::uint64_t, Link> links;
  std::map<pn_delivery_t*, Awaited> inflight;  // transfers whose outcome is awaited

  Link* findLink(const proton::sender& s, std::uint64_t* id = nullptr) {
    for (auto& [k, l] : links) {
      if (l.sender == s) {
        if (id) *id = k;
        return &l;
      }
    }
    return nullptr;
  }
};

class Engine::Handler : public proton::messaging_handler {
 public:
  explicit Handler(Engine& e) : e_(e) {}

  void on_connection_open(proton::connection&) override {
    e_.st_->open = true;
    if (e_.st_->dial) e_.st_->dial->Set({});
  }
  void on_connection_close(proton::connection& c) override {
    e_.lost(conditionError(c.error(), "connection closed by the peer"));
  }
  void on_connection_error(proton::connection& c) override {
    e_.lost(conditionError(c.error(), "connection closed by the peer"));
  }
  void on_transport_error(proton::transport& t) override {
    e_.lost(conditionError(t.error(), "connection lost"));
  }
  void on_transport_close(proton::transport& t) override {
    e_.lost(conditionError(t.error(), "connection closed"));
  }
  void on_session_open(proton::session&) override {
    if (e_.st_->sessionOpen) e_.st_->sessionOpen->Set({});
  }
  void on_session_close(proton::session& s) override { sessionEnded(s); }
  void on_session_error(proton::session& s) override { sessionEnded(s); }

  void on_sender_open(proton::sender& s) override {
    auto* l = e_.st_->findLink(s);
    if (l == nullptr) return;
    // A peer that refuses a link answers the attach without a target and detaches it right after.
    pn_terminus_t* target = pn_link_remote_target(SenderAccess(s).get());
    if (pn_terminus_get_type(target) == PN_UNSPECIFIED) return;
    l->open = true;
    l->attachReady = true;
  }
  void on_sender_detach(proton::sender& s) override { linkEnded(s); }
  void on_sender_close(proton::sender& s) override { linkEnded(s); }
  void on_sender_error(proton::sender& s) override { linkEnded(s); }
  void on_sendable(proton::sender& s) override {
    std::uint64_t id = 0;
    if (e_.st_->findLink(s, &id)) e_.drain(id);
  }

  void on_tracker_accept(proton::tracker& t) override { outcome(t, {}); }
  void on_tracker_reject(proton::tracker& t) override {
    std::string text = "message rejected by the broker";
    if (pn_delivery_t* d = TrackerAccess(t).get()) {
      if (pn_condition_t* c = pn_disposition_condition(pn_delivery_remote(d)); c && pn_condition_is_set(c)) {
        const char* name = pn_condition_get_name(c);
        const char* desc = pn_condition_get_description(c);
        text += ": ";
        text += name ? name : "";
        if (desc && *desc) text += std::string(name ? ": " : "") + desc;
      }
    }
    outcome(t, core::Error::New(text));
  }
  void on_tracker_release(proton::tracker& t) override {
    // Released or modified: the broker did not take the message.
    bool modified = t.state() == proton::transfer::MODIFIED;
    outcome(t,
            core::Error::New(modified ? "message modified by the broker" : "message released by the broker"));
  }
  void on_tracker_settle(proton::tracker& t) override { outcome(t, {}); }

  void on_error(const proton::error_condition& c) override { e_.lost(conditionError(c, "amqp error")); }

 private:
  void outcome(proton::tracker& t, core::Error err) {
    auto it = e_.st_->inflight.find(TrackerAccess(t).get());
    if (it == e_.st_->inflight.end()) return;
    it->second.done->Set(it->second.slot, std::move(err));
    e_.st_->inflight.erase(it);
  }

  // A session ended by the peer (a broker may refuse an attach by ending the session) takes its links
  // with it: everything pending on them fails with the peer's error.
  void sessionEnded(proton::session& s) {
    auto& st = *e_.st_;
    core::Error err = conditionError(s.error(), "session ended by the peer");
    bool byPeer = st.sessionClose == nullptr;
    bool wasOpen = st.sessionOpen && st.sessionOpen->Done();
    if (st.sessionOpen) st.sessionOpen->Set(err);
    if (st.sessionClose) st.sessionClose->Set({});
    for (auto& [id, l] : st.links) {
      if (l.attach) l.attach->Set(err);
      if (l.close) l.close->Set({});
      for (auto& p : l.queue) p.done->Set(p.slot, err);
    }
    st.links.clear();
    for (auto& [t, a] : st.inflight) a.done->Set(a.slot, err);
    st.inflight.clear();
    st.session = proton::session();
    if (byPeer && wasOpen && st.onLost) st.onLost();
  }

  void linkEnded(proton::sender& s) {
    std::uint64_t id = 0;
    auto* l = e_.st_->findLink(s, &id);
    if (l == nullptr) return;
    core::Error err = conditionError(s.error(), "link detached by the peer");
    bool wasOpen = l->open;
    l->open = false;
    if (l->attach) l->attach->Set(err);
    if (l->close) l->close->Set({});
    for (auto& p : l->queue) p.done->Set(p.slot, err);
    l->queue.clear();
    pn_link_t* link = SenderAccess(s).get();
    for (auto it = e_.st_->inflight.begin(); it != e_.st_->inflight.end();) {
      if (pn_delivery_link(it->first) == link) {
        it->second.done->Set(it->second.slot, err);
        it = e_.st_->inflight.erase(it);
      } else {
        ++it;
      }
    }
    bool byPeer = !l->closing;
    e_.st_->links.erase(id);
    if (wasOpen && byPeer && e_.st_->onLost) e_.st_->onLost();
  }

  Engine& e_;
};

Engine::Engine(asio::io_context& io, const DialSettings& settings, std::function<void()> onLost)
    : io_(io), st_(std::make_unique<State>(io, settings)) {
  st_->onLost = std::move(onLost);
  st_->handler = std::make_unique<Handler>(*this);
}

Engine::~Engine() = default;

template <typename Fn>
auto Engine::guarded(Fn&& fn) {
  return [self = shared_from_this(), f = std::forward<Fn>(fn)]() mutable {
    try {
      f(*self);
    } catch (const std::exception& ex) {
      self->lost(core::Error::New(std::string("amqp engine failure: ") + ex.what()));
      self->closeSocket();
    }
  };
}

template <typename Fn>
void Engine::post(Fn&& fn) {
  asio::post(io_, guarded(std::forward<Fn>(fn)));
}

template <typename Fn>
void Engine::dispatch(Fn&& fn) {
  asio::dispatch(io_, guarded(std::forward<Fn>(fn)));
}

void Engine::Dial(std::shared_ptr<Completion> done) {
  post([done = std::move(done)](Engine& e) mutable {
    auto& st = *e.st_;
    st.dial = done;
    if (st.settings.parseError) {
      done->Set(st.settings.parseError);
      return;
    }
    std::string port = st.settings.port.empty() ? DefaultPort(st.settings.scheme) : st.settings.port;
    st.resolver.async_resolve(
        st.settings.host, port,
        [self = e.shared_from_this(), port](const boost::system::error_code& ec,
                                            tcp::resolver::results_type results) {
          auto& st = *self->st_;
          if (st.finished) return;
          if (ec) {
            self->failDial(
                core::Error::New(fmt::format("dial tcp: lookup {}: {}", st.settings.host, ec.message())));
            return;
          }
          asio::async_connect(
              st.tcpSocket, results, [self, port](const boost::system::error_code& ec, const tcp::endpoint&) {
                auto& st = *self->st_;
                if (st.finished) return;
                if (ec) {
                  self->failDial(core::Error::New(
                      fmt::format("dial tcp {}:{}: {}", st.settings.host, port, ec.message())));
                  return;
                }
                boost::system::error_code ignored;
                st.tcpSocket.set_option(tcp::no_delay(true), ignored);
                // startWrite first tries to write at once; a full socket buffer must not block it.
                st.tcpSocket.non_blocking(true, ignored);
                if (st.settings.tls) {
                  self->startTLS();
                } else {
                  self->startAMQP();
                }
              });
        });
  });
}

void Engine::startTLS() {
  auto& st = *st_;
  st.tlsSocket = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(st.tcpSocket),
                                                                  st.settings.tlsSettings->Context());
  SSL* ssl = st.tlsSocket->native_handle();
  boost::system::error_code ec;
  asio::ip::make_address(st.settings.host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), st.settings.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, st.settings.host.c_str());
    SSL_set1_host(ssl, st.settings.host.c_str());
  }
  st.tlsSocket->async_handshake(
      asio::ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->st_->finished) return;
        if (ec) {
          std::string detail = ec.message();
          long verify = SSL_get_verify_result(self->st_->tlsSocket->native_handle());
          if (verify != X509_V_OK) {
            detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
          }
          self->failDial(core::Error::New("tls: " + detail));
          return;
        }
        self->startAMQP();
      });
}

void Engine::startAMQP() {
  auto& st = *st_;
  st.driver = std::make_unique<proton::io::connection_driver>(st.settings.containerId);
  proton::connection_options opts(*st.handler);
  opts.container_id(st.settings.containerId);
  opts.virtual_host(st.settings.host);
  // Proton announces half of its local idle time-out: 30 s to the peer.
  opts.idle_timeout(proton::duration(60000));
  // Announced in the open frame: frames of at most 64 KiB. The channel maximum stays Proton's 32767,
  // the highest it lets a connection announce.
  opts.max_frame_size(65536);
  switch (st.settings.sasl) {
    case SaslMode::kNone:
      opts.sasl_enabled(false);
      break;
    case SaslMode::kAnonymous:
      opts.sasl_enabled(true).sasl_allowed_mechs("ANONYMOUS");
      break;
    case SaslMode::kPlain:
      opts.sasl_enabled(true)
          .sasl_allowed_mechs("PLAIN")
          .sasl_allow_insecure_mechs(true)
          .user(st.settings.user)
          .password(st.settings.password);
      break;
  }
  st.driver->connect(opts);
  st.started = true;
  pump();
}

void Engine::failDial(core::Error err) {
  if (st_->dial) st_->dial->Set(err);
  lost(err);
  closeSocket();
}

void Engine::Abort(core::Error why) {
  post([why = std::move(why)](Engine& e) mutable {
    e.lost(why);
    e.closeSocket();
  });
}

void Engine::lost(core::Error err) {
  auto& st = *st_;
  if (st.lost) return;
  st.lost = true;
  bool byUs = st.closingConnection;
  bool wasOpen = st.open;
  if (st.dial) st.dial->Set(err);
  if (st.sessionOpen) st.sessionOpen->Set(err);
  if (st.sessionClose) st.sessionClose->Set(byUs ? core::Error{} : err);
  if (st.connectionClose) st.connectionClose->Set({});
  for (auto& [id, l] : st.links) {
    if (l.attach) l.attach->Set(err);
    if (l.close) l.close->Set({});
    for (auto& p : l.queue) p.done->Set(p.slot, err);
    l.queue.clear();
  }
  for (auto& [t, a] : st.inflight) a.done->Set(a.slot, err);
  st.inflight.clear();
  if (wasOpen && !byUs && st.onLost) st.onLost();
}

void Engine::closeSocket() {
  auto& st = *st_;
  st.finished = true;
  st.resolver.cancel();
  st.tickTimer.cancel();
  st.sendTimer.cancel();
  if (st.writing) return;  // the write handler closes once the last bytes are out
  boost::system::error_code ignored;
  if (st.tlsSocket) {
    st.tlsSocket->lowest_layer().close(ignored);
  } else {
    st.tcpSocket.close(ignored);
  }
}

void Engine::pump() {
  auto& st = *st_;
  if (st.finished || !st.started) return;
  feed();
  bool alive = true;
  try {
    alive = st.driver->dispatch();
  } catch (const std::exception& ex) {
    lost(core::Error::New(std::string("amqp engine failure: ") + ex.what()));
    alive = false;
  }
  if (!alive) {
    lost(core::Error::New("connection closed"));
    startWrite();
    closeSocket();
    return;
  }
  // A peer that refuses a link may attach and detach it in one go: the attach counts as done only when no
  // detach came with it.
  for (auto& [id, l] : st.links) {
    if (l.attachReady) {
      l.attachReady = false;
      if (l.attach) l.attach->Set({});
    }
  }
  startWrite();
  // A transport error (failed authentication, for one) ends the connection once its last frame is out,
  // without waiting for the peer to close its side.
  if (auto cond = st.driver->transport().error(); !cond.empty()) {
    lost(conditionError(cond, "connection lost"));
    closeSocket();
    return;
  }
  startRead();
  scheduleTick();
}

void Engine::feed() {
  auto& st = *st_;
  while (st.inStart < st.inEnd) {
    auto buf = st.driver->read_buffer();
    if (buf.size == 0) break;
    size_t n = std::min(buf.size, st.inEnd - st.inStart);
    std::memcpy(buf.data, st.in.data() + st.inStart, n);
    st.driver->read_done(n);
    st.inStart += n;
  }
  if (st.inStart == st.inEnd) st.inStart = st.inEnd = 0;
}

void Engine::startRead() {
  auto& st = *st_;
  if (st.reading || st.finished || st.inEnd != 0) return;
  st.reading = true;
  if (st.tlsSocket) {
    // TLS may hold decrypted data of its own: always a read.
    st.tlsSocket->async_read_some(asio::buffer(st.in),
                                  [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                    self->onRead(ec, n, false);
                                  });
    return;
  }
  // A plain socket is read by this thread itself and waited for only when empty, so that a read that
  // would find nothing is not tried after one that left the socket empty.
  if (!st.drained) {
    boost::system::error_code ec;
    const size_t n = st.tcpSocket.read_some(asio::buffer(st.in), ec);  // non-blocking
    if (ec != asio::error::would_block) {
      asio::post(io_, [self = shared_from_this(), ec, n] { self->onRead(ec, n, false); });
      return;
    }
  }
  // Registered in the same handler as the read that found the socket empty: data arriving since then
  // wakes this wait.
  st.tcpSocket.async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        auto& st = *self->st_;
        if (ec) return self->onRead(ec, 0, false);
        boost::system::error_code rec;
        const size_t n = st.tcpSocket.read_some(asio::buffer(st.in), rec);
        if (rec == asio::error::would_block) {  // woken without data: read again before waiting
          st.reading = false;
          return self->startRead();
        }
        self->onRead(rec, n, !rec && n < st.in.size());
      });
}

void Engine::onRead(const boost::system::error_code& ec, size_t n, bool drained) {
  auto& st = *st_;
  st.reading = false;
  if (st.finished) return;
  if (ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      st.driver->read_close();
    } else {
      st.driver->disconnected(proton::error_condition("proton:io", ec.message()));
    }
  } else {
    st.inStart = 0;
    st.inEnd = n;
  }
  st.drained = drained;
  pump();
  st.drained = false;
}

void Engine::startWrite() {
  auto& st = *st_;
  if (st.writing || !st.started) return;
  if (st.finished && st.driver == nullptr) return;
  auto buf = st.driver->write_buffer();
  if (buf.size == 0) return;
  if (!st.tlsSocket) {
    // Everything the driver has ready goes in one write straight from its buffer; only what the socket
    // does not take at once (or an error, which the asynchronous write then reports) waits for Asio.
    boost::system::error_code ec;
    size_t n = st.tcpSocket.write_some(asio::buffer(buf.data, buf.size), ec);
    if (!ec) {
      st.driver->write_done(n);
      buf = st.driver->write_buffer();
      if (buf.size == 0) return;
    }
  }
  // The driver's buffer is only valid until its next call, and the engine dispatches while the write is
  // under way: the bytes move to a buffer of our own first.
  st.out.assign(buf.data, buf.data + buf.size);
  st.driver->write_done(buf.size);
  st.writing = true;
  auto handler = [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    auto& st = *self->st_;
    st.writing = false;
    if (st.finished) {
      self->closeSocket();
      return;
    }
    if (ec) st.driver->disconnected(proton::error_condition("proton:io", ec.message()));
    self->pump();
  };
  if (st.tlsSocket) {
    asio::async_write(*st.tlsSocket, asio::buffer(st.out), std::move(handler));
  } else {
    asio::async_write(st.tcpSocket, asio::buffer(st.out), std::move(handler));
  }
}

void Engine::scheduleTick() {
  auto& st = *st_;
  proton::timestamp next = st.driver->tick(proton::timestamp(nowMillis()));
  if (next.milliseconds() == 0) return;
  // Re-armed only for an earlier tick: a later one is found by the pump the armed timer runs.
  auto at = State::Clock::time_point(std::chrono::milliseconds(next.milliseconds()));
  if (at >= st.tickAt) return;
  st.tickAt = at;
  st.tickTimer.expires_at(at);
  st.tickTimer.async_wait([self = shared_from_this(), at](const boost::system::error_code& ec) {
    auto& st = *self->st_;
    if (ec || st.tickAt != at) return;  // cancelled, or re-armed for an earlier time
    st.tickAt = State::Clock::time_point::max();
    self->pump();
  });
}

void Engine::armSendTimer(std::chrono::steady_clock::time_point deadline) {
  auto& st = *st_;
  if (st.finished || deadline >= st.sendTimerAt) return;
  st.sendTimerAt = deadline;
  st.sendTimer.expires_at(deadline);
  st.sendTimer.async_wait([self = shared_from_this(), deadline](const boost::system::error_code& ec) {
    auto& st = *self->st_;
    if (ec || st.sendTimerAt != deadline) return;  // cancelled, or re-armed for an earlier time
    st.sendTimerAt = State::Clock::time_point::max();
    self->expireSends();
  });
}

void Engine::expireSends() {
  auto& st = *st_;
  const auto now = State::Clock::now();
  auto next = State::Clock::time_point::max();
  for (auto& [id, l] : st.links) {
    for (auto it = l.queue.begin(); it != l.queue.end();) {
      if (it->deadline <= now) {
        it->done->Set(it->slot, core::ErrDeadlineExceeded);
        it = l.queue.erase(it);
      } else {
        next = std::min(next, it->deadline);
        ++it;
      }
    }
  }
  for (auto it = st.inflight.begin(); it != st.inflight.end();) {
    if (it->second.deadline <= now) {
      // The outcome may still come; it is ignored.
      it->second.done->Set(it->second.slot, core::ErrDeadlineExceeded);
      it = st.inflight.erase(it);
    } else {
      next = std::min(next, it->second.deadline);
      ++it;
    }
  }
  if (next != State::Clock::time_point::max()) armSendTimer(next);
}

void Engine::OpenSession(std::shared_ptr<Completion> done) {
  post([done = std::move(done)](Engine& e) mutable {
    auto& st = *e.st_;
    if (st.lost || !st.open) {
      done->Set(ErrNoConnection);
      return;
    }
    st.sessionOpen = done;
    st.session = st.driver->connection().open_session();
    e.pump();
  });
}

void Engine::OpenSender(std::uint64_t id, std::string address, SenderOptions o,
                        std::shared_ptr<Completion> done) {
  post([id, address = std::move(address), o = std::move(o), done = std::move(done)](Engine& e) mutable {
    auto& st = *e.st_;
    if (st.lost || !st.session) {
      done->Set(ErrNoConnection);
      return;
    }
    std::vector<proton::symbol> caps(o.sourceCapabilities.begin(), o.sourceCapabilities.end());
    proton::sender_options so;
    so.name(o.name)
        .delivery_mode(proton::delivery_mode::AT_LEAST_ONCE)
        .auto_settle(true)
        .source(proton::source_options().capabilities(caps).durability_mode(
            static_cast<enum proton::terminus::durability_mode>(o.sourceDurability)))
        .target(proton::target_options().address(address).durability_mode(
            static_cast<enum proton::terminus::durability_mode>(o.targetDurability)));
    auto& l = st.links[id];
    l.attach = done;
    l.sender = st.session.open_sender(address, so);
    e.pump();
  });
}

void Engine::drain(std::uint64_t id) {
  auto& st = *st_;
  auto it = st.links.find(id);
  if (it == st.links.end()) return;
  auto& l = it->second;
  while (l.open && !l.queue.empty() && l.sender.credit() > 0) {
    auto p = std::move(l.queue.front());
    l.queue.pop_front();
    if (std::chrono::steady_clock::now() >= p.deadline) {
      p.done->Set(p.slot, core::ErrDeadlineExceeded);
      continue;
    }
    if (p.bytes.empty()) {
      p.done->Set(p.slot, ErrUnencodable);
      continue;
    }
    // What the C++ sender's send does, for a message already encoded.
    pn_link_t* link = SenderAccess(l.sender).get();
    const std::uint64_t tag = ++l.lastTag;
    pn_delivery_t* d = pn_delivery(link, pn_dtag(reinterpret_cast<const char*>(&tag), sizeof tag));
    pn_link_send(link, p.bytes.data(), p.bytes.size());
    pn_link_advance(link);
    st.inflight.emplace(d, State::Awaited{DeliveryRef(d), std::move(p.done), p.slot, p.deadline});
  }
}

void Engine::Send(std::uint64_t id, std::vector<Outbound> batch, std::shared_ptr<BatchCompletion> done) {
  dispatch([id, batch = std::move(batch), done = std::move(done)](Engine& e) mutable {
    auto& st = *e.st_;
    auto it = st.links.find(id);
    if (st.lost || it == st.links.end() || !it->second.open) {
      const core::Error err = core::Error::New(st.lost ? "connection lost" : "link detached");
      for (std::size_t i = 0; i < batch.size(); ++i) done->Set(i, err);
      return;
    }
    auto earliest = State::Clock::time_point::max();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      it->second.queue.push_back({std::move(batch[i].bytes), done, i, batch[i].deadline});
      earliest = std::min(earliest, batch[i].deadline);
    }
    e.drain(id);
    e.armSendTimer(earliest);
    e.pump();
  });
}

void Engine::Forget(std::shared_ptr<BatchCompletion> done) {
  post([done = std::move(done)](Engine& e) {
    auto& st = *e.st_;
    for (auto& [id, l] : st.links) {
      std::erase_if(l.queue, [&](const State::Pending& p) { return p.done == done; });
    }
    std::erase_if(st.inflight, [&](const auto& kv) { return kv.second.done == done; });
  });
}

void Engine::CloseSender(std::uint64_t id, std::shared_ptr<Completion> done) {
  post([id, done = std::move(done)](Engine& e) mutable {
    auto& st = *e.st_;
    auto it = st.links.find(id);
    if (st.lost || it == st.links.end()) {
      done->Set({});
      return;
    }
    it->second.closing = true;
    it->second.close = done;
    it->second.sender.close();
    e.pump();
  });
}

void Engine::CloseSession(std::shared_ptr<Completion> done) {
  post([done = std::move(done)](Engine& e) mutable {
    auto& st = *e.st_;
    if (st.lost || !st.session) {
      done->Set({});
      return;
    }
    st.sessionClose = done;
    st.session.close();
    e.pump();
  });
}

void Engine::CloseConnection(std::shared_ptr<Completion> done) {
  post([done = std::move(done)](Engine& e) mutable {
    auto& st = *e.st_;
    if (st.lost || !st.started) {
      done->Set({});
      e.closeSocket();
      return;
    }
    st.closingConnection = true;
    st.connectionClose = done;
    st.driver->connection().close();
    e.pump();
  });
}

}  // namespace qlv::amqp::detail
