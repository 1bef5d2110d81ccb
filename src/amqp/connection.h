// The managed AMQP 1.0 connection: one connection and one session to one broker, a cache of sending
// links by name, error classification, a reconnection timer that repairs the connection, and Close.
//
// All network I/O and every deadline run on one Asio thread per component; Proton serves only as the
// protocol engine (framing, SASL, encoding) through proton::io::connection_driver. Callers never touch
// Proton objects other than the message they hand in.
#pragma once

#include <proton/message.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "amqp/link_settings.h"
#include "amqp/message_encoder.h"
#include "config/service_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/wait_group.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qlv::amqp {

using Config = config::AMQPConfig;

inline const core::Error ErrSend = core::Error::New("failed to send amqp message on address");
inline const core::Error ErrNoConnection = core::Error::New("no connection established with AMQP server");
inline const core::Error ErrDestroyed = core::Error::New("amqp connection instance destroyed");
inline const core::Error ErrMaxTimeoutsHit = core::Error::New("max timeouts hit");
inline const core::Error ErrAMQPError = core::Error::New("amqp error detected");
// Marks a network operation (dial, TLS, SASL, open, session) that ran out of time.
inline const core::Error ErrIOTimeout = core::Error::New("i/o timeout");
inline const core::Error ErrUnencodable = core::Error::New("message cannot be encoded");

// The JSON form of the configuration: "Url", "Authentication", "SendTimeout", "ReceiveTimeout",
// "AcceptMessageTimeout", "MaxTimeoutsUntilReconnect", "Identifier", "DebugTLS", in this order; durations
// as integer nanoseconds. Credential, secret and the failure count never appear.
std::string ConfigToJSON(const Config& config);

// One message of a batch and, after the send, its outcome. The message is given as a proton::message
// or already encoded; the send takes its content (the object is moved from).
struct Outgoing {
  proton::message* message;  // null when `encoded` is given
  core::Error err;           // what SendWithOpts would have given for this message
  EncodedMessage* encoded = nullptr;
};

// The message of o as Proton reads it, whichever form it was given in.
proton::message MessageOf(const Outgoing& o);

// What the rest of the service uses.
class Connection {
 public:
  virtual ~Connection() = default;

  // Sends message over the sender cached under `name`, creating it for `address` with senderOpts
  // (nullptr: default options) when none is cached. Returns once the broker's outcome has arrived: the
  // empty error for "accepted"; an error wrapping ErrSend otherwise. `message` may receive trace context;
  // once the send has started, its content belongs to the connection (the object is moved from).
  virtual core::Error SendWithOpts(const core::ContextPtr& ctx, const std::string& name,
                                   const std::string& address, proton::message& message,
                                   const SenderOptions* senderOpts) = 0;

  // Sends every message of the batch over the sender cached under `name`, in order, each with its own
  // send deadline, and sets each one's outcome. This default sends them one after the other; a
  // connection may put them all on the link first and then collect the outcomes.
  virtual void SendAll(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
                       std::span<Outgoing> batch, const SenderOptions* senderOpts) {
    for (Outgoing& o : batch) {
      if (o.message) {
        o.err = SendWithOpts(ctx, name, address, *o.message, senderOpts);
      } else {
        proton::message m = MessageOf(o);
        o.err = SendWithOpts(ctx, name, address, m, senderOpts);
      }
    }
  }

  // SendAll without waiting: returns at once, and `done` runs once, when every message of the batch has
  // its outcome in batch[i].err (or its error: ctx ended, deadline passed, connection broken). `done`
  // runs on the connection's own thread and must not block; this default sends synchronously and runs
  // it on the calling thread before returning. The batch's storage must stay valid until `done` runs.
  virtual void SendAllAsync(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
                            std::span<Outgoing> batch, const SenderOptions* senderOpts,
                            std::function<void()> done) {
    SendAll(ctx, name, address, batch, senderOpts);
    done();
  }

