#include "tests/support/amqp_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source_options.hpp>
#include <proton/ssl.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/types.hpp>
#include <proton/work_queue.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace qlv::testsupport {
namespace {

using namespace std::chrono_literals;

struct ClientOptions {
  std::string user{}, password{}, mechs{};
  std::string ca_file{};
  std::string link_name = "qdx-test";
  std::vector<proton::symbol> capabilities{};
  bool durable = false;
};

// What one send by a plain Proton client saw.
struct ClientResult {
  std::string outcome;  // "accepted", "rejected", "released", "modified", "" when none arrived
  std::string error;    // condition name of a failure the client saw ("" for none)
  std::string error_description;
  bool transport_error = false;
  bool connection_closed_with_error = false;
  bool sender_closed_with_error = false;
};

class OneShotSender : public proton::messaging_handler {
 public:
  OneShotSender(std::string url, std::string address, proton::message m, ClientOptions o)
      : url_(std::move(url)), address_(std::move(address)), msg_(std::move(m)), o_(std::move(o)) {}

  // Stops the client once the send is over or the peer gave up on it.
  std::function<void(proton::container&)> on_done = [this](proton::container& c) {
    done = true;
    c.stop();
  };
  bool done = false;
  ClientResult result;
  std::promise<void> opened;
  std::atomic<bool> sent{false};

  void on_container_start(proton::container& c) override {
    proton::connection_options co;
    if (!o_.user.empty()) co.user(o_.user).password(o_.password);
    if (!o_.mechs.empty()) co.sasl_allowed_mechs(o_.mechs).sasl_allow_insecure_mechs(true);
    if (!o_.ca_file.empty())
      co.ssl_client_options(proton::ssl_client_options(o_.ca_file, proton::ssl::VERIFY_PEER));
    co.container_id("test-client");
    c.connect(url_, co);
  }
  void on_connection_open(proton::connection& conn) override {
    proton::source_options so;
    so.capabilities(o_.capabilities);
    proton::target_options to;
    to.address(address_);
    if (o_.durable) {
      so.durability_mode(proton::terminus::UNSETTLED_STATE);
      to.durability_mode(proton::terminus::UNSETTLED_STATE);
    }
    conn.open_sender(address_, proton::sender_options().name(o_.link_name).source(so).target(to));
  }
  void on_sender_open(proton::sender&) override { opened.set_value(); }
  void on_sendable(proton::sender& s) override {
    if (sent.exchange(true)) return;
    s.send(msg_);
  }
  void on_connection_close(proton::connection& c) override { on_done(c.container()); }
  void on_tracker_accept(proton::tracker& t) override { finish(t, "accepted"); }
  void on_tracker_reject(proton::tracker& t) override { finish(t, "rejected"); }
  void on_tracker_release(proton::tracker& t) override {
    // Proton reports modified as released; the two are told apart by the remote state.
    finish(t, t.state() == proton::transfer::MODIFIED ? "modified" : "released");
  }
  void on_sender_error(proton::sender& s) override {
    result.sender_closed_with_error = true;
    note(s.error());
    on_done(s.container());
  }
  void on_connection_error(proton::connection& c) override {
    result.connection_closed_with_error = true;
    note(c.error());
    on_done(c.container());
  }
  void on_transport_error(proton::transport& t) override {
    result.transport_error = true;
    note(t.error());
    on_done(t.connection().container());
  }
  void on_error(const proton::error_condition& e) override { note(e); }

 private:
  void finish(proton::tracker& t, std::string outcome) {
    result.outcome = std::move(outcome);
    t.connection().close();
  }
  void note(const proton::error_condition& e) {
    if (!result.error.empty()) return;
    result.error = e.name();
    result.error_description = e.description();
  }

  std::string url_, address_;
  proton::message msg_;
  ClientOptions o_;
};

ClientResult SendOne(const std::string& url, const std::string& address, proton::message m,
                     ClientOptions o = {}) {
  OneShotSender h(url, address, std::move(m), std::move(o));
  proton::container c(h);
  // Proton's run() waits for pending scheduled work, so the deadline is a short repeating tick.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::function<void()> tick = [&] {
    if (h.done || std::chrono::steady_clock::now() > deadline) {
      c.stop();
    } else {
      c.schedule(proton::duration(50), tick);
    }
  };
  c.schedule(proton::duration(50), tick);
  c.run();
  return h.result;
}

