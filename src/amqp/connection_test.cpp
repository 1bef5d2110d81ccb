#include "amqp/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "logging/logging.h"
#include "tests/support/amqp_peer.h"

namespace qlv::amqp {
namespace {

using namespace std::chrono_literals;
using testsupport::AMQPPeer;
using testsupport::Outcome;
using testsupport::PeerOptions;

constexpr const char* kAddress = "pubsub/vora/toshore/4711/qlv/measurements.v1";

Timings fastTimings(std::chrono::milliseconds firstPause = 20ms) {
  Timings t;
  t.retryTimeouts = {firstPause, 2 * firstPause, 4 * firstPause, 10 * firstPause};
  t.dialTimeout = 3s;
  t.sessionTimeout = 1s;
  t.linkTimeout = 3s;
  t.reconnectTimeout = 3s;
  return t;
}

// Waits for a condition with a deadline; for state that has no event of its own to wait on.
template <typename F>
bool eventually(F f, core::Duration timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One component with its root context and wait group; stopped in the order start-up uses.
struct Component {
  core::ContextPtr ctx = core::Context::WithCancel(core::Context::Background());
  core::WaitGroup wg;
  std::shared_ptr<AMQPConnection> conn;

  core::Error Start(const Config& config, const Timings& timings = fastTimings()) {
    auto r = NewAMQPConnection(ctx, wg, config, timings);
    if (!r) return r.error();
    conn = *r;
    return {};
  }
  ~Component() {
    ctx->Cancel();
    wg.Wait();
    if (conn) conn->Close();
  }
};

Config configFor(const std::string& url) {
  Config c;
  c.url = url;
  c.send_timeout = 3s;
  return c;
}

SenderOptions linkSettings() {
  return SenderOptions{.name = "qdx-qlv-kwx",
                       .sourceCapabilities = {},
                       .sourceDurability = Durability::kUnsettledState,
                       .targetDurability = Durability::kUnsettledState};
}

proton::message message(const std::string& body) {
  proton::message m;
  m.subject(kAddress);
  m.body(body);
  return m;
}

core::Error send(AMQPConnection& c, const std::string& body, const std::string& name = "qdx-qlv-kwx",
                 const std::string& address = kAddress, core::ContextPtr ctx = core::Context::Background()) {
  auto m = message(body);
  auto opts = linkSettings();
  opts.name = name;
  return c.SendWithOpts(ctx, name, address, m, &opts);
}

std::unique_ptr<AMQPPeer> startPeer(PeerOptions o = {}) {
  auto p = AMQPPeer::Start(std::move(o));
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? std::move(*p) : nullptr;
}

// A port on which nothing listens.
std::string closedURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "amqp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

std::filesystem::path tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zqamqp-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// ------------------------------------------------------------------------------------------------------
// Set-up

// The authentication settings decide what reaches the broker: no SASL, ANONYMOUS or PLAIN.
TEST(AMQPConnectionTest, AuthenticationModes) {
  auto saslPeer = startPeer();
  auto plainPeer = startPeer({.sasl_mechanisms = ""});
  ASSERT_TRUE(saslPeer && plainPeer);
  struct Case {
    std::string name, auth, credential, secret, userinfo;
    bool sasl;
    std::string mechanism, user;
  };
  const Case cases[] = {
      {"none", "", "", "", "", false, "", ""},
      {"lower-case sasl sets up nothing", "sasl", "user", "pw", "", false, "", ""},
      {"anonymous credential", "SASL", "anonymous", "ignored", "", true, "ANONYMOUS", "anonymous"},
      {"empty credential", "SASL", "", "", "", true, "ANONYMOUS", "anonymous"},
      {"plain", "SASL", "user1", "pw1", "", true, "PLAIN", "user1"},
      {"azure service bus", "AZURESB", "RootManageSharedAccessKey", "k/y=", "", true, "PLAIN",
       "RootManageSharedAccessKey"},
      {"user information in the url", "", "", "", "urluser:pw@", true, "PLAIN", "urluser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AMQPPeer& peer = c.sasl ? *saslPeer : *plainPeer;
    size_t before = peer.Connections().size();
    std::string url = peer.Url();
    url.insert(url.find("//") + 2, c.userinfo);
    Config config = configFor(url);
    config.authentication = c.auth;
    config.credential = c.credential;
    config.secret = c.secret;
    config.identifier = "qlv-kwx-test";
    logging::ScopedCapture cap;
    Component comp;
    ASSERT_FALSE(comp.Start(config));
    if (c.mechanism == "PLAIN" && !comp.conn->Connected()) {
      // Proton's own SASL server offers no PLAIN: what matters then is that the client insists on PLAIN
      // instead of falling back to ANONYMOUS.
      auto lines = cap.Find("failed to connect to AMQP endpoint");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].Get("error").find("amqp:unauthorized-access"), std::string::npos);
      EXPECT_EQ(peer.Connections().size(), before);
      continue;
    }
    EXPECT_TRUE(comp.conn->Connected());
    ASSERT_TRUE(peer.WaitForConnections(before + 1, 5s));
    auto rec = peer.Connections().back();
    EXPECT_EQ(rec.sasl_mechanism, c.mechanism);
    if (c.sasl) {
      EXPECT_EQ(rec.sasl_user, c.user);
    }
    EXPECT_EQ(rec.container_id, "qlv-kwx-test");
    EXPECT_EQ(rec.virtual_host, "127.0.0.1");
    EXPECT_EQ(rec.idle_timeout_ms, 30000u);
    EXPECT_EQ(rec.max_frame_size, 65536u);
    EXPECT_FALSE(send(*comp.conn, "x"));
  }
}

// Without an identifier every component makes up its own 40-character container id.
TEST(AMQPConnectionTest, RandomContainerId) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  Component a, b;
  ASSERT_FALSE(a.Start(configFor(peer->Url())));
  ASSERT_FALSE(b.Start(configFor(peer->Url())));
  ASSERT_TRUE(peer->WaitForConnections(2, 5s));
  auto recs = peer->Connections();
  EXPECT_EQ(recs[0].container_id.size(), 40u);
  EXPECT_NE(recs[0].container_id, recs[1].container_id);
}

// Only configurations that cannot become connection options fail the start.
TEST(AMQPConnectionTest, ConfigurationFailures) {
  Config azure = configFor("amqps://host:bad-port");
  azure.authentication = "AZURESB";
  Component a;
  EXPECT_EQ(a.Start(azure).Text(), "azuresb configuration failed");

  auto dir = tempDir();
  std::filesystem::create_symlink(dir / "target", dir / "link");
  Config tls = configFor("amqps://127.0.0.1:1");
  tls.debug_tls = true;
  Timings t = fastTimings();
  t.keyLogFile = (dir / "link").string();
  Component b;
  EXPECT_EQ(b.Start(tls, t).Text(), "tsldebug configuration failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));  // the link was not followed
  t.keyLogFile = dir.string();                            // a directory is refused too
  Component c;
  EXPECT_EQ(c.Start(tls, t).Text(), "tsldebug configuration failed");

  // A URL that is not "amqps..." leaves the debug mode off: no file, no warning.
  logging::ScopedCapture cap;
  for (const char* url : {"amqp://127.0.0.1:1", "amqp+ssl://127.0.0.1:1"}) {
    Config plain = configFor(url);
    plain.debug_tls = true;
    t.keyLogFile = (dir / "keys.txt").string();
    Component d;
    EXPECT_FALSE(d.Start(plain, t));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "keys.txt"));
  EXPECT_TRUE(cap.Find("enabling keylogging for tls tracing in wireshark").empty());
  std::filesystem::remove_all(dir);
}

// A broker that is down does not fail the start; the error line names the masked endpoint.
TEST(AMQPConnectionTest, UnreachableBrokerAtStart) {
  logging::ScopedCapture cap;
  std::string url = closedURL();
  std::string withPassword = url;
  withPassword.insert(withPassword.find("//") + 2, "user:s3cret@");
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(withPassword), fastTimings(10s)));
  EXPECT_FALSE(comp.conn->Connected());
  auto lines = cap.Find("failed to connect to AMQP endpoint");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kError);
  EXPECT_EQ(lines[0].Get("package"), "zqamqp");
  std::string masked = withPassword;
  masked.replace(masked.find("s3cret"), 6, "xxxxx");
  EXPECT_EQ(lines[0].Get("endpoint"), masked);
  EXPECT_TRUE(lines[0].Get("error").starts_with("connection failed to " + masked + "\n"));
  for (const auto& l : cap.Lines()) {
    for (const auto& [k, v] : l.fields) EXPECT_EQ(v.find("s3cret"), std::string::npos) << k;
  }
  EXPECT_EQ(send(*comp.conn, "x"), ErrNoConnection);

  // Closed: destroyed wins over not connected, and closing a never-connected component closes nothing.
  EXPECT_FALSE(comp.conn->Close());
  EXPECT_EQ(send(*comp.conn, "x"), ErrDestroyed);
  EXPECT_FALSE(comp.conn->Close());
}

