#include "tests/support/amqp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/link.h>
#include <proton/logger.h>
#include <proton/terminus.h>
#include <proton/transport.h>
#include <sys/socket.h>
#include <unistd.h>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sasl.hpp>
#include <proton/source.hpp>
#include <proton/source_options.hpp>
#include <proton/ssl.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace qlv::testsupport {
namespace {

// Proton's C++ wrappers keep their C object protected; a pointer to the inherited member, taken through
// a derived class, reaches it without copying or casting the wrapper.
struct TransportAccess : proton::transport {
  static pn_transport_t* Get(const proton::transport& t) {
    // The member pointer names the inherited pn_object, so it can be applied to a plain
    // proton::transport without a cast.
    auto fn = &TransportAccess::pn_object;
    return (t.*fn)();
  }
};
struct DeliveryAccess : proton::delivery {
  // The same access, applied to a delivery.
  static pn_delivery_t* Get(const proton::delivery& d) {
    auto fn = &DeliveryAccess::pn_object;
    return (d.*fn)();
  }
};

struct LinkAccess : proton::receiver {
  // The same access, giving the pn_link_t behind a receiver.
  static pn_link_t* Get(const proton::receiver& r) {
    auto fn = &LinkAccess::pn_object;
    return (r.*fn)();
  }
};

// Counts outstanding pieces of work handed to connections' work queues.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++pending;
  }
  // The notify happens after the lock is released, so woken waiters can take it at once.
  void Done() {
    {
      std::lock_guard lock(mu);
      --pending;
    }
    cv.notify_all();
  }
  // Returns when pending reaches zero or the timeout passes. It does not tell the caller which of
  // the two happened.
  void Wait(core::Duration timeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return pending <= 0; });
  }
};

// Returns the predicate's value at wake-up, so false means the timeout passed before it held.
bool waitUntil(std::mutex& mu, std::condition_variable& cv, core::Duration timeout,
               const std::function<bool()>& pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, pred);
}

