#include "amqp/connection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "amqp/endpoint.h"
#include "amqp/engine.h"
#include "amqp/tracing.h"
#include "core/thread_edge.h"
#include "logging/logging.h"

namespace qlv::amqp {

namespace asio = boost::asio;
using detail::Completion;
using detail::Engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKeyLogFile = "/tmp/tls-secrets.txt";

const logging::Logger& log() {
  static const logging::Logger logger = logging::Default().WithField("package", "zqamqp");
  return logger;
}

std::string randomContainerId() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string id(40, ' ');
  for (auto& c : id) c = kChars[pick(rd)];
  return id;
}

// The key-log file holds session secrets. A new file is created exclusively (never through a symbolic
// link), private to the owner. An existing one is taken only when it is a regular file with one link,
// owned by the service's user (a hard link would let the secrets, and the truncation, reach another
// file); it is truncated and kept private.
core::Expected<int> openKeyLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return core::Unexpected(core::Errorf("open {}: {}", path, std::strerror(errno)));
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::Unexpected(core::Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return core::Unexpected(
        core::Errorf("open {}: not a regular file with one link owned by the service's user", path));
  }
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    auto err = core::Errorf("prepare {}: {}", path, std::strerror(errno));
    ::close(fd);
    return core::Unexpected(err);
  }
  return fd;
}

}  // namespace

std::string ConfigToJSON(const Config& c) {
  nlohmann::ordered_json j;
  j["Url"] = c.url;
  j["Authentication"] = c.authentication;
  j["SendTimeout"] = static_cast<long long>(c.send_timeout.count());
  j["ReceiveTimeout"] = static_cast<long long>(c.receive_timeout.count());
  j["AcceptMessageTimeout"] = static_cast<long long>(c.accept_message_timeout.count());
  j["MaxTimeoutsUntilReconnect"] = c.max_timeouts_until_reconnect;
  j["Identifier"] = c.identifier;
  j["DebugTLS"] = c.debug_tls;
  return j.dump();
}

// The I/O thread of one component: it runs every engine (sockets, timers, Proton driver) and every step
// of the component's own work; State belongs to it.
struct AMQPConnection::IO {
  asio::io_context ctx{1};  // run by this one thread alone; others post to it
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  // An exception out of a handler is reported and the loop goes on (core::RunGuardedLoop).
  std::thread thread{[this] {
    ::pthread_setname_np(::pthread_self(), "amqp-io");  // shown by top -H, perf and /proc
    core::RunGuardedLoop("AMQP I/O", [this] { ctx.run(); });
  }};

  void Stop() {
    if (!thread.joinable()) return;
    guard.reset();
    ctx.stop();
    thread.join();
  }
  ~IO() { Stop(); }
};

struct AMQPConnection::Sender {
  std::shared_ptr<Engine> engine;
  std::uint64_t id = 0;
};

// One engine operation run as a step: it ends once, with the engine's result, at its deadline, or when
// its operation is cancelled. Owned by the I/O thread.
struct AMQPConnection::Step {
  explicit Step(asio::io_context& io) : timer(io) {}
  void End(core::Error err, bool completed) {
    if (!then) return;
    timer.cancel();
    auto fn = std::exchange(then, nullptr);
    fn(std::move(err), completed);
  }

  asio::steady_timer timer;
  std::function<void(core::Error, bool)> then;  // empty once ended
};

// Work a caller waits for: a send, the first connect, Close.
struct AMQPConnection::Operation {
  virtual ~Operation() = default;

  // Set once by the I/O thread at the end; the caller waits on it.
  std::shared_ptr<Completion> done = std::make_shared<Completion>();
  // Owned by the I/O thread.
  core::Error cancelled;                             // the caller's context ended: later steps fail so
  std::weak_ptr<Step> step;                          // the step under way
  std::shared_ptr<detail::BatchCompletion> sending;  // the messages on the link, awaiting outcomes
  std::shared_ptr<Engine> sendingOn;
};

// A send of one message or a batch. The caller fills it before the hand-over and reads errs after done is
// set; in between it belongs to the I/O thread.
struct AMQPConnection::SendOp : Operation {
  std::string name;
  std::string address;
  std::optional<SenderOptions> senderOpts;
  std::optional<Clock::time_point> ctxDeadline;
  std::vector<detail::Outbound> messages;
  std::vector<core::Error> errs;
};