// An endpoint with a scheme the client does not speak fails every dial with the library's text.
TEST(AMQPConnectionTest, UnsupportedScheme) {
  logging::ScopedCapture cap;
  Component comp;
  ASSERT_FALSE(comp.Start(configFor("http://127.0.0.1:1"), fastTimings(10s)));
  auto lines = cap.Find("failed to connect to AMQP endpoint");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].Get("error").find("unsupported scheme \"http\""), std::string::npos);
}

// A peer that accepts TCP and never speaks AMQP: the dial is abandoned at its limit and the socket closed.
TEST(AMQPConnectionTest, DialAbandonedAtLimit) {
  auto silent = testsupport::SilentListener::Start();
  ASSERT_TRUE(silent);
  logging::ScopedCapture cap;
  Timings t = fastTimings(10s);
  t.dialTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  Component comp;
  ASSERT_FALSE(comp.Start(configFor((*silent)->Url()), t));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(comp.conn->Connected());
  auto lines = cap.Find("failed to connect to AMQP endpoint");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].Get("error").ends_with("i/o timeout")) << lines[0].Get("error");
  EXPECT_TRUE((*silent)->WaitForClosedByClient(1, 5s));
}

// ------------------------------------------------------------------------------------------------------
// Sending

// One link per sender name, with the dispatch's link settings and "topic" for "pubsub" addresses.
TEST(AMQPConnectionTest, SendsOverCachedSenders) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url())));

  ASSERT_FALSE(send(*comp.conn, "one"));
  ASSERT_FALSE(send(*comp.conn, "two", "qdx-qlv-kwx", "elsewhere"));  // cached: the first address stays
  ASSERT_FALSE(send(*comp.conn, "three", "upper", "PUBSUB/x"));
  ASSERT_FALSE(send(*comp.conn, "four", "glued", "pubsubx"));
  auto m = message("five");
  ASSERT_FALSE(comp.conn->SendWithOpts(core::Context::Background(), "plain", "/queue/q", m, nullptr));

  ASSERT_TRUE(peer->WaitForMessages(5, 5s));
  auto attaches = peer->Attaches();
  ASSERT_EQ(attaches.size(), 4u);
  EXPECT_EQ(attaches[0].link_name, "qdx-qlv-kwx");
  EXPECT_EQ(attaches[0].target_address, kAddress);
  EXPECT_EQ(attaches[0].source_durability, proton::terminus::UNSETTLED_STATE);
  EXPECT_EQ(attaches[0].target_durability, proton::terminus::UNSETTLED_STATE);
  EXPECT_EQ(attaches[0].source_capabilities, std::vector<proton::symbol>{"topic"});
  EXPECT_TRUE(attaches[1].source_capabilities.empty());
  EXPECT_EQ(attaches[2].source_capabilities, std::vector<proton::symbol>{"topic"});
  EXPECT_EQ(attaches[3].link_name, "plain");
  EXPECT_EQ(attaches[3].source_durability, proton::terminus::NONDURABLE);

  auto msgs = peer->Messages();
  EXPECT_EQ(proton::get<std::string>(msgs[1].message.body()), "two");
  EXPECT_EQ(msgs[1].target_address, kAddress);
  EXPECT_FALSE(msgs[1].settled_by_sender);
}