proton::message TypedMessage() {
  proton::message m;
  m.to("pubsub/test");
  m.subject("pubsub/test");
  m.properties().put("sequence", int64_t{7});
  std::vector<proton::value> list{proton::value(int16_t{-3}), proton::value(uint32_t{70000}),
                                  proton::value(true)};
  m.body(list);
  return m;
}

std::unique_ptr<AMQPPeer> MustStart(PeerOptions o = {}) {
  auto peer = AMQPPeer::Start(o);
  EXPECT_TRUE(peer.has_value()) << (peer ? "" : peer.error().Text());
  return peer ? std::move(*peer) : nullptr;
}

// The peer records the message with its AMQP types, the link's terminus settings and the SASL login.
TEST(AMQPPeerTest, RecordsMessageLinkAndConnection) {
  auto peer = MustStart();
  ASSERT_TRUE(peer);
  ClientOptions o;
  o.capabilities = {proton::symbol("topic")};
  o.durable = true;
  o.mechs = "ANONYMOUS";
  ClientResult r = SendOne(peer->Url(), "pubsub/test", TypedMessage(), o);
  EXPECT_EQ(r.outcome, "accepted");

  ASSERT_TRUE(peer->WaitForMessages(1, 5s));
  auto msgs = peer->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].link_name, "qdx-test");
  EXPECT_EQ(msgs[0].target_address, "pubsub/test");
  const proton::value& body = msgs[0].message.body();
  ASSERT_EQ(body.type(), proton::LIST);
  auto items = proton::get<std::vector<proton::value>>(body);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].type(), proton::SHORT);
  EXPECT_EQ(items[1].type(), proton::UINT);
  EXPECT_EQ(items[2].type(), proton::BOOLEAN);
  EXPECT_EQ(proton::get<int64_t>(msgs[0].message.properties().get("sequence")), 7);

  auto attaches = peer->Attaches();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].source_durability, proton::terminus::UNSETTLED_STATE);
  EXPECT_EQ(attaches[0].target_durability, proton::terminus::UNSETTLED_STATE);
  EXPECT_EQ(attaches[0].source_capabilities, std::vector<proton::symbol>{proton::symbol("topic")});

  auto conns = peer->Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].container_id, "test-client");
  EXPECT_EQ(conns[0].sasl_mechanism, "ANONYMOUS");
  EXPECT_EQ(peer->TransportCount(), 1);
  EXPECT_TRUE(peer->WaitForOpenConnections(0, 5s));
}

// Each configured outcome reaches the sender as that outcome; a rejection carries its error.
TEST(AMQPPeerTest, Outcomes) {
  struct Case {
    Outcome outcome;
    std::string want;
  };
  auto peer = MustStart();
  ASSERT_TRUE(peer);
  for (const Case& c : {Case{Outcome::kAccept, "accepted"}, Case{Outcome::kReject, "rejected"},
                        Case{Outcome::kRelease, "released"}, Case{Outcome::kModify, "modified"}}) {
    peer->SetOutcome(c.outcome, "amqp:precondition-failed", "no such thing");
    ClientResult r = SendOne(peer->Url(), "q", TypedMessage());
    EXPECT_EQ(r.outcome, c.want);
  }
}

// Anonymous login and plain connections without SASL are both served.
TEST(AMQPPeerTest, SaslAnonymousAndNone) {
  auto peer = MustStart();
  ASSERT_TRUE(peer);
  EXPECT_EQ(SendOne(peer->Url(), "q", TypedMessage(), ClientOptions{.mechs = "ANONYMOUS"}).outcome,
            "accepted");
  ASSERT_TRUE(peer->WaitForConnections(1, 5s));
  EXPECT_EQ(peer->Connections()[0].sasl_mechanism, "ANONYMOUS");
  // PLAIN cannot be served by Proton's built-in SASL: the client fails instead of sending.
  ClientResult plain = SendOne(peer->Url(), "q", TypedMessage(),
                               ClientOptions{.user = "u", .password = "p", .mechs = "PLAIN"});
  EXPECT_EQ(plain.outcome, "");
  EXPECT_TRUE(plain.transport_error);

  auto bare = MustStart(PeerOptions{.sasl_mechanisms = ""});
  ASSERT_TRUE(bare);
  // No SASL layer on the client either.
  EXPECT_EQ(SendOne(bare->Url(), "q", TypedMessage(), ClientOptions{.mechs = ""}).outcome, "accepted");
}