// Posts to the I/O thread while the component exists; afterwards what is handed over is dropped. Shared
// with whoever may outlive the component.
struct AMQPConnection::Mailbox {
  explicit Mailbox(asio::io_context* io) : io(io) {}

  template <typename Fn>
  void Post(Fn&& fn) {
    std::lock_guard lock(mu);
    if (io) asio::post(*io, std::forward<Fn>(fn));
  }
  void Close() {
    std::lock_guard lock(mu);
    io = nullptr;
  }

  std::mutex mu;
  asio::io_context* io;  // guarded by mu; null once the component's destructor has begun
};

// One caller inside a send, counted in callers_ from construction to Leave: closing marks the component
// not connected first and then waits for the count to reach zero, so a send either sees the mark or is
// waited for. The last one out while a reconnect or Close waits hands checkIdle to the I/O thread. Once
// the count is zero a Close may end and the owner let go: a calling thread keeps the component alive
// until it has left; the I/O thread needs nothing, the component outlives its handlers.
class AMQPConnection::Caller {
 public:
  explicit Caller(AMQPConnection& c) : c_(&c) { c.callers_.fetch_add(1); }
  ~Caller() { Leave(); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  void Leave() {
    AMQPConnection* c = std::exchange(c_, nullptr);
    if (c && c->callers_.fetch_sub(1) == 1 && c->idleWanted_.load()) {
      c->mailbox_->Post([c] { c->checkIdle(); });
    }
  }

 private:
  AMQPConnection* c_;  // null once left
};

// A batch of SendAllAsync. Filled by the caller before the hand-over; then owned by the I/O thread, whose
// work holds it until the batch ends. When the component is destroyed with the batch under way, the
// destroying thread ends it with ErrDestroyed.
struct AMQPConnection::AsyncSend {
  AsyncSend(AMQPConnection& c, const core::ContextPtr& ctx, std::span<Outgoing> batch,
            std::shared_ptr<SendOp> op, std::function<void()> done)
      : caller(c), ctx(ctx), batch(batch), op(std::move(op)), done(std::move(done)) {}
  ~AsyncSend() { Abandon(); }
  AsyncSend(const AsyncSend&) = delete;
  AsyncSend& operator=(const AsyncSend&) = delete;

  // Gives the outcomes to the caller and runs done; the caller has left once done has returned.
  void Finish() {
    finished = true;
    ctx->RemoveOnCancel(onCancel);
    op->done->Set({});  // a cancellation still on its way finds the operation ended
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].err = std::move(op->errs[i]);
    core::RunGuarded("amqp send done", std::exchange(done, nullptr));
    caller.Leave();
  }
  // Ends the batch unfinished, once the I/O thread has stopped for good.
  void Abandon() {
    if (finished) return;
    // The messages on the link hold the work that holds this batch, and the outcomes' callback holds
    // their completion itself until the last outcome, which will not come now.
    if (op->sending) op->sending->OnDone(nullptr);
    op->sending.reset();
    op->sendingOn.reset();
    for (auto& err : op->errs) err = ErrDestroyed;
    Finish();
  }

  Caller caller;
  const core::ContextPtr ctx;
  const std::span<Outgoing> batch;
  const std::shared_ptr<SendOp> op;
  std::function<void()> done;
  core::Context::CallbackId onCancel = 0;  // set before the hand-over
  bool finished = false;
};

// The component's state. Owned by the I/O thread: only its handlers read or write it.
struct AMQPConnection::State {
  explicit State(asio::io_context& io) : retryTimer(io) {}

  std::shared_ptr<Engine> conn;  // the connection being built or in use
  bool session = false;
  std::shared_ptr<Engine> current;  // what sends use
  std::map<std::string, Sender> senders;
  std::map<std::string, Sender> receivers;  // never filled by this service; closed with the rest
  std::uint64_t nextSenderId = 1;
  long long timeouts = 0;                         // time-outs in a row
  std::uint64_t generation = 0;                   // which engine's loss may mark the component not connected
  std::vector<Next> idle;                         // run once no caller is inside a send (callers_ == 0)
  bool exclusive = false;                         // a reconnect or a close runs
  std::deque<std::function<void(Next)>> waiting;  // reconnects and closes queued behind it
  std::set<std::shared_ptr<AsyncSend>> asyncs;    // batches of SendAllAsync under way