// Rejected, released and modified outcomes are errors that mark the connection broken; the reconnection
// task repairs it and the next send attaches a fresh sender.
TEST(AMQPConnectionTest, NegativeOutcomes) {
  struct Case {
    Outcome outcome;
    std::string text;
  };
  const Case cases[] = {
      {Outcome::kReject, "amqp:internal-error: rejected by test peer"},
      {Outcome::kRelease, "message released by the broker"},
      {Outcome::kModify, "message modified by the broker"},
  };
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  logging::ScopedCapture cap;
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(300ms)));
  size_t attaches = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    peer->SetOutcome(c.outcome);
    ASSERT_TRUE(eventually([&] { return comp.conn->Connected(); }));
    core::Error err = send(*comp.conn, "m");
    EXPECT_TRUE(core::Is(err, ErrSend));
    EXPECT_TRUE(core::Is(err, ErrAMQPError));
    EXPECT_NE(err.Text().find("failed to send amqp message on address: send amqp error detected: "),
              std::string::npos);
    EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    EXPECT_FALSE(comp.conn->Connected());
    EXPECT_EQ(send(*comp.conn, "m"), ErrNoConnection);
    peer->SetOutcome(Outcome::kAccept);
    ASSERT_TRUE(eventually([&] { return comp.conn->Connected(); }));
    EXPECT_FALSE(send(*comp.conn, "ok"));
    ++attaches;
    EXPECT_EQ(peer->Attaches().size(), attaches);
    // The next break is the next case's; leave the connection in place.
    ASSERT_TRUE(eventually([&] { return !cap.Find("session re-established").empty(); }));
  }
  auto lines = cap.Find("session re-established");
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(lines[0].Get("endpoint"), peer->Url());
}

// Time-outs count in a row; the one that reaches the threshold is wrapped and breaks the connection, a
// successful send starts the count again, and a threshold of 0 never breaks it.
TEST(AMQPConnectionTest, TimeoutThreshold) {
  struct Case {
    long long max;
    std::string steps;  // t: time-out, o: success
    std::string hits;   // per step: 'h' wrapped in ErrMaxTimeoutsHit, '-' not
  };
  const Case cases[] = {{3, "ttottt", "-----h"}, {0, "tttt", "----"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    auto peer = startPeer();
    ASSERT_TRUE(peer);
    Config config = configFor(peer->Url());
    config.send_timeout = 100ms;
    config.max_timeouts_until_reconnect = c.max;
    Component comp;
    ASSERT_FALSE(comp.Start(config, fastTimings(10s)));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      peer->SetOutcome(c.steps[i] == 't' ? Outcome::kWithhold : Outcome::kAccept);
      core::Error err = send(*comp.conn, "m");
      if (c.steps[i] == 'o') {
        EXPECT_FALSE(err);
        continue;
      }
      EXPECT_TRUE(core::Is(err, ErrSend));
      EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded));
      bool hit = c.hits[i] == 'h';
      EXPECT_EQ(core::Is(err, ErrMaxTimeoutsHit), hit);
      EXPECT_EQ(comp.conn->Connected(), !hit);
      EXPECT_EQ(err.Text(), hit ? "failed to send amqp message on address: send max timeouts hit: context "
                                  "deadline exceeded"
                                : "failed to send amqp message on address: send context deadline exceeded");
    }
  }
}

// A sender without credit waits within the send limit and never sends the abandoned message later.
TEST(AMQPConnectionTest, WaitsForCreditWithinLimit) {
  auto peer = startPeer({.initial_credit = 0});
  ASSERT_TRUE(peer);
  Config config = configFor(peer->Url());
  config.send_timeout = 150ms;
  Component comp;
  ASSERT_FALSE(comp.Start(config, fastTimings(10s)));
  core::Error err = send(*comp.conn, "late");
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded));
  EXPECT_TRUE(comp.conn->Connected());

  peer->GrantCredit(10);
  config.send_timeout = 3s;
  EXPECT_FALSE(send(*comp.conn, "on time"));
  ASSERT_TRUE(peer->WaitForMessages(1, 5s));
  auto msgs = peer->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(proton::get<std::string>(msgs[0].message.body()), "on time");
}

// Cancelling the caller's context aborts the send and changes nothing else.
TEST(AMQPConnectionTest, CancelledCallerContext) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  peer->SetOutcome(Outcome::kWithhold);
  Config config = configFor(peer->Url());
  config.max_timeouts_until_reconnect = 1;
  Component comp;
  ASSERT_FALSE(comp.Start(config, fastTimings(10s)));
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&] {
    peer->WaitForWithheld(1, 5s);
    ctx->Cancel();
  });
  core::Error err = send(*comp.conn, "m", "qdx-qlv-kwx", kAddress, ctx);
  canceller.join();
  EXPECT_EQ(err.Text(), "failed to send amqp message on address: send context canceled");
  EXPECT_TRUE(core::Is(err, core::ErrCanceled));
  EXPECT_TRUE(comp.conn->Connected());
}

// A refused attach (as a broker refuses an address it does not serve) fails the send and breaks the
// connection.
TEST(AMQPConnectionTest, RefusedAttach) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  peer->RefuseAttaches("amqp:invalid-field", "invalid target");
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(10s)));
  core::Error err = send(*comp.conn, "m");
  EXPECT_TRUE(core::Is(err, ErrSend));
  EXPECT_TRUE(core::Is(err, ErrAMQPError));
  EXPECT_TRUE(err.Text().starts_with(
      "failed to send amqp message on address: getOrCreateSender amqp error detected: amqp:invalid-field"))
      << err.Text();
  EXPECT_FALSE(comp.conn->Connected());
}