// A refused attach closes the link with the given condition.
TEST(AMQPPeerTest, RefusedAttach) {
  auto peer = MustStart();
  ASSERT_TRUE(peer);
  peer->RefuseAttaches("amqp:invalid-field", "bad address");
  ClientResult r = SendOne(peer->Url(), "pubsub/x", TypedMessage());
  EXPECT_TRUE(r.sender_closed_with_error);
  EXPECT_EQ(r.error, "amqp:invalid-field");
  EXPECT_EQ(r.error_description, "bad address");
  EXPECT_EQ(r.outcome, "");
  ASSERT_TRUE(peer->WaitForAttaches(1, 5s));
  EXPECT_EQ(peer->Attaches()[0].target_address, "pubsub/x");
  EXPECT_TRUE(peer->Messages().empty());
}

// Runs a one-shot client on its own thread so the test can act on the peer while the send is open.
struct BackgroundSend {
  BackgroundSend(const std::string& url, ClientOptions o = {})
      : handler(url, "q", TypedMessage(), std::move(o)), container(handler) {
    thread = std::thread([this] { container.run(); });
  }
  ClientResult Wait() {
    thread.join();
    return handler.result;
  }
  ~BackgroundSend() {
    if (thread.joinable()) {
      container.stop();
      thread.join();
    }
  }
  OneShotSender handler;
  proton::container container;
  std::thread thread;
};

// A withheld delivery stays unsettled until the test settles it.
TEST(AMQPPeerTest, WithheldThenSettled) {
  auto peer = MustStart();
  ASSERT_TRUE(peer);
  peer->SetOutcome(Outcome::kWithhold);
  BackgroundSend send(peer->Url());
  ASSERT_TRUE(peer->WaitForWithheld(1, 5s));
  peer->SettleWithheld(Outcome::kAccept);
  EXPECT_EQ(send.Wait().outcome, "accepted");
}

// Without credit nothing is transferred until credit is granted.
TEST(AMQPPeerTest, ZeroCreditThenGrant) {
  auto peer = MustStart(PeerOptions{.initial_credit = 0});
  ASSERT_TRUE(peer);
  BackgroundSend send(peer->Url());
  ASSERT_TRUE(peer->WaitForOpenLinks(1, 5s));
  EXPECT_FALSE(send.handler.sent.load());
  peer->GrantCredit(1);
  EXPECT_EQ(send.Wait().outcome, "accepted");
  EXPECT_EQ(peer->Messages().size(), 1u);
}

// Peer-side endings of a connection or link as the client sees them.
TEST(AMQPPeerTest, CloseDropAndDetach) {
  enum class Action { kClose, kDrop, kDetach };
  for (Action action : {Action::kClose, Action::kDrop, Action::kDetach}) {
    SCOPED_TRACE(static_cast<int>(action));
    auto peer = MustStart(PeerOptions{.initial_credit = 0});
    ASSERT_TRUE(peer);
    BackgroundSend send(peer->Url());
    ASSERT_TRUE(peer->WaitForOpenLinks(1, 5s));
    switch (action) {
      case Action::kClose:
        peer->CloseConnections("amqp:connection:forced", "bye");
        break;
      case Action::kDrop:
        peer->DropConnections();
        break;
      case Action::kDetach:
        peer->DetachLinks("amqp:link:detach-forced", "idle");
        break;
    }
    ClientResult r = send.Wait();
    switch (action) {
      case Action::kClose:
        EXPECT_TRUE(r.connection_closed_with_error);
        EXPECT_EQ(r.error, "amqp:connection:forced");
        break;
      case Action::kDrop:
        EXPECT_TRUE(r.transport_error);
        EXPECT_FALSE(r.connection_closed_with_error);
        break;
      case Action::kDetach:
        EXPECT_TRUE(r.sender_closed_with_error);
        EXPECT_EQ(r.error, "amqp:link:detach-forced");
        EXPECT_EQ(r.error_description, "idle");
        break;
    }
    EXPECT_TRUE(peer->WaitForOpenConnections(0, 5s));
  }
}