  // Reconnection.
  asio::steady_timer retryTimer;
  std::size_t pause = 0;  // index into Timings::retryTimeouts
  bool reconnecting = false;
  bool stopping = false;  // the root context ended during a reconnect: the loop ends after it
  bool loopEnded = false;
  // Set when the loop has ended. The pointer never changes after construction; NewAMQPConnection hands
  // it to the task that waits for it.
  const std::shared_ptr<Completion> loopDone = std::make_shared<Completion>();
};

AMQPConnection::AMQPConnection(Private, const Config& config, const Timings& timings,
                               std::unique_ptr<detail::DialSettings> dial)
    : timings_(timings),
      endpoint_(dial->endpoint),
      redactedEndpoint_(RedactEndpoint(dial->endpoint)),
      sendTimeout_(config.send_timeout > core::Duration::zero() ? config.send_timeout
                                                                : core::Duration(std::chrono::seconds(5))),
      maxTimeouts_(config.max_timeouts_until_reconnect),
      dial_(std::move(dial)),
      io_(std::make_unique<IO>()),
      st_(std::make_unique<State>(io_->ctx)),
      mailbox_(std::make_shared<Mailbox>(&io_->ctx)) {}

AMQPConnection::~AMQPConnection() { StopIO(); }

void AMQPConnection::StopIO() {
  if (!io_) return;
  // Stop the I/O thread first, then let go of the engines and timers while their io_context still exists.
  // Asynchronous batches under way end on this thread: those the I/O thread holds now, those whose
  // hand-over it never ran as the io_context lets go of them.
  mailbox_->Close();
  io_->Stop();
  destroyed_.store(true);
  for (const auto& a : std::exchange(st_->asyncs, {})) a->Abandon();
  st_.reset();
  // Dropping the queue may release the last hold of others on this component: io_ is null by then.
  std::unique_ptr<IO> io = std::move(io_);
  io.reset();
}

const std::string& AMQPConnection::ContainerID() const { return dial_->containerId; }

asio::io_context& AMQPConnection::IOContext() { return io_->ctx; }

template <typename Fn>
void AMQPConnection::post(Fn&& fn) {
  asio::post(io_->ctx, std::forward<Fn>(fn));
}

core::Error AMQPConnection::await(const core::ContextPtr& ctx, const std::shared_ptr<Operation>& op) {
  bool completed = false;
  core::Error err = op->done->Wait(ctx, Clock::time_point::max(), {}, &completed);
  if (completed) return err;
  post([this, op, why = ctx->Err()]() mutable { cancel(op, std::move(why)); });
  return op->done->Wait(core::Context::Background(), Clock::time_point::max(), {});
}

// ---------------------------------------------------------------------------------------------------------
// On the I/O thread

void AMQPConnection::step(const std::shared_ptr<Operation>& op, const std::shared_ptr<Completion>& done,
                          Clock::time_point deadline, core::Error timeoutErr,
                          std::function<void(core::Error, bool)> then) {
  auto s = std::make_shared<Step>(io_->ctx);
  s->then = std::move(then);
  if (op) {
    op->step = s;
    if (op->cancelled) {
      post([s, err = op->cancelled]() mutable { s->End(std::move(err), false); });
      return;
    }
  }
  // The engine sets done on this thread; the step goes on from a handler of its own.
  done->OnSet([this, s](const core::Error& err) { post([s, err] { s->End(err, true); }); });
  s->timer.expires_at(deadline);
  s->timer.async_wait([s, timeoutErr = std::move(timeoutErr)](const boost::system::error_code& ec) {
    if (!ec) s->End(timeoutErr, false);
  });
}

void AMQPConnection::cancel(const std::shared_ptr<Operation>& op, core::Error err) {
  if (op->done->Done()) return;
  op->cancelled = err;
  if (auto s = op->step.lock()) s->End(err, false);
  if (auto batch = op->sending) {
    // The queued messages are dropped unsent; outcomes still due are ignored.
    op->sendingOn->Forget(batch);
    for (std::size_t i = 0; i < batch->Size(); ++i) batch->Set(i, err);
  }
}