// When the peer closes or drops the connection or detaches the cached link, the component notices at
// once and repairs itself before any send; the next send attaches afresh.
TEST(AMQPConnectionTest, RepairsAfterPeerEndsConnectionOrLink) {
  struct Case {
    std::string name;
    void (*act)(AMQPPeer&);
    size_t connections;
  };
  const Case cases[] = {
      {"close", [](AMQPPeer& p) { p.CloseConnections(); }, 2},
      {"drop", [](AMQPPeer& p) { p.DropConnections(); }, 2},
      {"detach", [](AMQPPeer& p) { p.DetachLinks(); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = startPeer();
    ASSERT_TRUE(peer);
    logging::ScopedCapture cap;
    Component comp;
    ASSERT_FALSE(comp.Start(configFor(peer->Url())));
    ASSERT_FALSE(send(*comp.conn, "before"));
    c.act(*peer);
    ASSERT_TRUE(eventually([&] { return !cap.Find("session re-established").empty(); }));
    ASSERT_TRUE(eventually([&] { return comp.conn->Connected(); }));
    EXPECT_EQ(peer->Connections().size(), c.connections);
    EXPECT_FALSE(send(*comp.conn, "after"));
    EXPECT_EQ(peer->Attaches().size(), 2u);
  }
}

// A batch goes on the link whole before any outcome has come back; each message gets its own outcome, in
// order, and a released one is a failure like in a single send.
TEST(AMQPConnectionTest, SendAllPutsTheBatchOnTheLinkFirst) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(10s)));
  for (const Outcome outcome : {Outcome::kAccept, Outcome::kRelease}) {
    ASSERT_TRUE(eventually([&] { return comp.conn->Connected(); }));
    peer->SetOutcome(Outcome::kWithhold);
    std::vector<proton::message> messages{message("one"), message("two"), message("three")};
    std::vector<Outgoing> batch;
    for (auto& m : messages) batch.push_back({&m, {}});
    const auto opts = linkSettings();
    std::thread sender(
        [&] { comp.conn->SendAll(core::Context::Background(), "qdx-qlv-kwx", kAddress, batch, &opts); });
    EXPECT_TRUE(peer->WaitForWithheld(3, 5s));  // all three in flight at once
    peer->SettleWithheld(outcome);
    sender.join();
    for (const auto& o : batch) {
      if (outcome == Outcome::kAccept) {
        EXPECT_FALSE(o.err) << o.err.Text();
      } else {
        EXPECT_TRUE(core::Is(o.err, ErrSend));
      }
    }
    peer->SetOutcome(Outcome::kAccept);
  }
  auto msgs = peer->Messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(proton::get<std::string>(msgs[0].message.body()), "one");
  EXPECT_EQ(proton::get<std::string>(msgs[1].message.body()), "two");
  EXPECT_EQ(proton::get<std::string>(msgs[2].message.body()), "three");
}

// A message that could not be encoded fails alone: the rest of the batch goes, and the connection is
// not taken for broken.
TEST(AMQPConnectionTest, UnencodableMessageFailsAlone) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(10s)));
  ASSERT_TRUE(eventually([&] { return comp.conn->Connected(); }));
  EncodedMessage nothing;  // what an encoding that failed leaves
  proton::message good = message("good");
  std::vector<Outgoing> batch{{nullptr, {}, &nothing}, {&good, {}}};
  const auto opts = linkSettings();
  comp.conn->SendAll(core::Context::Background(), "qdx-qlv-kwx", kAddress, batch, &opts);
  EXPECT_TRUE(core::Is(batch[0].err, ErrUnencodable)) << batch[0].err.Text();
  EXPECT_FALSE(batch[1].err) << batch[1].err.Text();
  EXPECT_TRUE(comp.conn->Connected());
  auto msgs = peer->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(proton::get<std::string>(msgs[0].message.body()), "good");
}

// Close waits for a send in progress before it closes the sender.
TEST(AMQPConnectionTest, CloseWaitsForSendInProgress) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  peer->SetOutcome(Outcome::kWithhold);
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(10s)));
  auto sent = std::async(std::launch::async, [&] { return send(*comp.conn, "in progress"); });
  ASSERT_TRUE(peer->WaitForWithheld(1, 5s));
  auto closed = std::async(std::launch::async, [&] { return comp.conn->Close(); });
  ASSERT_TRUE(eventually([&] { return comp.conn->Destroyed() && !comp.conn->Connected(); }));
  // While the outcome is withheld, the close waits (it would otherwise end the link under the send).
  EXPECT_NE(closed.wait_for(300ms), std::future_status::ready);
  peer->SettleWithheld(Outcome::kAccept);
  EXPECT_FALSE(sent.get());  // the send got its own outcome, not the close's error
  EXPECT_FALSE(closed.get());
  EXPECT_TRUE(peer->WaitForOpenConnections(0, 5s));
}

// A SendAllAsync batch and what its done reports: how often it ran, on which thread, and whether
// SendAllAsync had already returned.
struct AsyncBatch {
  std::vector<proton::message> messages;
  std::vector<Outgoing> batch;
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  bool ranBeforeReturn = false;
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> ranOn = ran.get_future();

  explicit AsyncBatch(std::initializer_list<const char*> bodies) {
    for (const char* b : bodies) messages.push_back(message(b));
    for (auto& m : messages) batch.push_back({&m, {}});
  }
  void Send(AMQPConnection& c, const core::ContextPtr& ctx = core::Context::Background()) {
    const auto opts = linkSettings();
    c.SendAllAsync(ctx, "qdx-qlv-kwx", kAddress, batch, &opts, [this] {
      if (runs.fetch_add(1) != 0) return;
      ranBeforeReturn = !returned.load();
      ran.set_value(std::this_thread::get_id());
    });
    returned.store(true);
  }
  // Waits for done; false when it has not run within the limit.
  bool WaitDone() { return ranOn.wait_for(10s) == std::future_status::ready; }
};

