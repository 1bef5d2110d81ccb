// Internal to the managed connection: one AMQP connection driven by Proton's connection_driver over an
// Asio TCP or TLS socket. Every Engine member runs on the I/O thread of its io_context; the public
// operations post themselves there and report through a Completion (or, for sends, a BatchCompletion),
// from which the connection's work on the same thread goes on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amqp/endpoint.h"
#include "amqp/link_settings.h"
#include "core/context.h"
#include "core/error.h"

namespace qlv::amqp::detail {

// A one-shot result handed from the I/O thread to a waiting caller, or to a callback on the I/O thread.
// The first Set wins. Always owned by a shared_ptr (a cancel callback may still run after Wait returned).
class Completion : public std::enable_shared_from_this<Completion> {
 public:
  using Clock = std::chrono::steady_clock;

  // fn runs once, on the thread of the first Set, right after the result is stored. Set it before the
  // completion is handed to whoever sets it.
  void OnSet(std::function<void(const core::Error&)> fn) { onSet_ = std::move(fn); }
  void Set(core::Error err);
  bool Done() const;
  // Waits until set, until ctx is done, or until the deadline; gives the result, ctx's error or
  // timeoutErr. *completed tells whether the result was set.
  core::Error Wait(const core::ContextPtr& ctx, Clock::time_point deadline, const core::Error& timeoutErr,
                   bool* completed = nullptr);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  core::Error err_;
  std::function<void(const core::Error&)> onSet_;  // written before hand-over, then only by the first Set
};

// The outcomes of one batch of sends. Owned by the I/O thread: created, set and read only there. Each
// slot is set once (the first Set wins); the Set that fills the last slot runs the OnDone callback.
class BatchCompletion {
 public:
  explicit BatchCompletion(std::size_t slots) : errs_(slots), set_(slots, false), open_(slots) {}

  void OnDone(std::function<void()> fn) { onDone_ = std::move(fn); }
  void Set(std::size_t slot, core::Error err);
  bool Done() const { return open_ == 0; }
  std::size_t Size() const { return errs_.size(); }
  const core::Error& Result(std::size_t slot) const { return errs_[slot]; }

 private:
  std::vector<core::Error> errs_;
  std::vector<bool> set_;
  std::size_t open_;
  std::function<void()> onDone_;
};

// One message of a batch on its way to the I/O thread, with the time after which it is not sent and its
// outcome no longer awaited.
struct Outbound {
  std::vector<char> bytes;  // the encoded message; empty: it could not be encoded, and fails unsent
  std::chrono::steady_clock::time_point deadline;
};

// Client TLS settings made once per component: system trust store (SSL_CERT_FILE honoured), peer
// verification, and optionally the NSS key-log output.
class TLSSettings {
 public:
  TLSSettings();
  ~TLSSettings();
  // Appends key-log lines of every handshake to the already opened file descriptor, which this takes.
  void SetKeyLog(int fd);
  boost::asio::ssl::context& Context() { return ctx_; }

 private:
  boost::asio::ssl::context ctx_;
  int keyLogFd_ = -1;
};

enum class SaslMode { kNone, kAnonymous, kPlain };

// The connection options: built once, reused unchanged by every dial.
struct DialSettings {
  std::string endpoint;  // the URL dialled (may hold credentials; never logged as is)
  std::string scheme;
  std::string host;
  std::string port;
  bool tls = false;
  core::Error parseError;  // the endpoint does not parse or names an unsupported scheme
  std::string containerId;
  SaslMode sasl = SaslMode::kNone;
  std::string user;
  std::string password;
  std::shared_ptr<TLSSettings> tlsSettings;  // set only when tls
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // onLost runs on the I/O thread when an open connection is lost or a link is detached by the peer.
  Engine(boost::asio::io_context& io, const DialSettings& settings, std::function<void()> onLost);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // TCP connect, TLS, SASL and the AMQP open; done is set when the peer's open has arrived.
  void Dial(std::shared_ptr<Completion> done);
  // Closes the socket at once; everything pending fails with why.
  void Abort(core::Error why);
  void OpenSession(std::shared_ptr<Completion> done);
  void OpenSender(std::uint64_t id, std::string address, SenderOptions opts,
                  std::shared_ptr<Completion> done);
  // Queues the batch in order on the link; each message goes once the link has credit, and slot i of
  // done gets its broker's outcome, or the context deadline error once its deadline has passed (a message
  // still queued then is dropped unsent). One post for the whole batch, none when called on the I/O
  // thread.
  void Send(std::uint64_t id, std::vector<Outbound> batch, std::shared_ptr<BatchCompletion> done);
  // The caller gave up on done: its queued messages are dropped unsent, outcomes still due are ignored.
  void Forget(std::shared_ptr<BatchCompletion> done);
  void CloseSender(std::uint64_t id, std::shared_ptr<Completion> done);
  void CloseSession(std::shared_ptr<Completion> done);
  void CloseConnection(std::shared_ptr<Completion> done);

 private:
  struct State;
  class Handler;
  // Runs fn(*this) on the I/O thread in a handler of its own (post), or at once when called there
  // (dispatch); an exception out of fn ends the connection.
  template <typename Fn>
  auto guarded(Fn&& fn);
  template <typename Fn>
  void post(Fn&& fn);
  template <typename Fn>
  void dispatch(Fn&& fn);
  void startTLS();
  void startAMQP();
  // Received n bytes (or ec); drained: the socket was left empty by this read.
  void onRead(const boost::system::error_code& ec, size_t n, bool drained);
  void failDial(core::Error err);
  // Fails everything pending with err; tells the owner when an open connection was lost to the peer.
  void lost(core::Error err);
  void closeSocket();
  void pump();
  void feed();
  void startRead();
  void startWrite();
  void scheduleTick();
  void drain(std::uint64_t id);
  // Arms the send deadline timer for `deadline` unless it is already armed for an earlier time.
  void armSendTimer(std::chrono::steady_clock::time_point deadline);
  // Fails every send whose deadline has passed and arms the timer for the next one.
  void expireSends();

  boost::asio::io_context& io_;
  std::unique_ptr<State> st_;  // only touched on the I/O thread
};

}  // namespace qlv::amqp::detail