void AMQPConnection::markLost(std::uint64_t generation) {
  if (generation == st_->generation) connected_.store(false);
}

void AMQPConnection::connect(const std::shared_ptr<Operation>& op, Clock::time_point limit,
                             std::function<void(core::Error)> then) {
  auto& st = *st_;
  if (!st.conn) {
    std::uint64_t generation = ++st.generation;
    auto engine = std::make_shared<Engine>(io_->ctx, *dial_, [this, generation] { markLost(generation); });
    auto done = std::make_shared<Completion>();
    engine->Dial(done);
    step(op, done, std::min(limit, Clock::now() + timings_.dialTimeout),
         core::Errorf("dial {}: {}", redactedEndpoint_, ErrIOTimeout),
         [this, op, limit, engine, then = std::move(then)](core::Error err, bool) mutable {
           if (err) {
             engine->Abort(err);
             then(core::Join({core::Errorf("connection failed to {}", redactedEndpoint_), err}));
             return;
           }
           st_->conn = std::move(engine);
           connect(op, limit, std::move(then));
         });
    return;
  }
  if (!st.session) {
    auto done = std::make_shared<Completion>();
    st.conn->OpenSession(done);
    step(op, done, std::min(limit, Clock::now() + timings_.sessionTimeout),
         core::Errorf("session: {}", ErrIOTimeout),
         [this, op, limit, then = std::move(then)](core::Error err, bool) mutable {
           if (err) {
             then(core::Join({core::Errorf("session connection failed to {}", redactedEndpoint_), err}));
             return;
           }
           st_->session = true;
           connect(op, limit, std::move(then));
         });
    return;
  }
  st.current = st.conn;
  st.timeouts = 0;
  connected_.store(true);
  then({});
}

core::Error AMQPConnection::classify(const core::Error& err) {
  // A message that could not be encoded says nothing about the connection.
  if (!err || core::Is(err, core::ErrCanceled) || core::Is(err, ErrUnencodable)) return err;
  bool timeout = core::Is(err, ErrIOTimeout) || core::Is(err, core::ErrDeadlineExceeded) ||
                 err.Text().ends_with("i/o timeout");
  auto& st = *st_;
  if (timeout) {
    // Of several time-outs, exactly the one that reaches the threshold breaks the connection.
    if (st.timeouts >= maxTimeouts_) return err;
    if (++st.timeouts < maxTimeouts_) return err;
    connected_.store(false);
    return core::Errorf("{}: {}", ErrMaxTimeoutsHit, err);
  }
  connected_.store(false);
  return core::Errorf("{}: {}", ErrAMQPError, err);
}

void AMQPConnection::checkIdle() {
  auto& st = *st_;
  if (st.idle.empty()) {
    idleWanted_.store(false);
    return;
  }
  // Announce first, then look: a caller that leaves after the look sees the announcement and posts
  // checkIdle again (both sides sequentially consistent).
  idleWanted_.store(true);
  if (callers_.load() != 0) return;
  idleWanted_.store(false);
  auto idle = std::exchange(st.idle, {});
  for (auto& fn : idle) fn();
}

void AMQPConnection::whenIdle(Next then) {
  st_->idle.push_back(std::move(then));
  checkIdle();
}

void AMQPConnection::getOrCreateSender(const std::shared_ptr<SendOp>& op,
                                       std::function<void(core::Expected<Sender>)> then) {
  auto& st = *st_;
  if (auto it = st.senders.find(op->name); it != st.senders.end()) {
    then(it->second);
    return;
  }
  SenderOptions opts = op->senderOpts ? *op->senderOpts : SenderOptions{};
  if (opts.name.empty()) opts.name = op->name;
  if (op->address.starts_with("pubsub")) opts.sourceCapabilities.push_back("topic");
  if (!st.current) {
    then(core::Unexpected(classify(ErrNoConnection)));
    return;
  }
  Sender sender{st.current, st.nextSenderId++};
  auto done = std::make_shared<Completion>();
  sender.engine->OpenSender(sender.id, op->address, std::move(opts), done);
  step(op, done, Clock::now() + timings_.linkTimeout, core::ErrDeadlineExceeded,
       [this, op, sender, then = std::move(then)](core::Error err, bool completed) mutable {
         if (err) {
           if (!completed) sender.engine->CloseSender(sender.id, std::make_shared<Completion>());
           then(core::Unexpected(classify(err)));
           return;
         }
         st_->senders[op->name] = sender;
         then(std::move(sender));
       });
}