// SendAllAsync returns while the outcomes are still due; done runs once, on the component's thread, with
// each message's outcome in place, as SendAll gives them.
TEST(AMQPConnectionTest, SendAllAsyncOutcomes) {
  struct Case {
    Outcome outcome;
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {Outcome::kAccept, ""},
      {Outcome::kReject, "amqp:internal-error: rejected by test peer"},
      {Outcome::kRelease, "message released by the broker"},
  };
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url())));
  std::vector<std::unique_ptr<AsyncBatch>> batches;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(eventually([&] { return comp.conn->Connected(); }));
    peer->SetOutcome(Outcome::kWithhold);
    auto& b = *batches.emplace_back(std::make_unique<AsyncBatch>(std::initializer_list{"one", "two"}));
    b.Send(*comp.conn);
    ASSERT_TRUE(peer->WaitForWithheld(2, 5s));
    EXPECT_EQ(b.runs.load(), 0);  // the outcomes are withheld: nothing can have ended the batch
    peer->SetOutcome(c.outcome);
    peer->SettleWithheld(c.outcome);
    ASSERT_TRUE(b.WaitDone());
    EXPECT_NE(b.ranOn.get(), std::this_thread::get_id());
    EXPECT_FALSE(b.ranBeforeReturn);
    for (const auto& o : b.batch) {
      if (c.text.empty()) {
        EXPECT_FALSE(o.err) << o.err.Text();
        continue;
      }
      EXPECT_TRUE(core::Is(o.err, ErrSend));
      EXPECT_TRUE(core::Is(o.err, ErrAMQPError));
      EXPECT_NE(o.err.Text().find(c.text), std::string::npos) << o.err.Text();
    }
    peer->SetOutcome(Outcome::kAccept);
  }
  comp.conn->Close();
  for (const auto& b : batches) EXPECT_EQ(b->runs.load(), 1);
  auto msgs = peer->Messages();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(proton::get<std::string>(msgs[0].message.body()), "one");
  EXPECT_EQ(proton::get<std::string>(msgs[1].message.body()), "two");
}

// The caller's context ending (cancelled while the outcomes are due, cancelled before the call, or its
// deadline passing) ends the batch with that context's error.
TEST(AMQPConnectionTest, SendAllAsyncEndsWithCallerContext) {
  struct Case {
    std::string name;
    std::function<core::ContextPtr()> makeCtx;
    bool cancelInFlight;
    core::Error want;
  };
  const auto background = core::Context::Background();
  const Case cases[] = {
      {"cancelled in flight", [&] { return core::Context::WithCancel(background); }, true, core::ErrCanceled},
      {"cancelled before",
       [&] {
         auto ctx = core::Context::WithCancel(background);
         ctx->Cancel();
         return ctx;
       },
       false, core::ErrCanceled},
      {"deadline", [&] { return core::Context::WithTimeout(background, 200ms); }, false,
       core::ErrDeadlineExceeded},
  };
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  peer->SetOutcome(Outcome::kWithhold);
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(10s)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = c.makeCtx();
    AsyncBatch b{"one", "two"};
    b.Send(*comp.conn, ctx);
    if (c.cancelInFlight) {
      ASSERT_TRUE(peer->WaitForWithheld(2, 5s));
      ctx->Cancel();
    }
    ASSERT_TRUE(b.WaitDone());
    EXPECT_NE(b.ranOn.get(), std::this_thread::get_id());
    for (const auto& o : b.batch) {
      EXPECT_TRUE(core::Is(o.err, ErrSend)) << o.err.Text();
      EXPECT_TRUE(core::Is(o.err, c.want)) << o.err.Text();
    }
    EXPECT_EQ(b.runs.load(), 1);
    peer->SettleWithheld(Outcome::kAccept);
  }
  EXPECT_TRUE(comp.conn->Connected());
}

// Close waits until the done of a batch in progress has returned; afterwards a batch ends at once, on the
// calling thread, with ErrDestroyed.
TEST(AMQPConnectionTest, CloseWaitsForAsyncSendInProgress) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  peer->SetOutcome(Outcome::kWithhold);
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(10s)));
  AsyncBatch inProgress{"in progress"};
  inProgress.Send(*comp.conn);
  ASSERT_TRUE(peer->WaitForWithheld(1, 5s));
  int runsWhenClosed = -1;
  std::thread closer([&] {
    comp.conn->Close();
    runsWhenClosed = inProgress.runs.load();
  });
  ASSERT_TRUE(eventually([&] { return comp.conn->Destroyed() && !comp.conn->Connected(); }));
  peer->SettleWithheld(Outcome::kAccept);
  closer.join();
  EXPECT_EQ(runsWhenClosed, 1);
  EXPECT_FALSE(inProgress.batch[0].err) << inProgress.batch[0].err.Text();
  EXPECT_TRUE(peer->WaitForOpenConnections(0, 5s));

  AsyncBatch after{"after", "close"};
  after.Send(*comp.conn);
  ASSERT_EQ(after.runs.load(), 1);
  EXPECT_EQ(after.ranOn.get(), std::this_thread::get_id());
  for (const auto& o : after.batch) EXPECT_EQ(o.err, ErrDestroyed);
  EXPECT_EQ(inProgress.runs.load(), 1);
}

// A component let go without Close while a batch is on the link still ends the batch, once, with
// ErrDestroyed.
TEST(AMQPConnectionTest, DroppedComponentEndsAsyncSend) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  peer->SetOutcome(Outcome::kWithhold);
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(10s)));
  AsyncBatch b{"one", "two"};
  b.Send(*comp.conn);
  ASSERT_TRUE(peer->WaitForWithheld(2, 5s));
  comp.ctx->Cancel();
  ASSERT_TRUE(comp.wg.WaitFor(5s));
  comp.conn.reset();
  ASSERT_EQ(b.runs.load(), 1);
  EXPECT_EQ(b.ranOn.get(), std::this_thread::get_id());
  for (const auto& o : b.batch) EXPECT_EQ(o.err, ErrDestroyed);
}

