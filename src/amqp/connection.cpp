#include "amqp/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "amqp/endpoint.h"
#include "amqp/engine.h"
#include "amqp/tracing.h"
#include "core/thread_edge.h"
#include "logging/logging.h"

namespace qlv::amqp {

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

// The I/O thread of one component: it owns every engine's sockets, timers and Proton driver.
struct AMQPConnection::IO {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  // An exception out of a handler is reported and the loop goes on (core::RunGuardedLoop).
  std::thread thread{[this] { core::RunGuardedLoop("AMQP I/O", [this] { ctx.run(); }); }};

  void Stop() {
    if (!thread.joinable()) return;
    guard.reset();
    ctx.stop();
    thread.join();
  }
  ~IO() { Stop(); }
};

// Counts one send in progress for its whole duration.
class AMQPConnection::OperationGuard {
 public:
  explicit OperationGuard(AMQPConnection& c) : c_(c) {
    std::lock_guard lock(c_.opMu_);
    ++c_.operationCalls_;
  }
  ~OperationGuard() {
    std::lock_guard lock(c_.opMu_);
    if (--c_.operationCalls_ == 0) c_.opCv_.notify_all();
  }
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

 private:
  AMQPConnection& c_;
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
      io_(std::make_unique<IO>()) {}

AMQPConnection::~AMQPConnection() {
  // Stop the I/O thread first, then let go of the engines while their io_context still exists.
  io_->Stop();
  senders_.clear();
  receivers_.clear();
  conn_.reset();
  current_.reset();
  io_.reset();
}

const std::string& AMQPConnection::ContainerID() const { return dial_->containerId; }

void AMQPConnection::markLost(std::uint64_t generation) {
  if (generation == generation_.load()) connected_.store(false);
}

core::Error AMQPConnection::connect(const core::ContextPtr& ctx, Clock::time_point limit) {
  std::lock_guard lock(connMu_);
  if (!conn_) {
    std::uint64_t generation = generation_.fetch_add(1) + 1;
    auto engine = std::make_shared<Engine>(io_->ctx, *dial_, [this, generation] { markLost(generation); });
    auto done = std::make_shared<Completion>();
    engine->Dial(done);
    core::Error err = done->Wait(ctx, std::min(limit, Clock::now() + timings_.dialTimeout),
                                 core::Errorf("dial {}: {}", redactedEndpoint_, ErrIOTimeout));
    if (err) {
      engine->Abort(err);
      return core::Join({core::Errorf("connection failed to {}", redactedEndpoint_), err});
    }
    conn_ = std::move(engine);
  }
  if (!session_) {
    auto done = std::make_shared<Completion>();
    conn_->OpenSession(done);
    core::Error err = done->Wait(ctx, std::min(limit, Clock::now() + timings_.sessionTimeout),
                                 core::Errorf("session: {}", ErrIOTimeout));
    if (err) return core::Join({core::Errorf("session connection failed to {}", redactedEndpoint_), err});
    session_ = true;
  }
  {
    std::lock_guard cur(currentMu_);
    current_ = conn_;
  }
  timeouts_.store(0);
  connected_.store(true);
  return {};
}

core::Error AMQPConnection::classify(const core::Error& err) {
  if (!err || core::Is(err, core::ErrCanceled)) return err;
  bool timeout = core::Is(err, ErrIOTimeout) || core::Is(err, core::ErrDeadlineExceeded) ||
                 err.Text().ends_with("i/o timeout");
  if (timeout) {
    // Test and raise in one step, so that of concurrent time-outs exactly one reaches the threshold.
    long long count = timeouts_.load();
    do {
      if (count >= maxTimeouts_) return err;
    } while (!timeouts_.compare_exchange_weak(count, count + 1));
    if (count + 1 < maxTimeouts_) return err;
    connected_.store(false);
    return core::Errorf("{}: {}", ErrMaxTimeoutsHit, err);
  }
  connected_.store(false);
  return core::Errorf("{}: {}", ErrAMQPError, err);
}

core::Expected<AMQPConnection::Sender> AMQPConnection::getOrCreateSender(const core::ContextPtr& ctx,
                                                                         const std::string& name,
                                                                         const std::string& address,
                                                                         const SenderOptions* senderOpts) {
  {
    std::shared_lock lock(sendersLock_);
    if (auto it = senders_.find(name); it != senders_.end()) return it->second;
  }
  SenderOptions opts = senderOpts ? *senderOpts : SenderOptions{};
  if (opts.name.empty()) opts.name = name;
  if (address.starts_with("pubsub")) opts.sourceCapabilities.push_back("topic");
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(currentMu_);
    engine = current_;
  }
  if (!engine) return core::Unexpected(classify(ErrNoConnection));
  Sender sender{engine, nextSenderId_.fetch_add(1)};
  auto done = std::make_shared<Completion>();
  engine->OpenSender(sender.id, address, std::move(opts), done);
  bool completed = false;
  core::Error err =
      done->Wait(ctx, Clock::now() + timings_.linkTimeout, core::ErrDeadlineExceeded, &completed);
  if (err) {
    if (!completed) engine->CloseSender(sender.id, std::make_shared<Completion>());
    return core::Unexpected(classify(err));
  }
  std::unique_lock lock(sendersLock_);
  senders_[name] = sender;
  return sender;
}

void AMQPConnection::sendOn(const core::ContextPtr& ctx, const Sender& sender, std::span<Outgoing> batch) {
  // The messages move to the I/O thread in one post; the caller waits once for all their outcomes.
  std::vector<detail::Outbound> out;
  out.reserve(batch.size());
  for (Outgoing& o : batch) {
    Inject(ctx, o.message);
    auto deadline = Clock::now() + sendTimeout_;
    if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
    out.push_back({std::move(*o.message), deadline});
  }
  auto done = std::make_shared<detail::BatchCompletion>(batch.size());
  sender.engine->Send(sender.id, std::move(out), done);
  if (!done->Wait(ctx)) sender.engine->Forget(done);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (const core::Error& err = done->Result(i)) {
      batch[i].err = core::Errorf("{}: send {}", ErrSend, classify(err));
    } else {
      timeouts_.store(0);
    }
  }
}