// Hides the command's output and returns std::system's raw status. Nonzero counts as failure.
int runCommand(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

core::Expected<TestCertificates> MakeTestCertificates() {
  std::string templ = (std::filesystem::temp_directory_path() / "qlv-certs-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return core::Unexpected(core::Errorf("mkdtemp failed"));
  TestCertificates c{templ, templ + "/ca.pem", templ + "/server.pem", templ + "/server.key"};
  const std::string& d = c.dir;
  {
    FILE* f = fopen((d + "/san.ext").c_str(), "w");
    if (f == nullptr) return core::Unexpected(core::Errorf("cannot write {}/san.ext", d));
    fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n", f);
    fclose(f);
  }
  const std::string steps[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=qlv-test-ca -keyout " +
          d + "/ca.key -out " + c.ca_file,
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " +
          c.key_file + " -out " + d + "/server.csr",
      "openssl x509 -req -in " + d + "/server.csr -CA " + c.ca_file + " -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + c.cert_file,
  };
  for (const auto& step : steps) {
    // The first failing step removes the whole directory and reports the command that failed.
    if (runCommand(step) != 0) {
      RemoveDir(d);
      return core::Unexpected(core::Errorf("certificate generation failed: {}", step));
    }
  }
  return c;
}

void RemoveDir(const std::string& dir) {
  std::error_code ec;
  // Errors are ignored. An empty path, such as the certificate directory of a peer without TLS,
  // does nothing.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give the fallback.
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

// ---------------------------------------------------------------------------------------------------
// AMQPPeer

struct AMQPPeer::Impl : proton::messaging_handler, proton::listen_handler {
  explicit Impl(PeerOptions o) : options(std::move(o)), container(*this, "qlv-test-peer") {
    // With auto_stop off, the container keeps running when no connection or listener is left, so
    // only the destructor's stop() ends it.
    container.auto_stop(false);
  }

  // Invariant after Start.
  PeerOptions options;
  // Empty unless options.tls is set.
  TestCertificates certs;
  // The port actually bound, set in on_open.
  std::uint16_t port = 0;

  proton::container container;
  std::thread thread;
  // Set exactly once, by on_open or by the listener on_error, and read once by Start.
  std::promise<std::string> listening;  // "" on success, else the listener error

  // Only used on the container thread.
  std::vector<proton::connection> connections;
  // Deliveries left unsettled under Outcome::kWithhold. They are kept until SettleWithheld removes
  // them or their transport closes.
  std::vector<proton::delivery> withheld;
  std::map<std::string, int> traced_source_durability;  // link name -> durable field of the last attach
  // Credit given to each new receiver. It starts as options.initial_credit, and SetInitialCredit
  // changes it for later attaches.
  std::uint32_t initial_credit = 0;
  // When set, one credit is returned for each message received.
  bool replenish = true;
  Outcome outcome = Outcome::kAccept;
  std::string reject_condition, reject_description;
  std::string refuse_condition, refuse_description;
  proton::listener listener;

  // Shared, guarded by mu; cv signals every change.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedMessage> messages;  // only when options.record_messages
  // Counts every message, whether or not it is recorded.
  std::size_t messageCount = 0;
  std::vector<AttachRecord> attaches;
  std::vector<ConnectionRecord> opens;
  // Incremented for every accepted socket, including those that fail before the AMQP open.
  int transports = 0;
  int open_links = 0;
  int open_connections = 0;
  std::size_t withheld_count = 0;

  // Runs fn on the container thread and waits for it.
  void run(std::function<void()> fn) {
    std::promise<void> done;
    // Capturing done and fn by reference is valid only because this method waits below. Called on
    // the container thread itself, it would block forever, because the scheduled work could never
    // run.
    container.schedule(proton::duration(0), [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Runs fn in the context of every open connection (so Proton flushes what fn changes) and waits for
  // all of them, at most a few seconds.
  void forEachConnection(std::function<void(proton::connection&)> fn) {
    // Shared ownership keeps the latch alive for work items that run after the five-second wait
    // below has given up.
    auto latch = std::make_shared<Latch>();
    run([&] {
      for (auto& c : connections) {
        latch->Add();
        // Each work item holds its own copy of the connection handle, so it does not depend on the
        // connections vector, which the container thread may change.
        proton::connection conn = c;
        bool queued = c.work_queue().add([this, conn, fn, latch]() mutable {
          fn(conn);
          refreshCounts();
          latch->Done();
        });
        // A queue that refuses the work, for example on a closing connection, is counted as done
        // at once so it does not hold up the wait.
        if (!queued) latch->Done();
      }
    });
    latch->Wait(std::chrono::seconds(5));
  }

  // Recounts what is open; container thread only.
  void refreshCounts() {
    // Counts only active connections and their active receivers. It also copies the size of
    // withheld so that WaitForWithheld can read it under the lock.
    int links = 0;
    int conns = 0;
    for (auto& c : connections) {
      if (!c.active()) continue;
      ++conns;
      for (auto r : c.receivers()) {
        if (r.active()) ++links;
      }
    }
    {
      std::lock_guard lock(mu);
      open_links = links;
      open_connections = conns;
      withheld_count = withheld.size();
    }
    cv.notify_all();
  }

  void settle(proton::delivery& d, Outcome o) {
    switch (o) {
      case Outcome::kAccept:
        d.accept();
        break;
      case Outcome::kRelease:
        d.release();
        break;
      case Outcome::kModify:
        d.modify();
        break;
      case Outcome::kReject: {
        // Built with the C API so the rejected disposition carries reject_condition and
        // reject_description. The update sends that outcome and the settle ends the delivery
        // locally.
        pn_delivery_t* pd = DeliveryAccess::Get(d);
        pn_condition_t* cond = pn_disposition_condition(pn_delivery_local(pd));
        pn_condition_set_name(cond, reject_condition.c_str());
        pn_condition_set_description(cond, reject_description.c_str());
        pn_delivery_update(pd, PN_REJECTED);
        pn_delivery_settle(pd);
        break;
      }
      case Outcome::kWithhold:
        // Left unsettled. The sender gets no outcome until SettleWithheld is called.
        withheld.push_back(d);
        break;
    }
  }

  // listen_handler
  void on_open(proton::listener& l) override {
    // If options.port is 0, the system picks the port, and this is where the peer learns it.
    port = static_cast<std::uint16_t>(l.port());
    listening.set_value("");
  }
  // Passes the listener's error to Start, which then fails.
  void on_error(proton::listener&, const std::string& what) override { listening.set_value(what); }
  // Called for each incoming connection, before any AMQP frame arrives. Without configured
  // mechanisms SASL is turned off. With them, insecure mechanisms such as PLAIN are allowed even
  // without TLS. With TLS, the server certificate made in Start is used.
  proton::connection_options on_accept(proton::listener&) override {
    {
      std::lock_guard lock(mu);
      ++transports;
    }
    cv.notify_all();
    proton::connection_options co(*this);
    co.container_id("qlv-test-peer");
    if (options.sasl_mechanisms.empty()) {
      co.sasl_enabled(false);
    } else {
      co.sasl_enabled(true).sasl_allowed_mechs(options.sasl_mechanisms).sasl_allow_insecure_mechs(true);
    }
    if (options.tls)
      co.ssl_server_options(
          proton::ssl_server_options(proton::ssl_certificate(certs.cert_file, certs.key_file)));
    return co;
  }

  // Proton (0.37) does not decode the durable field of a remote source; the attach frame as traced by
  // the transport still shows it, so each server transport traces its incoming attach frames here.
  static void attachSink(intptr_t ctx, pn_log_subsystem_t, pn_log_level_t, const char* message) {
    // Only incoming attach frames are parsed. field first finds the marker after, then key, and
    // returns the text up to the next quote, comma or closing bracket. For example, name="q1",
    // gives q1 and durable=2, gives 2. strtol with base 0 also accepts hex. The value is stored by
    // link name for on_receiver_open to pick up.
    std::string_view m(message);
    if (m.find("<- @attach(18)") == std::string_view::npos) return;
    auto field = [&](std::string_view after, std::string_view key) -> std::string {
      auto at = m.find(after);
      if (at == std::string_view::npos) return "";
      auto k = m.find(key, at);
      if (k == std::string_view::npos) return "";
      k += key.size();
      auto end = m.find_first_of("\",]", k);
      return std::string(m.substr(k, end - k));
    };
    std::string name = field("@attach(18) [", "name=\"");
    std::string durable = field("source=@source(40) [", "durable=");
    auto* self = reinterpret_cast<Impl*>(ctx);
    if (!name.empty() && !durable.empty()) {
      self->traced_source_durability[name] = static_cast<int>(std::strtol(durable.c_str(), nullptr, 0));
    }
  }

  void on_transport_open(proton::transport& t) override {
    // Each server transport routes its log to attachSink, with this Impl as context. Enabling
    // frame-level AMQP logging is what makes the attach frames reach the sink.
    pn_logger_t* logger = pn_transport_logger(TransportAccess::Get(t));
    pn_logger_set_log_sink(logger, &Impl::attachSink, reinterpret_cast<intptr_t>(this));
    pn_logger_set_mask(logger, PN_SUBSYSTEM_AMQP, PN_LEVEL_FRAME);
  }

  // messaging_handler
  void on_connection_open(proton::connection& c) override {
    // Records what the client sent in its open. SASL mechanism and user are read only when SASL is
    // enabled.
    ConnectionRecord rec;
    rec.container_id = c.container_id();
    rec.virtual_host = c.virtual_host();
    if (!options.sasl_mechanisms.empty()) {
      proton::sasl s = c.transport().sasl();
      rec.sasl_mechanism = s.mech();
      rec.sasl_user = s.user();
    }
    rec.idle_timeout_ms = static_cast<std::uint32_t>(c.idle_timeout());
    rec.max_frame_size = c.max_frame_size();
    // Kept so that forEachConnection and refreshCounts can reach it. on_transport_close removes it
    // again.
    connections.push_back(c);
    c.open();
    {
      std::lock_guard lock(mu);
      opens.push_back(std::move(rec));
    }
    refreshCounts();
  }

  // Records the client's attach. A traced source durability replaces the value from the C terminus
  // and is then erased, so a later link with the same name gets the value from its own frame.
  void on_receiver_open(proton::receiver& r) override {
    AttachRecord rec;
    rec.link_name = r.name();
    rec.target_address = r.target().address();
    // The C++ accessor does not give the remote durability; read it from the remote termini.
    pn_link_t* link = LinkAccess::Get(r);
    int source_durable = pn_terminus_get_durability(pn_link_remote_source(link));
    if (auto it = traced_source_durability.find(rec.link_name); it != traced_source_durability.end()) {
      source_durable = it->second;
      traced_source_durability.erase(it);
    }
    rec.source_durability = static_cast<enum proton::terminus::durability_mode>(source_durable);
    rec.target_durability = static_cast<enum proton::terminus::durability_mode>(
        pn_terminus_get_durability(pn_link_remote_target(link)));
    rec.source_capabilities = r.source().capabilities();
    {
      std::lock_guard lock(mu);
      attaches.push_back(rec);
    }
    // The reply echoes the client's addresses and target durability. A zero credit window and
    // manual settlement mean the client gets only the credit granted here: initial_credit on
    // attach, then one per message while replenish is on.
    proton::source_options so;
    so.address(r.source().address());
    proton::target_options to;
    to.address(rec.target_address);
    to.durability_mode(rec.target_durability);
    r.open(proton::receiver_options().auto_accept(false).credit_window(0).source(so).target(to));
    // A refused attach is first opened and then closed with the condition, so the client sees an
    // attach answered by a detach that carries the error.
    if (!refuse_condition.empty()) {
      r.close(proton::error_condition(refuse_condition, refuse_description));
    } else if (initial_credit > 0) {
      r.add_credit(static_cast<int>(initial_credit));
    }
    refreshCounts();
  }

  void on_sender_open(proton::sender& s) override {
    // The peer only receives, so every sender link the client attaches is closed with an error.
    s.close(proton::error_condition("amqp:not-implemented", "test peer only receives"));
  }

  void on_message(proton::delivery& d, proton::message& m) override {
    if (options.record_messages) {
      ReceivedMessage rec;
      rec.message = m;
      rec.link_name = d.receiver().name();
      rec.target_address = d.receiver().target().address();
      // True when the client sent the delivery pre-settled. Such a delivery is not settled again
      // below.
      rec.settled_by_sender = d.settled();
      std::lock_guard lock(mu);
      messages.push_back(std::move(rec));
      ++messageCount;
    } else {
      std::lock_guard lock(mu);
      ++messageCount;
    }
    if (!d.settled()) settle(d, outcome);
    // Returning one credit per message keeps each link's credit at the level it started with.
    if (replenish) d.receiver().add_credit(1);
    refreshCounts();
  }

  void on_receiver_close(proton::receiver&) override { refreshCounts(); }
  void on_connection_close(proton::connection&) override { refreshCounts(); }
  // Drops the connection and every withheld delivery that belongs to it, so neither is touched
  // after its transport is gone.
  void on_transport_close(proton::transport& t) override {
    proton::connection c = t.connection();
    std::erase(connections, c);
    std::erase_if(withheld, [&](const proton::delivery& d) { return d.connection() == c; });
    refreshCounts();
  }
  // The default throws; a peer that sees a broken client just records nothing more.
  void on_error(const proton::error_condition&) override {}
};

AMQPPeer::AMQPPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Certificates are made before listening because on_accept needs them. The future is taken before
// the container thread starts, and the call blocks until the listener reports open or an error.
// The peer object exists before the error check, so on that path its destructor still stops the
// container, joins the thread and removes the certificates.
core::Expected<std::unique_ptr<AMQPPeer>> AMQPPeer::Start(PeerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->initial_credit = impl->options.initial_credit;
  if (impl->options.tls) {
    auto certs = MakeTestCertificates();
    if (!certs) return core::Unexpected(certs.error());
    impl->certs = *certs;
  }
  auto listening = impl->listening.get_future();
  try {
    // If listen throws, no thread has started yet, so only the certificate directory needs
    // removing.
    impl->listener = impl->container.listen("127.0.0.1:" + std::to_string(impl->options.port), *impl);
  } catch (const std::exception& e) {
    RemoveDir(impl->certs.dir);
    return core::Unexpected(core::Errorf("test peer cannot listen: {}", e.what()));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    // An exception from run ends the thread quietly. The destructor's join still returns.
    try {
      raw->container.run();
    } catch (const std::exception&) {
    }
  });
  std::string err = listening.get();
  std::unique_ptr<AMQPPeer> peer(new AMQPPeer(std::move(impl)));
  if (!err.empty()) return core::Unexpected(core::Errorf("test peer cannot listen: {}", err));
  return peer;
}

AMQPPeer::~AMQPPeer() {
  impl_->container.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  RemoveDir(impl_->certs.dir);
}

std::uint16_t AMQPPeer::Port() const { return impl_->port; }
// The scheme follows options.tls. The host is always 127.0.0.1.
std::string AMQPPeer::Url() const {
  return std::string(impl_->options.tls ? "amqps" : "amqp") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string AMQPPeer::CAFile() const { return impl_->certs.ca_file; }

// Affects deliveries that arrive later. The condition and description are used only for kReject.
void AMQPPeer::SetOutcome(Outcome outcome, std::string condition, std::string description) {
  impl_->run([&] {
    impl_->outcome = outcome;
    impl_->reject_condition = condition;
    impl_->reject_description = description;
  });
}

void AMQPPeer::RefuseAttaches(std::string condition, std::string description) {
  impl_->run([&] {
    impl_->refuse_condition = condition;
    impl_->refuse_description = description;
  });
}

// Affects only receivers attached later, and turns off replenishment for all links. After this,
// credit comes only from GrantCredit.
void AMQPPeer::SetInitialCredit(std::uint32_t credit) {
  impl_->run([&] {
    impl_->initial_credit = credit;
    impl_->replenish = false;
  });
}

void AMQPPeer::GrantCredit(std::uint32_t credit) {
  // Adds the credit to every active receiver on every connection, inside that connection's context
  // so the flow frames are sent.
  impl_->forEachConnection([credit](proton::connection& c) {
    for (auto r : c.receivers()) {
      if (r.active()) r.add_credit(static_cast<int>(credit));
    }
  });
}

void AMQPPeer::SettleWithheld(Outcome outcome) {
  Impl* impl = impl_.get();
  // For each connection, settles that connection's withheld deliveries with outcome and keeps the
  // rest. With kWithhold they leave the list without being settled. refreshCounts then updates
  // withheld_count.
  impl_->forEachConnection([impl, outcome](proton::connection& c) {
    std::vector<proton::delivery> keep;
    for (auto& d : impl->withheld) {
      if (d.connection() != c) {
        keep.push_back(d);
      } else if (outcome != Outcome::kWithhold) {
        impl->settle(d, outcome);
      }
    }
    impl->withheld = std::move(keep);
  });
}

void AMQPPeer::CloseConnections(std::string condition, std::string description) {
  impl_->forEachConnection([condition, description](proton::connection& c) {
    // A regular AMQP close that carries the error condition.
    if (c.active()) c.close(proton::error_condition(condition, description));
  });
}

void AMQPPeer::DropConnections() {
  impl_->forEachConnection([](proton::connection& c) {
    // Closes the transport in both directions without a close frame, so the client sees a lost
    // connection rather than an AMQP close.
    pn_transport_t* t = TransportAccess::Get(c.transport());
    pn_transport_close_tail(t);
    pn_transport_close_head(t);
  });
}

void AMQPPeer::DetachLinks(std::string condition, std::string description) {
  impl_->forEachConnection([condition, description](proton::connection& c) {
    // Detaches every active receiver with the error, leaving the connections open.
    for (auto r : c.receivers()) {
      if (r.active()) r.close(proton::error_condition(condition, description));
    }
  });
}

std::vector<ReceivedMessage> AMQPPeer::Messages() const {
  // Each getter returns a copy taken under the lock.
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
std::vector<AttachRecord> AMQPPeer::Attaches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attaches;
}
std::vector<ConnectionRecord> AMQPPeer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opens;
}
int AMQPPeer::TransportCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->transports;
}
int AMQPPeer::OpenLinkCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_links;
}
int AMQPPeer::OpenConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_connections;
}

std::size_t AMQPPeer::MessageCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messageCount;
}

// Each waiter returns true if its condition held within the timeout. Connection and link counts
// must match exactly, so a test can wait for them to drop to zero. The other waiters accept any
// count at or above n.
bool AMQPPeer::WaitForMessages(std::size_t n, core::Duration timeout) const {
  return waitUntil(impl_->mu, impl_->cv, timeout, [&] { return impl_->messageCount >= n; });
}
bool AMQPPeer::WaitForAttaches(std::size_t n, core::Duration timeout) const {
  return waitUntil(impl_->mu, impl_->cv, timeout, [&] { return impl_->attaches.size() >= n; });
}
bool AMQPPeer::WaitForConnections(std::size_t n, core::Duration timeout) const {
  return waitUntil(impl_->mu, impl_->cv, timeout, [&] { return impl_->opens.size() >= n; });
}
bool AMQPPeer::WaitForOpenConnections(int n, core::Duration timeout) const {
  return waitUntil(impl_->mu, impl_->cv, timeout, [&] { return impl_->open_connections == n; });
}
bool AMQPPeer::WaitForOpenLinks(int n, core::Duration timeout) const {
  return waitUntil(impl_->mu, impl_->cv, timeout, [&] { return impl_->open_links == n; });
}
bool AMQPPeer::WaitForWithheld(std::size_t n, core::Duration timeout) const {
  return waitUntil(impl_->mu, impl_->cv, timeout, [&] { return impl_->withheld_count >= n; });
}

// ---------------------------------------------------------------------------------------------------
// SilentListener

struct SilentListener::Impl {
  int listen_fd = -1;
  // A pipe whose read end is polled next to the sockets. The destructor writes to it to end loop.
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int accepted = 0;
  int closed_by_client = 0;

  // Polls the wake pipe, the listening socket and each client socket, and never writes anything.
  // Client data is read and thrown away. A read of zero or an error means the client closed the
  // socket, which is counted. A failed poll is retried, and a readable wake pipe ends the loop and
  // closes every remaining client.
  void loop() {
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients.push_back(c);
          std::lock_guard lock(mu);
          ++accepted;
        }
        cv.notify_all();
      }
      // Entries from index 2 onward are the clients, in the same order as clients.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          // fds is rebuilt on the next pass, so removing the client here does not shift the loop's
          // indexes.
          std::erase(clients, fds[i].fd);
          {
            std::lock_guard lock(mu);
            ++closed_by_client;
          }
          cv.notify_all();
        }
      }
    }
    for (int c : clients) close(c);
  }
};