  // Ends the component for good: later sends fail with ErrDestroyed. Waits for sends in progress, then
  // closes senders, session and connection; gives their close errors joined.
  virtual core::Error Close() = 0;
};

// Limits that tests shorten; the defaults are the production values.
struct Timings {
  std::vector<std::chrono::milliseconds> retryTimeouts{
      std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
      std::chrono::milliseconds(5000)};
  core::Duration dialTimeout = std::chrono::seconds(5);
  core::Duration sessionTimeout = std::chrono::seconds(1);
  core::Duration linkTimeout = std::chrono::seconds(5);  // creating and closing a link, closing a session
  core::Duration reconnectTimeout = std::chrono::seconds(5);  // one whole connect of a reconnection attempt
  std::string keyLogFile;                                     // empty: "/tmp/tls-secrets.txt"
};

namespace detail {
class Completion;
class Engine;
class TLSSettings;
struct DialSettings;
}  // namespace detail

// The component. Its state (the connection, the session, the sender cache, the time-out count, the
// generation and the reconnection timer) belongs to its one I/O thread; the public members hand their
// work to that thread and wait for it to report back.
class AMQPConnection final : public Connection, public std::enable_shared_from_this<AMQPConnection> {
 public:
  ~AMQPConnection() override;

  core::Error SendWithOpts(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
                           proton::message& message, const SenderOptions* senderOpts) override;
  // Puts all messages on the link without waiting in between, then collects the outcomes in order.
  void SendAll(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
               std::span<Outgoing> batch, const SenderOptions* senderOpts) override;
  // The same, with `done` run on the I/O thread once the outcomes are in; nothing waits. A caller whose
  // ctx ends has the batch ended with ctx's error, like SendAll. Counts as a caller inside a send (for
  // Close and the reconnection) until `done` has returned.
  void SendAllAsync(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
                    std::span<Outgoing> batch, const SenderOptions* senderOpts,
                    std::function<void()> done) override;
  core::Error Close() override;

  bool Connected() const { return connected_.load(); }
  bool Destroyed() const { return destroyed_.load(); }
  // The endpoint as it may be shown: any password masked.
  const std::string& RedactedEndpoint() const { return redactedEndpoint_; }
  // The AMQP container id sent in the open frame.
  const std::string& ContainerID() const;
  // The context of the component's I/O thread, for work that shares the thread to spare a hand-over
  // per send (the HTTP server of the API). Such work runs to its end before the component is
  // destroyed; the destructor stops the thread and drops whatever is still queued. Valid until StopIO.
  boost::asio::io_context& IOContext();
  // Stops the I/O thread for good and drops what its context still holds, the work of others that
  // shared the thread included: the owner's last step, from another thread, once that work is shut down
  // and Close has returned. What the dropped work held is let go of on the calling thread, so the
  // component cannot end on its own I/O thread (work holding the component through others, such as a
  // server's last connection, could otherwise let go of it there, and a thread cannot stop itself).
  // Afterwards sends fail with ErrDestroyed and Close gives ErrDestroyed; a second call does nothing.
  void StopIO();

 private:
  struct Private {};

 public:
  AMQPConnection(Private, const Config& config, const Timings& timings,
                 std::unique_ptr<detail::DialSettings> dial);