core::Error AMQPConnection::SendWithOpts(const core::ContextPtr& ctx, const std::string& name,
                                         const std::string& address, proton::message& message,
                                         const SenderOptions* senderOpts) {
  if (destroyed_.load()) return ErrDestroyed;
  // Counted before the connected check: closing marks first and then waits for the count, so a send either
  // sees the mark or is waited for.
  OperationGuard op(*this);
  if (!connected_.load()) return ErrNoConnection;

  auto sender = getOrCreateSender(ctx, name, address, senderOpts);
  if (!sender) return core::Errorf("{}: getOrCreateSender {}", ErrSend, sender.error());
  Outgoing one{&message, {}};
  sendOn(ctx, *sender, std::span(&one, 1));
  return one.err;
}

void AMQPConnection::SendAll(const core::ContextPtr& ctx, const std::string& name, const std::string& address,
                             std::span<Outgoing> batch, const SenderOptions* senderOpts) {
  if (batch.size() < 2) {
    for (Outgoing& o : batch) o.err = SendWithOpts(ctx, name, address, *o.message, senderOpts);
    return;
  }
  if (destroyed_.load()) {
    for (Outgoing& o : batch) o.err = ErrDestroyed;
    return;
  }
  {
    OperationGuard op(*this);
    if (!connected_.load()) {
      for (Outgoing& o : batch) o.err = ErrNoConnection;
      return;
    }
    auto sender = getOrCreateSender(ctx, name, address, senderOpts);
    if (sender) {
      sendOn(ctx, *sender, batch);
      return;
    }
    batch[0].err = core::Errorf("{}: getOrCreateSender {}", ErrSend, sender.error());
  }
  // No link: the others go as single sends, each seeing the state the failure left behind.
  for (std::size_t i = 1; i < batch.size(); ++i) {
    batch[i].err = SendWithOpts(ctx, name, address, *batch[i].message, senderOpts);
  }
}