SilentListener::SilentListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Expected<std::unique_ptr<SilentListener>> SilentListener::Start() {
  auto impl = std::make_unique<Impl>();
  // Binding to loopback with port 0, from the value-initialized address, lets the system choose
  // the port. getsockname then reads it back.
  impl->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl->listen_fd < 0 || bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl->listen_fd, 16) != 0 ||
      getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(impl->wake, O_CLOEXEC) != 0) {
    // Only the listening socket is closed on failure. The reported error is the errno of the call
    // that failed.
    if (impl->listen_fd >= 0) close(impl->listen_fd);
    return core::Unexpected(core::Errorf("silent listener: {}", strerror(errno)));
  }
  impl->port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<SilentListener>(new SilentListener(std::move(impl)));
}

SilentListener::~SilentListener() {
  char b = 0;
  (void)!write(impl_->wake[1], &b, 1);
  impl_->thread.join();
  close(impl_->listen_fd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

std::uint16_t SilentListener::Port() const { return impl_->port; }
std::string SilentListener::Url() const { return "amqp://127.0.0.1:" + std::to_string(impl_->port); }
int SilentListener::AcceptedCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}
bool SilentListener::WaitForAccepted(int n, core::Duration timeout) const {
  return waitUntil(impl_->mu, impl_->cv, timeout, [&] { return impl_->accepted >= n; });
}
int SilentListener::ClosedByClientCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed_by_client;
}
bool SilentListener::WaitForClosedByClient(int n, core::Duration timeout) const {
  return waitUntil(impl_->mu, impl_->cv, timeout, [&] { return impl_->closed_by_client >= n; });
}