void AMQPConnection::sendPart(const std::shared_ptr<SendOp>& op, std::size_t first, std::size_t last,
                              Next then) {
  if (destroyed_.load()) {
    for (std::size_t i = first; i < last; ++i) op->errs[i] = ErrDestroyed;
    then();
    return;
  }
  if (!connected_.load()) {
    for (std::size_t i = first; i < last; ++i) op->errs[i] = ErrNoConnection;
    then();
    return;
  }
  getOrCreateSender(op,
                    [this, op, first, last, then = std::move(then)](core::Expected<Sender> sender) mutable {
                      if (sender) {
                        putOnLink(op, *sender, first, last, std::move(then));
                        return;
                      }
                      op->errs[first] = core::Errorf("{}: getOrCreateSender {}", ErrSend, sender.error());
                      // No link: the others go as single sends, each seeing the state the failure left
                      // behind.
                      sendSingles(op, first + 1, last, std::move(then));
                    });
}

void AMQPConnection::sendSingles(const std::shared_ptr<SendOp>& op, std::size_t first, std::size_t last,
                                 Next then) {
  if (first >= last) {
    then();
    return;
  }
  sendPart(op, first, first + 1, [this, op, first, last, then = std::move(then)]() mutable {
    sendSingles(op, first + 1, last, then);
  });
}

void AMQPConnection::putOnLink(const std::shared_ptr<SendOp>& op, const Sender& sender, std::size_t first,
                               std::size_t last, Next then) {
  auto batch = std::make_shared<detail::BatchCompletion>(last - first);
  // Runs once every message has its outcome (or its deadline passed, or the caller gave up), in a handler
  // of its own: classifies them in order.
  auto finish = [this, op, batch, first, last, then = std::move(then)]() mutable {
    op->sending.reset();
    op->sendingOn.reset();
    for (std::size_t i = first; i < last; ++i) {
      if (const core::Error& err = batch->Result(i - first)) {
        op->errs[i] = core::Errorf("{}: send {}", ErrSend, classify(err));
      } else {
        st_->timeouts = 0;
      }
    }
    then();
  };
  batch->OnDone([this, finish = std::move(finish)]() mutable { post(std::move(finish)); });
  if (op->cancelled) {
    for (std::size_t i = 0; i < last - first; ++i) batch->Set(i, op->cancelled);
    return;
  }
  auto deadline = Clock::now() + sendTimeout_;
  if (op->ctxDeadline && *op->ctxDeadline < deadline) deadline = *op->ctxDeadline;
  std::vector<detail::Outbound> out;
  if (first == 0 && last == op->messages.size()) {
    out = std::move(op->messages);
  } else {
    out.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) out.push_back(std::move(op->messages[i]));
  }
  for (auto& m : out) m.deadline = deadline;
  op->sending = batch;
  op->sendingOn = sender.engine;
  sender.engine->Send(sender.id, std::move(out), std::move(batch));
}

void AMQPConnection::exclusive(std::function<void(Next)> job) {
  auto& st = *st_;
  if (st.exclusive) {
    st.waiting.push_back(std::move(job));
    return;
  }
  st.exclusive = true;
  job([this] { releaseExclusive(); });
}

void AMQPConnection::releaseExclusive() {
  auto& st = *st_;
  if (st.waiting.empty()) {
    st.exclusive = false;
    return;
  }
  auto job = std::move(st.waiting.front());
  st.waiting.pop_front();
  job([this] { releaseExclusive(); });
}