// Work of another component queued on the shared I/O thread that holds this one (a server's last
// connection holding the handlers that hold the connection) is let go of on the thread that calls
// StopIO, and the component with it once the owner lets go: never on its own I/O thread, which cannot
// stop itself (the process would end). Sends and Close afterwards fail with ErrDestroyed.
TEST(AMQPConnectionTest, StopIOLetsGoOfQueuedWorkOnTheCallingThread) {
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(closedURL())));
  comp.ctx->Cancel();
  ASSERT_TRUE(comp.wg.WaitFor(5s));
  ASSERT_FALSE(comp.conn->Close());

  // Records the thread that last let go of a copy.
  struct Released {
    std::shared_ptr<std::thread::id> on = std::make_shared<std::thread::id>();
    std::shared_ptr<AMQPConnection> held;
    Released(const Released&) = default;
    Released(std::shared_ptr<AMQPConnection> c) : held(std::move(c)) {}  // NOLINT
    ~Released() {
      if (held) *on = std::this_thread::get_id();
    }
  };
  Released work(comp.conn);
  auto on = work.on;
  // Waits an hour: still queued when the context goes, and the timer with it.
  auto timer = std::make_shared<boost::asio::steady_timer>(comp.conn->IOContext(), 1h);
  timer->async_wait([timer, work](const boost::system::error_code&) {});
  work.held.reset();
  timer.reset();

  std::weak_ptr<AMQPConnection> weak = comp.conn;
  comp.conn->StopIO();
  EXPECT_EQ(*on, std::this_thread::get_id());
  auto m = message("after");
  auto opts = linkSettings();
  EXPECT_EQ(comp.conn->SendWithOpts(core::Context::Background(), "l", kAddress, m, &opts), ErrDestroyed);
  EXPECT_EQ(comp.conn->Close(), ErrDestroyed);
  comp.conn->StopIO();
  comp.conn.reset();
  EXPECT_TRUE(weak.expired());
}

// ------------------------------------------------------------------------------------------------------
// Reconnection task

// While the broker stays away the attempts follow the pause table, staying at its last entry.
TEST(AMQPConnectionTest, PauseSequence) {
  EXPECT_EQ(Timings{}.retryTimeouts, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 5000ms}));
  logging::ScopedCapture cap;
  Timings t = fastTimings();
  t.retryTimeouts = {5ms, 10ms, 20ms, 50ms};
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(closedURL()), t));
  auto failures = [&] {
    std::vector<std::string> out;
    for (const auto& l : cap.Lines()) {
      if (l.message.starts_with("failed to connect to AMQP endpoint retrying in")) out.push_back(l.message);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return failures().size() >= 5; }));
  auto f = failures();
  const std::string prefix = "failed to connect to AMQP endpoint retrying in ";
  EXPECT_EQ(f[0], prefix + "10ms");
  EXPECT_EQ(f[1], prefix + "20ms");
  EXPECT_EQ(f[2], prefix + "50ms");
  EXPECT_EQ(f[3], prefix + "50ms");
  EXPECT_EQ(f[4], prefix + "50ms");
  auto line = cap.Find(f[0])[0];
  EXPECT_EQ(line.level, logging::Level::kDebug);
  EXPECT_EQ(line.Get("package"), "zqamqp");
  EXPECT_FALSE(line.Get("error").empty());
  EXPECT_FALSE(cap.Find("reconnecting to amqp server").empty());

  comp.ctx->Cancel();
  comp.wg.Wait();
  EXPECT_EQ(cap.Find("closing amqp reconnection loop").size(), 1u);
}

// Close ends the task at its next check.
TEST(AMQPConnectionTest, TaskEndsWhenDestroyed) {
  logging::ScopedCapture cap;
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(closedURL())));
  comp.conn->Close();
  EXPECT_TRUE(comp.wg.WaitFor(5s));
  EXPECT_EQ(cap.Find("closing amqp reconnection loop - instance destroyed").size(), 1u);
}

// Close lands at any point of a repair (before the loss is noticed, while closing, dialling or opening
// the session, or after it): it waits for the repair and leaves nothing open, and the timer ends.
TEST(AMQPConnectionTest, CloseRacingReconnect) {
  for (const auto pause : {1ms, 5ms, 20ms}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << pause.count() << "ms, round " << round);
      auto peer = startPeer();
      ASSERT_TRUE(peer);
      logging::ScopedCapture cap;
      Component comp;
      ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(pause)));
      ASSERT_FALSE(send(*comp.conn, "before"));
      peer->DropConnections();
      if (round % 2 == 1) {
        ASSERT_TRUE(eventually([&] { return !cap.Find("reconnecting to amqp server").empty(); }));
      }
      comp.conn->Close();
      EXPECT_TRUE(comp.conn->Destroyed());
      EXPECT_FALSE(comp.conn->Connected());
      EXPECT_EQ(send(*comp.conn, "after"), ErrDestroyed);
      EXPECT_TRUE(peer->WaitForOpenConnections(0, 5s));
      EXPECT_TRUE(comp.wg.WaitFor(5s));
      EXPECT_EQ(cap.Find("closing amqp reconnection loop - instance destroyed").size(), 1u);
      EXPECT_FALSE(comp.conn->Connected());
    }
  }
}

// Sends keep coming while the connection is lost and repaired: each gets an answer (sent, not connected,
// or the loss), and once repaired the sends go through on a fresh link.
TEST(AMQPConnectionTest, SendsDuringReconnection) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  logging::ScopedCapture cap;
  Component comp;
  ASSERT_FALSE(comp.Start(configFor(peer->Url()), fastTimings(5ms)));
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::thread sender([&] {
    while (!stop.load()) {
      core::Error err = send(*comp.conn, "m");
      if (err && err != ErrNoConnection && !core::Is(err, ErrSend)) ++unexpected;
    }
  });
  for (int drop = 1; drop <= 3; ++drop) {
    ASSERT_TRUE(eventually([&] { return comp.conn->Connected(); }));
    peer->DropConnections();
    ASSERT_TRUE(
        eventually([&] { return cap.Find("session re-established").size() >= static_cast<size_t>(drop); }));
  }
  stop.store(true);
  sender.join();
  EXPECT_EQ(unexpected.load(), 0);
  ASSERT_TRUE(eventually([&] { return comp.conn->Connected(); }));
  EXPECT_FALSE(send(*comp.conn, "after"));
}