core::Error AMQPConnection::closeCurrentConnections() {
  connected_.store(false);
  {
    std::unique_lock lock(opMu_);
    opCv_.wait(lock, [this] { return operationCalls_ == 0; });
  }
  std::vector<core::Error> errs;
  auto closeLinks = [&](std::map<std::string, Sender>& links, const char* what) {
    for (auto& [name, s] : links) {
      auto done = std::make_shared<Completion>();
      s.engine->CloseSender(s.id, done);
      core::Error err = done->Wait(core::Context::Background(), Clock::now() + timings_.linkTimeout,
                                   core::ErrDeadlineExceeded);
      if (err) errs.push_back(core::Errorf("failed to close {}: {}", what, err));
    }
  };
  std::unique_lock senders(sendersLock_);
  closeLinks(senders_, "sender");
  std::unique_lock receivers(receiversLock_);
  closeLinks(receivers_, "receiver");
  {
    std::lock_guard lock(connMu_);
    if (conn_ && session_) {
      auto done = std::make_shared<Completion>();
      conn_->CloseSession(done);
      core::Error err = done->Wait(core::Context::Background(), Clock::now() + timings_.linkTimeout,
                                   core::ErrDeadlineExceeded);
      if (err) errs.push_back(core::Errorf("failed to close session: {}", err));
    }
    if (conn_) {
      auto done = std::make_shared<Completion>();
      conn_->CloseConnection(done);
      core::Error err = done->Wait(core::Context::Background(), Clock::now() + timings_.linkTimeout,
                                   core::ErrDeadlineExceeded);
      if (err) errs.push_back(core::Errorf("failed to close connection: {}", err));
      // Whatever the peer did, the socket goes now.
      conn_->Abort(core::Error::New("connection closed"));
    }
    senders_.clear();
    receivers_.clear();
    session_ = false;
    conn_.reset();
    std::lock_guard cur(currentMu_);
    current_.reset();
  }
  receivers.unlock();
  senders.unlock();
  return core::Join(std::move(errs));
}

core::Error AMQPConnection::reconnect() {
  std::lock_guard rebuild(rebuildMu_);
  if (destroyed_.load()) return ErrDestroyed;
  closeCurrentConnections();
  // A fresh scope, independent of the root context, limited as a whole.
  return connect(core::Context::Background(), Clock::now() + timings_.reconnectTimeout);
}

core::Error AMQPConnection::Close() {
  destroyed_.store(true);
  std::lock_guard rebuild(rebuildMu_);
  return closeCurrentConnections();
}

void AMQPConnection::reconnectLoop(const core::ContextPtr& ctx) {
  const auto& pauses = timings_.retryTimeouts;
  size_t current = 0;
  while (true) {
    if (!core::SleepFor(ctx, pauses[current])) {
      log().Debug().Msg("closing amqp reconnection loop");
      return;
    }
    if (destroyed_.load()) {
      log().Debug().Msg("closing amqp reconnection loop - instance destroyed");
      return;
    }
    if (connected_.load()) continue;
    log().Debug().With("endpoint", redactedEndpoint_).Msg("reconnecting to amqp server");
    core::Error err = reconnect();
    if (!err) {
      log().Info().With("endpoint", redactedEndpoint_).Msg("session re-established");
      current = 0;
      continue;
    }
    if (current + 1 < pauses.size()) ++current;
    log()
        .Debug()
        .With("endpoint", redactedEndpoint_)
        .Err(err)
        .Msgf("failed to connect to AMQP endpoint retrying in {}ms", pauses[current].count());
  }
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

  dial->tlsSettings = std::make_shared<detail::TLSSettings>();
  if (config.debug_tls && config.url.starts_with("amqps")) {
    log().Warning().Msg("enabling keylogging for tls tracing in wireshark");
    auto fd = openKeyLog(timings.keyLogFile.empty() ? kKeyLogFile : timings.keyLogFile);
    if (!fd) return core::Unexpected(core::Error::Wrap("tsldebug configuration failed", {fd.error()}));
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
  if (core::Error err = conn->connect(ctx)) {
    log()
        .Error()
        .With("endpoint", conn->redactedEndpoint_)
        .Err(err)
        .Msg("failed to connect to AMQP endpoint");
  } else {
    log().Info().With("endpoint", conn->redactedEndpoint_).Msg("session established");
  }

  wg.Go([conn, ctx] { conn->reconnectLoop(ctx); });
  return conn;
}

}  // namespace qlv::amqp