 private:
  friend core::Expected<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const core::ContextPtr&,
                                                                           core::WaitGroup&, const Config&,
                                                                           const Timings&);
  struct IO;
  struct State;
  struct Step;
  struct Operation;
  struct SendOp;
  struct Sender;
  struct Mailbox;
  class Caller;
  struct AsyncSend;
  using Next = std::function<void()>;

  // Caller side: hands fn to the I/O thread.
  template <typename Fn>
  void post(Fn&& fn);
  // Caller side: waits for op's completion and gives its result; when ctx ends first, the I/O thread is
  // asked to end op with ctx's error, and that is waited for.
  core::Error await(const core::ContextPtr& ctx, const std::shared_ptr<Operation>& op);
  // Caller side: the operation that sends batch, its messages moved in (with trace context).
  std::shared_ptr<SendOp> makeSendOp(const core::ContextPtr& ctx, const std::string& name,
                                     const std::string& address, std::span<Outgoing> batch,
                                     const SenderOptions* senderOpts);
  // Caller side: sends batch as one operation of the I/O thread.
  void send(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
            std::span<Outgoing> batch, const SenderOptions* senderOpts);

  // Everything below runs on the I/O thread.
  // Runs the engine operation that sets done as a step of op: then gets its result, or timeoutErr at the
  // deadline, or op's cancellation error.
  void step(const std::shared_ptr<Operation>& op, const std::shared_ptr<detail::Completion>& done,
            std::chrono::steady_clock::time_point deadline, core::Error timeoutErr,
            std::function<void(core::Error, bool completed)> then);
  void cancel(const std::shared_ptr<Operation>& op, core::Error err);
  // Connects under op; no step runs past `limit` (a time-out there reads like the step's own).
  void connect(const std::shared_ptr<Operation>& op, std::chrono::steady_clock::time_point limit,
               std::function<void(core::Error)> then);
  // Runs job when no other reconnect or close runs; job calls its argument when it is done.
  void exclusive(std::function<void(Next)> job);
  void releaseExclusive();
  void reconnect(std::function<void(core::Error)> then);
  void closeCurrentConnections(std::function<void(core::Error)> then);
  // Runs then once no caller is inside a send; checkIdle runs what waits when that is so.
  void whenIdle(Next then);
  void checkIdle();
  void armRetry();
  void retry();
  void stopLoop(const char* line);
  void sendPart(const std::shared_ptr<SendOp>& op, std::size_t first, std::size_t last, Next then);
  void sendSingles(const std::shared_ptr<SendOp>& op, std::size_t first, std::size_t last, Next then);
  void putOnLink(const std::shared_ptr<SendOp>& op, const Sender& sender, std::size_t first, std::size_t last,
                 Next then);
  void getOrCreateSender(const std::shared_ptr<SendOp>& op, std::function<void(core::Expected<Sender>)> then);
  core::Error classify(const core::Error& err);
  void markLost(std::uint64_t generation);

  // Invariant after construction.
  const Timings timings_;
  const std::string endpoint_;
  const std::string redactedEndpoint_;
  const core::Duration sendTimeout_;
  const long long maxTimeouts_;
  std::unique_ptr<detail::DialSettings> dial_;  // the connection options, reused by every dial
  // The I/O thread, stopped first by the destructor, and its state; both null after StopIO.
  std::unique_ptr<IO> io_;
  std::unique_ptr<State> st_;  // owned by the I/O thread
  // Hands work to the I/O thread for those that may outlive the component (cancellation callbacks of
  // asynchronous sends); closed by the destructor before the I/O thread stops.
  const std::shared_ptr<Mailbox> mailbox_;

  // Written only by the I/O thread (destroyed_ also by StopIO once that thread has stopped); read by anyone.
  std::atomic<bool> connected_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> idleWanted_{false};  // a reconnect or Close waits for callers_ to reach zero
  // Callers inside SendWithOpts or SendAll, and asynchronous batches until their `done` has returned:
  // raised by the calling threads, lowered by them (by the I/O thread for an asynchronous batch), read by
  // the I/O thread; the one that lowers it to zero while idleWanted_ is set posts checkIdle (Caller).
  std::atomic<long long> callers_{0};
};

// Builds the component and connects it under ctx; a failed connect is logged and the component handed
// out unconnected. Starts the reconnection timer on the I/O thread and a task on wg that ends it when ctx
// is cancelled; the task ends with the timer (ctx cancelled, or at its first expiry after Close).
// Fails only with "azuresb configuration failed" and "tsldebug configuration failed".
core::Expected<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const core::ContextPtr& ctx,
                                                                  core::WaitGroup& wg, const Config& config,
                                                                  const Timings& timings = Timings{});

}  // namespace qlv::amqp