// TLS: a client trusting the peer's CA gets through; one trusting another CA fails the handshake.
TEST(AMQPPeerTest, TlsVerification) {
  auto peer = MustStart(PeerOptions{.tls = true});
  ASSERT_TRUE(peer);
  ASSERT_FALSE(peer->CAFile().empty());
  EXPECT_EQ(peer->Url().rfind("amqps://127.0.0.1:", 0), 0u);
  EXPECT_EQ(SendOne(peer->Url(), "q", TypedMessage(), ClientOptions{.ca_file = peer->CAFile()}).outcome,
            "accepted");

  auto other = MakeTestCertificates();
  ASSERT_TRUE(other.has_value());
  ClientResult r = SendOne(peer->Url(), "q", TypedMessage(), ClientOptions{.ca_file = other->ca_file});
  EXPECT_EQ(r.outcome, "");
  EXPECT_TRUE(r.transport_error);
  RemoveDir(other->dir);
}

// The silent listener accepts TCP, never answers, and notices the client closing.
TEST(SilentListenerTest, AcceptsAndStaysSilent) {
  auto l = SilentListener::Start();
  ASSERT_TRUE(l.has_value());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((*l)->Port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE((*l)->WaitForAccepted(1, 5s));
  ASSERT_EQ(write(fd, "AMQP\0\1\0\0", 8), 8);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  EXPECT_EQ(read(fd, &b, 1), -1);  // nothing comes back
  close(fd);
  EXPECT_TRUE((*l)->WaitForClosedByClient(1, 5s));
}

// Against the broker of the test services: a message sent to a queue comes back through ReceiveOne,
// and a wrong password is refused.
TEST(RabbitMQServiceTest, SendAndReceiveOne) {
  std::string port = EnvOr("QLV_TEST_RABBITMQ_AMQP_PORT");
  if (port.empty()) {
    if (EnvOr("QLV_REQUIRE_SERVICES") == "1") FAIL() << "QLV_TEST_RABBITMQ_AMQP_PORT not set";
    GTEST_SKIP() << "RabbitMQ not available";
  }
  std::string url = "amqp://127.0.0.1:" + port;
  // RabbitMQ 3.10's AMQP 1.0 plugin cannot decode an amqp-value section holding a list (its session
  // crashes on the transfer), so the message here carries a string body.
  proton::message m0 = TypedMessage();
  m0.body("hello");
  ClientOptions o{.user = EnvOr("QLV_TEST_RABBITMQ_USER"),
                  .password = EnvOr("QLV_TEST_RABBITMQ_PASSWORD"),
                  .mechs = "PLAIN"};
  EXPECT_EQ(SendOne(url, "/queue/qlv-peer-test", m0, o).outcome, "accepted");
  auto m =
      ReceiveOne(url, "/queue/qlv-peer-test", 5s, ReceiveOptions{.user = o.user, .password = o.password});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->subject(), "pubsub/test");
  EXPECT_EQ(proton::get<std::string>(m->body()), "hello");

  ClientOptions bad = o;
  bad.password = "wrong";
  ClientResult r = SendOne(url, "/queue/qlv-peer-test", m0, bad);
  EXPECT_EQ(r.outcome, "");
  EXPECT_TRUE(r.transport_error || r.connection_closed_with_error);

  std::string tls_port = EnvOr("QLV_TEST_RABBITMQ_AMQPS_PORT");
  ClientOptions tls = o;
  tls.ca_file = EnvOr("QLV_TEST_RABBITMQ_CA");
  EXPECT_EQ(SendOne("amqps://127.0.0.1:" + tls_port, "/queue/qlv-peer-test", m0, tls).outcome, "accepted");
  auto m2 = ReceiveOne("amqps://127.0.0.1:" + tls_port, "/queue/qlv-peer-test", 5s,
                       ReceiveOptions{.user = o.user, .password = o.password, .ca_file = tls.ca_file});
  EXPECT_TRUE(m2.has_value()) << m2.error().Text();
}

}  // namespace
}  // namespace qlv::testsupport