void AMQPConnection::closeCurrentConnections(std::function<void(core::Error)> then) {
  connected_.store(false);
  whenIdle([this, then = std::move(then)]() mutable {
    auto& st = *st_;
    // Senders, receivers, the session and the connection, one after the other, each within linkTimeout.
    using Close = std::function<void(std::shared_ptr<Completion>)>;
    std::vector<std::pair<std::string, Close>> steps;
    for (auto* links : {&st.senders, &st.receivers}) {
      const char* what = links == &st.senders ? "sender" : "receiver";
      for (auto& [name, s] : *links) {
        steps.emplace_back(what, [s = s](std::shared_ptr<Completion> done) {
          s.engine->CloseSender(s.id, std::move(done));
        });
      }
    }
    if (st.conn && st.session) {
      steps.emplace_back(
          "session", [c = st.conn](std::shared_ptr<Completion> done) { c->CloseSession(std::move(done)); });
    }
    if (st.conn) {
      steps.emplace_back("connection", [c = st.conn](std::shared_ptr<Completion> done) {
        c->CloseConnection(std::move(done));
      });
    }
    struct Run {
      std::vector<std::pair<std::string, Close>> steps;
      std::vector<core::Error> errs;
      std::function<void(core::Error)> then;
    };
    auto run = std::make_shared<Run>(Run{std::move(steps), {}, std::move(then)});
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    *next = [this, run, weakNext = std::weak_ptr(next)](std::size_t i) {
      if (i < run->steps.size()) {
        auto done = std::make_shared<Completion>();
        run->steps[i].second(done);
        step(nullptr, done, Clock::now() + timings_.linkTimeout, core::ErrDeadlineExceeded,
             [run, i, next = weakNext.lock()](core::Error err, bool) {
               if (err) run->errs.push_back(core::Errorf("failed to close {}: {}", run->steps[i].first, err));
               (*next)(i + 1);
             });
        return;
      }
      auto& st = *st_;
      // Whatever the peer did, the socket goes now.
      if (st.conn) st.conn->Abort(core::Error::New("connection closed"));
      st.senders.clear();
      st.receivers.clear();
      st.session = false;
      st.conn.reset();
      st.current.reset();
      run->then(core::Join(std::move(run->errs)));
    };
    (*next)(0);
  });
}

void AMQPConnection::reconnect(std::function<void(core::Error)> then) {
  exclusive([this, then = std::move(then)](Next release) mutable {
    if (destroyed_.load()) {
      release();
      then(ErrDestroyed);
      return;
    }
    closeCurrentConnections([this, release, then = std::move(then)](core::Error) mutable {
      // A fresh scope, independent of the root context, limited as a whole.
      connect(nullptr, Clock::now() + timings_.reconnectTimeout,
              [release, then = std::move(then)](core::Error err) mutable {
                release();
                then(std::move(err));
              });
    });
  });
}

void AMQPConnection::armRetry() {
  auto& st = *st_;
  st.retryTimer.expires_after(timings_.retryTimeouts[st.pause]);
  st.retryTimer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) retry();
  });
}

void AMQPConnection::retry() {
  auto& st = *st_;
  if (st.loopEnded) return;
  if (destroyed_.load()) {
    stopLoop("closing amqp reconnection loop - instance destroyed");
    return;
  }
  if (connected_.load()) {
    armRetry();
    return;
  }
  log().Debug().With("endpoint", redactedEndpoint_).Msg("reconnecting to amqp server");
  st.reconnecting = true;
  reconnect([this](core::Error err) {
    auto& st = *st_;
    st.reconnecting = false;
    const auto& pauses = timings_.retryTimeouts;
    if (!err) {
      log().Info().With("endpoint", redactedEndpoint_).Msg("session re-established");
      st.pause = 0;
    } else {
      if (st.pause + 1 < pauses.size()) ++st.pause;
      log()
          .Debug()
          .With("endpoint", redactedEndpoint_)
          .Err(err)
          .Msgf("failed to connect to AMQP endpoint retrying in {}ms", pauses[st.pause].count());
    }
    if (st.stopping) {
      stopLoop("closing amqp reconnection loop");
      return;
    }
    armRetry();
  });
}

void AMQPConnection::stopLoop(const char* line) {
  auto& st = *st_;
  if (st.loopEnded) return;
  if (st.reconnecting) {
    st.stopping = true;
    return;
  }
  st.loopEnded = true;
  st.retryTimer.cancel();
  log().Debug().Msg(line);
  st.loopDone->Set({});
}