// The root context ending while a repair is under way ends the timer once that attempt is over: its
// outcome is logged, then the loop's end, and the task on the wait group returns.
TEST(AMQPConnectionTest, CancelDuringReconnectEndsTheLoopAfterTheAttempt) {
  auto silent = testsupport::SilentListener::Start();
  ASSERT_TRUE(silent);
  logging::ScopedCapture cap;
  Timings t = fastTimings(5ms);
  t.dialTimeout = 300ms;
  Component comp;
  ASSERT_FALSE(comp.Start(configFor((*silent)->Url()), t));
  ASSERT_TRUE((*silent)->WaitForAccepted(2, 5s));  // the first repair is dialling
  comp.ctx->Cancel();
  comp.wg.Wait();
  std::vector<std::string> messages;
  for (const auto& l : cap.Lines()) messages.push_back(l.message);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "closing amqp reconnection loop");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "closing amqp reconnection loop"), 1);
  const auto lastAttempt = std::find(messages.rbegin(), messages.rend(), "reconnecting to amqp server");
  ASSERT_NE(lastAttempt, messages.rend());
  EXPECT_TRUE(std::any_of(messages.rbegin(), lastAttempt, [](const std::string& m) {
    return m.starts_with("failed to connect to AMQP endpoint retrying in");
  }));
}

// ------------------------------------------------------------------------------------------------------
// TLS

struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

// The key-log file is taken only when it is new (created exclusively, 0600) or a regular file with one
// link owned by the service's user; anything else is refused before a byte is written, so a hard link
// planted at the path cannot get another file truncated and filled with secrets.
TEST(AMQPConnectionTest, KeyLogPathRefusedUnlessPrivateRegularFile) {
  const auto dir = tempDir();
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "keep me"; }
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    bool accepted;
  };
  const Case cases[] = {
      {"new file", [](const std::filesystem::path&) {}, true},
      {"own regular file", [](const std::filesystem::path& p) { std::ofstream(p) << "old secrets"; }, true},
      {"hard link", [&](const std::filesystem::path& p) { std::filesystem::create_hard_link(victim, p); },
       false},
      {"symbolic link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(victim, p); },
       false},
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / ("tls-secrets-" + std::to_string(n++));
    c.prepare(path);
    Timings t = fastTimings();
    t.keyLogFile = path.string();
    Config config = configFor("amqps://127.0.0.1:1");
    config.debug_tls = true;
    logging::ScopedCapture cap;
    Component comp;
    core::Error err = comp.Start(config, t);
    EXPECT_EQ(!err, c.accepted) << err.Text();
    if (c.accepted) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600);
      EXPECT_EQ(st.st_size, 0);
    }
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep me");
  }
  std::filesystem::remove_all(dir);
}

// The peer's certificate is verified against the trust store that SSL_CERT_FILE names, by IP address or
// host name; the debug mode writes NSS key-log lines to a private file.
TEST(AMQPConnectionTest, TLS) {
  auto peer = startPeer({.tls = true});
  ASSERT_TRUE(peer);
  auto dir = tempDir();
  Timings t = fastTimings(10s);
  t.keyLogFile = (dir / "tls-secrets.txt").string();
  {
    ScopedEnv env("SSL_CERT_FILE", peer->CAFile());
    for (std::string url : {peer->Url(), "amqps://localhost:" + std::to_string(peer->Port())}) {
      SCOPED_TRACE(url);
      Config config = configFor(url);
      config.debug_tls = true;
      logging::ScopedCapture cap;
      Component comp;
      ASSERT_FALSE(comp.Start(config, t));
      EXPECT_TRUE(comp.conn->Connected());
      EXPECT_FALSE(send(*comp.conn, "secret"));
      EXPECT_EQ(cap.Find("enabling keylogging for tls tracing in wireshark").size(), 1u);
    }
    std::ifstream in(t.keyLogFile);
    std::string first;
    std::getline(in, first);
    EXPECT_TRUE(first.starts_with("CLIENT_") || first.starts_with("SERVER_") ||
                first.starts_with("EXPORTER_"))
        << first;
    struct stat st {};
    ASSERT_EQ(::stat(t.keyLogFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  auto other = testsupport::MakeTestCertificates();
  ASSERT_TRUE(other);
  {
    ScopedEnv env("SSL_CERT_FILE", other->ca_file);
    logging::ScopedCapture cap;
    Component comp;
    ASSERT_FALSE(comp.Start(configFor(peer->Url()), t));
    EXPECT_FALSE(comp.conn->Connected());
    auto lines = cap.Find("failed to connect to AMQP endpoint");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].Get("error").find("certificate verify failed"), std::string::npos)
        << lines[0].Get("error");
  }
  testsupport::RemoveDir(other->dir);
  std::filesystem::remove_all(dir);
}

// ------------------------------------------------------------------------------------------------------
// Against RabbitMQ (started by tests/support/services.sh)

struct Rabbit {
  std::string port, tlsPort, ca, user, password, ctl;
  std::string URL(const std::string& scheme = "amqp", bool tls = false) const {
    return scheme + "://localhost:" + (tls ? tlsPort : port);
  }
};

std::optional<Rabbit> rabbit() {
  using testsupport::EnvOr;
  Rabbit r{EnvOr("QLV_TEST_RABBITMQ_AMQP_PORT"), EnvOr("QLV_TEST_RABBITMQ_AMQPS_PORT"),
           EnvOr("QLV_TEST_RABBITMQ_CA"),        EnvOr("QLV_TEST_RABBITMQ_USER"),
           EnvOr("QLV_TEST_RABBITMQ_PASSWORD"),  EnvOr("QLV_TEST_RABBITMQ_CTL")};
  if (r.port.empty()) return std::nullopt;
  return r;
}

#define REQUIRE_RABBITMQ(r)                                                                    \
  auto r = rabbit();                                                                           \
  if (!r) {                                                                                    \
    if (testsupport::EnvOr("QLV_REQUIRE_SERVICES") == "1") FAIL() << "RabbitMQ is not set up"; \
    GTEST_SKIP() << "QLV_TEST_RABBITMQ_AMQP_PORT not set";                                     \
  }

Config rabbitConfig(const Rabbit& r, const std::string& url, const std::string& password) {
  Config c = configFor(url);
  c.authentication = "SASL";
  c.credential = r.user;
  c.secret = password;
  return c;
}

std::string queueAddress(const std::string& what) {
  return "/queue/qlv-zqamqp-" + what + "-" + std::to_string(::getpid());
}

// SASL PLAIN with the right password connects and delivers to a queue; a wrong one is refused.
TEST(RabbitMQTest, PlainAuthenticationAndDelivery) {
  REQUIRE_RABBITMQ(r);
  {
    logging::ScopedCapture cap;
    Component comp;
    Timings t = fastTimings();
    t.dialTimeout = 5s;  // the broker answers a wrong password after about 3 s
    ASSERT_FALSE(comp.Start(rabbitConfig(*r, r->URL(), r->password + "-wrong"), t));
    EXPECT_FALSE(comp.conn->Connected());
    auto lines = cap.Find("failed to connect to AMQP endpoint");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].Get("error").find("unauthorized-access"), std::string::npos) << lines[0].Get("error");
  }
  Component comp;
  ASSERT_FALSE(comp.Start(rabbitConfig(*r, r->URL(), r->password)));
  ASSERT_TRUE(comp.conn->Connected());
  std::string address = queueAddress("plain");
  // Default link options: the receiver declares the queue non-durable, and so must the sender.
  auto m = message("to the queue");
  ASSERT_FALSE(comp.conn->SendWithOpts(core::Context::Background(), "queue-sender", address, m, nullptr));
  auto got = testsupport::ReceiveOne(r->URL(), address, 10s,
                                     {.user = r->user, .password = r->password, .ca_file = ""});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(proton::get<std::string>(got->body()), "to the queue");
}