// ---------------------------------------------------------------------------------------------------
// ReceiveOne

namespace {

class OneReceiver : public proton::messaging_handler {
 public:
  OneReceiver(std::string url, std::string address, core::Duration timeout, ReceiveOptions options)
      : url_(std::move(url)), address_(std::move(address)), timeout_(timeout), options_(std::move(options)) {}

  // On failure, the first recorded error is reported, or "time-out" if there was none.
  core::Expected<proton::message> Result() {
    if (got_) return message_;
    return core::Unexpected(
        core::Errorf("no message on {} from {}: {}", address_, url_, error_.empty() ? "time-out" : error_));
  }

  void on_container_start(proton::container& c) override {
    proton::connection_options co;
    // A user name turns on SASL PLAIN, allowed without TLS. An amqps URL turns on TLS with peer
    // verification, against the given CA file or the default trust store when none is given.
    if (!options_.user.empty()) {
      co.user(options_.user)
          .password(options_.password)
          .sasl_allowed_mechs("PLAIN")
          .sasl_allow_insecure_mechs(true);
    }
    if (url_.rfind("amqps", 0) == 0) {
      co.ssl_client_options(options_.ca_file.empty()
                                ? proton::ssl_client_options(proton::ssl::VERIFY_PEER)
                                : proton::ssl_client_options(options_.ca_file, proton::ssl::VERIFY_PEER));
    }
    c.connect(url_, co);
    // The deadline counts from the connect call, not from when the connection opens.
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    tick(c);
  }
  // Proton's run() waits for pending scheduled work, so the deadline is watched by a short tick.
  void tick(proton::container& c) {
    if (stopped_ || std::chrono::steady_clock::now() > deadline_) {
      c.stop();
      return;
    }
    // Checks again every 50ms until a message, a close or an error sets stopped_, or the deadline
    // passes.
    c.schedule(proton::duration(50), [this, &c] { tick(c); });
  }
  void on_connection_open(proton::connection& conn) override {
    // A credit window of 1 lets the sender send only one message at a time. Each message is
    // accepted automatically.
    conn.open_receiver(address_, proton::receiver_options().credit_window(1).auto_accept(true));
  }
  void on_message(proton::delivery& d, proton::message& m) override {
    // Only the first message counts. Any that arrive before the close are ignored.
    if (got_) return;
    got_ = true;
    message_ = m;
    d.accept();
    d.connection().close();
    stopped_ = true;
  }
  void on_error(const proton::error_condition& e) override {
    // Only the first error is kept.
    if (error_.empty()) error_ = e.what();
  }
  void on_receiver_close(proton::receiver& r) override {
    if (r.error() && error_.empty()) error_ = r.error().what();
    stopped_ = true;
  }
  void on_transport_error(proton::transport& t) override {
    if (error_.empty()) error_ = t.error().what();
    stopped_ = true;
  }

 private:
  std::string url_, address_;
  core::Duration timeout_;
  ReceiveOptions options_;
  bool got_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point deadline_;
  proton::message message_;
  std::string error_;
};

}  // namespace

core::Expected<proton::message> ReceiveOne(const std::string& url, const std::string& address,
                                           core::Duration timeout, const ReceiveOptions& options) {
  // Each call builds its own container and runs it on the calling thread until tick stops it. An
  // exception from the container becomes an error result.
  OneReceiver handler(url, address, timeout, options);
  try {
    proton::container c(handler);
    c.run();
  } catch (const std::exception& e) {
    return core::Unexpected(core::Errorf("receive from {}: {}", url, e.what()));
  }
  return handler.Result();
}

}  // namespace qlv::testsupport