// ---------------------------------------------------------------------------------------------------------
// Caller side

std::shared_ptr<AMQPConnection::SendOp> AMQPConnection::makeSendOp(const core::ContextPtr& ctx,
                                                                   const std::string& name,
                                                                   const std::string& address,
                                                                   std::span<Outgoing> batch,
                                                                   const SenderOptions* senderOpts) {
  auto op = std::make_shared<SendOp>();
  op->name = name;
  op->address = address;
  if (senderOpts) op->senderOpts = *senderOpts;
  op->ctxDeadline = ctx->Deadline();
  op->errs.resize(batch.size());
  op->messages.reserve(batch.size());
  for (Outgoing& o : batch) {
    detail::Outbound& out = op->messages.emplace_back();
    if (o.encoded) {
      Inject(ctx, o.encoded);
      out.bytes = std::move(o.encoded->bytes);
      continue;
    }
    Inject(ctx, o.message);
    out.bytes = EncodedMessage::Of(*o.message).bytes;
    *o.message = proton::message();
  }
  return op;
}

void AMQPConnection::send(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
                          std::span<Outgoing> batch, const SenderOptions* senderOpts) {
  if (batch.empty()) return;
  // Counted before the hand-over and until the caller has its results.
  auto self = shared_from_this();
  Caller caller(*this);
  auto op = makeSendOp(ctx, name, address, batch, senderOpts);
  post([this, op] { sendPart(op, 0, op->errs.size(), [op] { op->done->Set({}); }); });
  await(ctx, op);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].err = std::move(op->errs[i]);
}

core::Error AMQPConnection::SendWithOpts(const core::ContextPtr& ctx, const std::string& name,
                                         const std::string& address, proton::message& message,
                                         const SenderOptions* senderOpts) {
  Outgoing one{&message, {}};
  SendAll(ctx, name, address, std::span(&one, 1), senderOpts);
  return one.err;
}

void AMQPConnection::SendAll(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
                             std::span<Outgoing> batch, const SenderOptions* senderOpts) {
  if (destroyed_.load()) {  // what the I/O thread would say, without the hand-over
    for (Outgoing& o : batch) o.err = ErrDestroyed;
    return;
  }
  send(ctx, name, address, batch, senderOpts);
}

void AMQPConnection::SendAllAsync(const core::ContextPtr& ctx, const std::string& name,
                                  const std::string& address, std::span<Outgoing> batch,
                                  const SenderOptions* senderOpts, std::function<void()> done) {
  if (destroyed_.load()) {
    for (Outgoing& o : batch) o.err = ErrDestroyed;
    done();
    return;
  }
  auto op = makeSendOp(ctx, name, address, batch, senderOpts);
  auto a = std::make_shared<AsyncSend>(*this, ctx, batch, op, std::move(done));
  // Run by ctx itself (at once when it is already done), so the raw pointer is safe; holds neither the
  // batch nor the component, which it may outlive.
  a->onCancel = ctx->OnCancel([this, mailbox = mailbox_, op, c = ctx.get()] {
    mailbox->Post([this, op, why = c->Err()]() mutable { cancel(op, std::move(why)); });
  });
  // From the I/O thread itself (the intake's handlers run there) the batch starts at once.
  asio::dispatch(io_->ctx, [this, a = std::move(a)] {
    st_->asyncs.insert(a);
    auto end = [this, a] {
      st_->asyncs.erase(a);
      a->Finish();
    };
    // An empty batch has nothing to send: sendPart would still attach a sender and wait on no outcome.
    if (a->batch.empty()) {
      end();
      return;
    }
    sendPart(a->op, 0, a->batch.size(), std::move(end));
  });
}

core::Error AMQPConnection::Close() {
  if (!io_) return ErrDestroyed;
  auto op = std::make_shared<Operation>();
  post([this, op] {
    destroyed_.store(true);
    exclusive([this, op](Next release) {
      closeCurrentConnections([op, release](core::Error err) {
        release();
        op->done->Set(std::move(err));
      });
    });
  });
  return await(core::Context::Background(), op);
}

proton::message MessageOf(const Outgoing& o) {
  if (o.message) return *o.message;
  if (o.encoded) return o.encoded->Decode();
  return proton::message();
}