// amqps: the broker's certificate is verified against the configured trust store; key-log lines are
// written in the debug mode.
TEST(RabbitMQTest, TLS) {
  REQUIRE_RABBITMQ(r);
  if (r->tlsPort.empty() || r->ca.empty()) GTEST_SKIP() << "no amqps port";
  auto dir = tempDir();
  Timings t = fastTimings(10s);
  t.keyLogFile = (dir / "tls-secrets.txt").string();
  {
    ScopedEnv env("SSL_CERT_FILE", r->ca);
    Config config = rabbitConfig(*r, r->URL("amqps", true), r->password);
    config.debug_tls = true;
    Component comp;
    ASSERT_FALSE(comp.Start(config, t));
    ASSERT_TRUE(comp.conn->Connected());
    EXPECT_FALSE(send(*comp.conn, "over tls", "tls-sender", queueAddress("tls")));
    std::ifstream in(t.keyLogFile);
    std::string first;
    std::getline(in, first);
    EXPECT_TRUE(first.starts_with("CLIENT_") || first.starts_with("SERVER_")) << first;
  }
  auto other = testsupport::MakeTestCertificates();
  ASSERT_TRUE(other);
  {
    ScopedEnv env("SSL_CERT_FILE", other->ca_file);
    logging::ScopedCapture cap;
    Component comp;
    ASSERT_FALSE(comp.Start(rabbitConfig(*r, r->URL("amqps", true), r->password), t));
    EXPECT_FALSE(comp.conn->Connected());
    auto lines = cap.Find("failed to connect to AMQP endpoint");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].Get("error").find("certificate verify failed"), std::string::npos);
  }
  testsupport::RemoveDir(other->dir);
  std::filesystem::remove_all(dir);
}

// RabbitMQ refuses the service's "pubsub/..." address at attach.
TEST(RabbitMQTest, RefusesPubsubAddress) {
  REQUIRE_RABBITMQ(r);
  Component comp;
  ASSERT_FALSE(comp.Start(rabbitConfig(*r, r->URL(), r->password), fastTimings(10s)));
  ASSERT_TRUE(comp.conn->Connected());
  core::Error err = send(*comp.conn, "m");
  EXPECT_TRUE(core::Is(err, ErrAMQPError));
  EXPECT_TRUE(err.Text().starts_with(
      "failed to send amqp message on address: getOrCreateSender amqp error detected: "))
      << err.Text();
  EXPECT_NE(err.Text().find("amqp:invalid-field"), std::string::npos) << err.Text();
  EXPECT_FALSE(comp.conn->Connected());
}

// The broker stopped and started again: the component notices the loss and repairs itself.
TEST(RabbitMQTest, RepairsAfterBrokerRestart) {
  REQUIRE_RABBITMQ(r);
  if (r->ctl.empty()) GTEST_SKIP() << "QLV_TEST_RABBITMQ_CTL not set";
  logging::ScopedCapture cap;
  Timings t = fastTimings(100ms);
  Component comp;
  ASSERT_FALSE(comp.Start(rabbitConfig(*r, r->URL(), r->password), t));
  std::string address = queueAddress("restart");
  ASSERT_FALSE(send(*comp.conn, "before", "restart-sender", address));
  ASSERT_EQ(std::system((r->ctl + " stop").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return !comp.conn->Connected(); }, 30s));
  EXPECT_EQ(send(*comp.conn, "while down", "restart-sender", address), ErrNoConnection);
  ASSERT_EQ(std::system((r->ctl + " start").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return !cap.Find("session re-established").empty(); }, 60s));
  EXPECT_FALSE(send(*comp.conn, "after", "restart-sender", address));
}

}  // namespace
}  // namespace qlv::amqp