core::Expected<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const core::ContextPtr& ctx,
                                                                  core::WaitGroup& wg, const Config& config,
                                                                  const Timings& timings) {
  auto dial = std::make_unique<detail::DialSettings>();

  if (config.authentication == "SASL") {
    if (config.credential.empty() || config.credential == "anonymous") {
      dial->sasl = detail::SaslMode::kAnonymous;
    } else {
      dial->sasl = detail::SaslMode::kPlain;
      dial->user = config.credential;
      dial->password = config.secret;
    }
  }

  dial->endpoint = config.url;
  if (config.authentication == "AZURESB") {
    auto parsed = ParseEndpoint(config.url);
    if (!parsed) return core::Unexpected(core::Error::New("azuresb configuration failed"));
    parsed->hasUser = parsed->hasPassword = true;
    parsed->user = config.credential;
    parsed->password = config.secret;
    dial->endpoint = FormatEndpoint(*parsed);
  }

  // The TLS settings exist only for endpoints that use TLS: creating them initialises OpenSSL and loads
  // the trust store, megabytes of memory a plain connection never uses.
  if (config.debug_tls && config.url.starts_with("amqps")) {
    log().Warning().Msg("enabling keylogging for tls tracing in wireshark");
    auto fd = openKeyLog(timings.keyLogFile.empty() ? kKeyLogFile : timings.keyLogFile);
    if (!fd) return core::Unexpected(core::Error::Wrap("tsldebug configuration failed", {fd.error()}));
    dial->tlsSettings = std::make_shared<detail::TLSSettings>();
    dial->tlsSettings->SetKeyLog(*fd);
  }

  dial->containerId = config.identifier.empty() ? randomContainerId() : config.identifier;

  // What every dial uses: an endpoint that cannot be dialled fails each attempt, not the start-up.
  if (auto parsed = ParseEndpoint(dial->endpoint); !parsed) {
    dial->parseError = core::Errorf("parse {}: {}", RedactEndpoint(dial->endpoint), parsed.error());
  } else {
    dial->scheme = parsed->scheme;
    dial->host = parsed->host;
    dial->port = parsed->port;
    if (dial->scheme.empty() || dial->scheme == "amqp") {
      dial->tls = false;
    } else if (IsTLSScheme(dial->scheme)) {
      dial->tls = true;
      if (!dial->tlsSettings) dial->tlsSettings = std::make_shared<detail::TLSSettings>();
    } else {
      dial->parseError = core::Errorf("unsupported scheme \"{}\"", dial->scheme);
    }
    // User information in the dialled URL means SASL PLAIN with it, whatever was chosen above.
    if (parsed->hasUser) {
      dial->sasl = detail::SaslMode::kPlain;
      dial->user = parsed->user;
      dial->password = parsed->password;
    }
  }

  auto conn = std::make_shared<AMQPConnection>(AMQPConnection::Private{}, config, timings, std::move(dial));
  auto op = std::make_shared<AMQPConnection::Operation>();
  conn->post([c = conn.get(), op] {
    c->connect(op, Clock::time_point::max(), [op](core::Error err) { op->done->Set(std::move(err)); });
  });
  if (core::Error err = conn->await(ctx, op)) {
    log()
        .Error()
        .With("endpoint", conn->redactedEndpoint_)
        .Err(err)
        .Msg("failed to connect to AMQP endpoint");
  } else {
    log().Info().With("endpoint", conn->redactedEndpoint_).Msg("session established");
  }

  // The reconnection timer runs on the I/O thread; this task only ends it when ctx is cancelled, and
  // itself ends with it.
  auto loopDone = conn->st_->loopDone;  // never changes after construction
  conn->post([c = conn.get()] { c->armRetry(); });
  wg.Go([conn, ctx, loopDone] {
    bool ended = false;
    loopDone->Wait(ctx, Clock::time_point::max(), {}, &ended);
    if (ended) return;
    conn->post([c = conn.get()] { c->stopLoop("closing amqp reconnection loop"); });
    loopDone->Wait(core::Context::Background(), Clock::time_point::max(), {});
  });
  return conn;
}

}  // namespace qlv::amqp
