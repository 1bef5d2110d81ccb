#include "http/server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/service_config.h"
#include "health/health.h"
#include "logging/logging.h"

namespace qlv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // upper bound for events that should happen promptly

// A one-shot signal between a handler and the test.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A blocking HTTP/1.1 client on one connection; every read gives up after kWait.
class Client {
 public:
  explicit Client(int port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWait).count(), .tv_usec = 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }
  bhttp::response<bhttp::string_body> Read() {
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buf_, res);
    return res;
  }
  bhttp::response<bhttp::string_body> Get(const std::string& target) {
    Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n");
    return Read();
  }
  // True when the server closed the connection (end of stream or reset) before kWait.
  bool WaitClosed() {
    char c;
    beast::error_code ec;
    for (;;) {
      socket_.read_some(asio::buffer(&c, 1), ec);
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }
  void Close() {
    beast::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Starts h on port 0 and gives the bound port.
  int start(http::Handler h, ServerOptions options = {}) {
    auto bound = std::make_shared<std::promise<int>>();
    options.on_listening = [bound](int port) { bound->set_value(port); };
    shutdown_ = StartServer(wg_, "", 0, std::move(h), std::move(options));
    auto f = bound->get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }
  void TearDown() override {
    if (shutdown_) shutdown_();
    EXPECT_TRUE(wg_.WaitFor(kWait));
  }

  logging::ScopedCapture capture_;
  core::WaitGroup wg_;
  ShutdownFunc shutdown_;
};

// The health router over real connections, all requests on one kept-alive connection.
TEST_F(ServerTest, HealthEndpointsOverKeepAlive) {
  auto router = health::NewRouter("qlv_kwx");
  ASSERT_TRUE(router.has_value());
  auto service = (*router)->NewReadinessCondition("service");
  Client c(start((*router)->AsHandler()));

  auto ready = c.Get("/readyz");
  EXPECT_EQ(ready.result_int(), 500);
  EXPECT_EQ(ready.body(), "");
  EXPECT_EQ(c.Get("/livez").result_int(), 200);
  auto info = c.Get("/infoz");
  EXPECT_EQ(info.result_int(), 200);
  EXPECT_EQ(info[bhttp::field::content_type], "application/json");
  EXPECT_EQ(info.body(), R"({"service_name":"qlv_kwx","readiness_conditions":{"service":false}})");

  service->SetConditionState(true);
  EXPECT_EQ(c.Get("/readyz").result_int(), 200);
  EXPECT_EQ(c.Get("/nothing").result_int(), 404);
  c.Send("DELETE /livez HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 405);
}

// Requests sent back to back before any answer are answered in order on the same connection.
TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  Client c(start([](http::Request& req, http::Response& res) { res.body = req.target + "|" + req.body; }));
  c.Send(
      "POST /a?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/a?x=1|abc");
  EXPECT_EQ(c.Read().body(), "/b|");
  EXPECT_EQ(c.Read().body(), "/c|de");
  // HTTP/1.0 without keep-alive: answered, then closed.
  c.Send("GET /d HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/d|");
  EXPECT_TRUE(c.WaitClosed());
}

// A request is taken from what is buffered when it arrived whole and read further when it did not: cut
// anywhere (inside the header, at its end, inside the body, inside a pipelined request after it), the
// two requests get the same answers, on the direct path (the I/O thread) and on the pool.
TEST_F(ServerTest, RequestsCutAnywhereAnsweredAlike) {
  ServerOptions options;
  options.deferring_paths = {"/direct"};
  Client c(start([](http::Request& req, http::Response& res) { res.body = req.target + "|" + req.body; },
                 options));
  for (const std::string path : {"/direct", "/pool"}) {
    const std::string first = "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
    const std::string second = "GET " + path + "?n=2 HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string both = first + second;
    const std::size_t headerEnd = first.find("\r\n\r\n") + 4;
    for (const std::size_t cut : {std::size_t{1}, std::size_t{12}, headerEnd - 1, headerEnd, headerEnd + 2,
                                  first.size(), first.size() + 3, both.size() - 1}) {
      c.Send(both.substr(0, cut));
      std::this_thread::sleep_for(20ms);  // the first part arrives (and is read) on its own
      c.Send(both.substr(cut));
      EXPECT_EQ(c.Read().body(), path + "|hello") << path << " cut at " << cut;
      EXPECT_EQ(c.Read().body(), path + "?n=2|") << path << " cut at " << cut;
    }
  }
}

// An answer larger than the socket takes at once is written in part at once and the rest as the client
// reads; it arrives whole, and the connection goes on.
TEST_F(ServerTest, LargeAnswerToSlowReaderArrivesWhole) {
  std::string big(8 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ServerOptions options;
  options.deferring_paths = {"/big"};
  Client c(
      start([&](http::Request& req, http::Response& res) { res.body = req.path == "/big" ? big : "small"; },
            options));
  c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the server meets a full socket before the client reads
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.body() == big) << res.body().size();
  EXPECT_EQ(c.Get("/small").body(), "small");
}

// A handler that blocks does not hold up a request on another connection.
TEST_F(ServerTest, SlowHandlerDoesNotDelayOtherConnections) {
  Gate entered, release;
  auto router = health::NewRouter("qlv_kwx");
  ASSERT_TRUE(router.has_value());
  auto group = health::NewRouteGroup();
  group->WithHandlerFunc("/slow", "GET", "slow", [&](http::Request&, http::Response& res) {
    entered.Open();
    release.WaitFor(kWait);
    res.status = 204;
  });
  ASSERT_FALSE((*router)->RegisterGroup(group));
  const int port = start((*router)->AsHandler());

  Client slow(port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(entered.WaitFor(kWait));
  Client other(port);
  EXPECT_EQ(other.Get("/livez").result_int(), 200);  // while /slow is still blocked
  release.Open();
  EXPECT_EQ(slow.Read().result_int(), 204);
}

// A client that sends half a header is cut off after the header time limit; a full header arriving
// within the limit is served, and an idle kept-alive connection is not subject to the limit.
TEST_F(ServerTest, SlowHeaderIsCutOff) {
  ServerOptions options;
  options.read_header_timeout = 300ms;
  const int port = start([](http::Request&, http::Response&) {}, options);
  Client idle(port);
  EXPECT_EQ(idle.Get("/a").result_int(), 200);
  Client c(port);
  c.Send("GET /x HTTP/1.1\r\nHost: t\r\n");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kWait);

  // c was accepted after idle's answer, so idle has now been idle longer than the limit.
  EXPECT_EQ(idle.Get("/b").result_int(), 200);

  Client fresh(port);  // the limit also runs from the accept for the first request
  EXPECT_TRUE(fresh.WaitClosed());
}

// Shutdown stops serving at once but lets the request in progress finish before it returns; the log
// shows a regular stop.
TEST_F(ServerTest, ShutdownLetsRequestInProgressFinish) {
  Gate entered, release;
  const int port = start([&](http::Request& req, http::Response& res) {
    if (req.path != "/busy") return;
    entered.Open();
    release.WaitFor(kWait);
    res.body = "done";
  });
  Client idle(port);
  EXPECT_EQ(idle.Get("/first").result_int(), 200);  // now an idle kept-alive connection
  Client busy(port);
  busy.Send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(entered.WaitFor(kWait));

  auto done = std::async(std::launch::async, [&] { shutdown_(); });
  EXPECT_TRUE(idle.WaitClosed());   // idle connections are closed right away
  EXPECT_TRUE(wg_.WaitFor(kWait));  // the serving task ends while the request still runs
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  release.Open();
  auto res = busy.Read();
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
  shutdown_ = nullptr;

  auto stopped = capture_.Find("http server stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, logging::Level::kInfo);
  EXPECT_EQ(stopped[0].Get("error"), "http: Server closed");
  EXPECT_TRUE(capture_.Has(logging::Level::kInfo, "http server shutdown complete"));
  EXPECT_TRUE(capture_.Find("http server stopped unexpectedly").empty());
  EXPECT_TRUE(capture_.Find("http server shutdown error: context deadline exceeded").empty());
  EXPECT_TRUE(capture_.Has(logging::Level::kInfo, "HTTP interface starting on :0"));
}

// At the shutdown deadline the server gives up on the request: its context is cancelled, the function
// returns and reports the deadline.
TEST_F(ServerTest, ShutdownGivesUpAtDeadline) {
  ServerOptions options;
  options.shutdown_timeout = 200ms;
  Gate entered, cancelled;
  const int port = start(
      [&](http::Request& req, http::Response&) {
        entered.Open();
        if (req.ctx->WaitFor(kWait)) cancelled.Open();
      },
      options);
  Client busy(port);
  busy.Send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(entered.WaitFor(kWait));
  shutdown_();
  shutdown_ = nullptr;
  EXPECT_TRUE(cancelled.WaitFor(kWait));
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(capture_.Has(logging::Level::kInfo, "http server shutdown error: context deadline exceeded"));
  EXPECT_TRUE(capture_.Has(logging::Level::kInfo, "http server shutdown complete"));
}

// A request abandoned by a shutdown that gave up may finish after everything else let go of the
// server: its worker then ends the server's life, which must not leave it touching freed memory
// (caught by the sanitizer builds) or hang. Objects the handler uses are owned by the handler.
TEST_F(ServerTest, AbandonedRequestFinishingLastEndsServer) {
  ServerOptions options;
  options.shutdown_timeout = 50ms;
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  auto alive = std::make_shared<Gate>();  // owned by the handler alone: expires with the server
  std::weak_ptr<Gate> server = alive;
  const int port = start(
      [entered, release, alive = std::move(alive)](http::Request&, http::Response& res) {
        entered->Open();
        release->WaitFor(kWait);  // ignores the cancellation, like a handler stuck in a call
        res.body = "late";
      },
      options);
  Client busy(port);
  busy.Send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(entered->WaitFor(kWait));
  shutdown_();
  shutdown_ = nullptr;
  EXPECT_TRUE(wg_.WaitFor(kWait));
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_FALSE(server.expired());  // the worker still holds it
  release->Open();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!server.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(server.expired());
  EXPECT_TRUE(capture_.Has(logging::Level::kInfo, "http server shutdown error: context deadline exceeded"));
}

// A body over the limit is answered 413 without being read (the announced gigabyte is never sent);
// the connection is closed and a warning logged. Bodies within the limit reach the handler.
TEST_F(ServerTest, BodyOverLimitAnswered413) {
  config::ServerConfig cfg{.port = 0, .max_body_bytes = 1024};
  ServerOptions options = OptionsFromConfig(cfg);
  ASSERT_EQ(options.max_body_bytes, 1024u);
  const int port = start(
      [](http::Request& req, http::Response& res) { res.body = std::to_string(req.body.size()); }, options);

  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"content length", "PUT /m HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n"},
      {"expect continue",
       "PUT /m HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2048\r\n\r\n"},
      {"chunked", "PUT /m HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                      std::string(1024, 'a') + "\r\n400\r\n" + std::string(1024, 'b') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.Send(c.request);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.WaitClosed());
  }
  auto warned = capture_.Find("request body too large, answered 413");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarning);
  EXPECT_EQ(warned[0].Get("limit"), "1024");

  Client ok(port);
  ok.Send("PUT /m HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x'));
  EXPECT_EQ(ok.Read().body(), "1024");
}

// The request's context is cancelled when the client goes away while the handler runs.
TEST_F(ServerTest, ClientGoneCancelsRequestContext) {
  Gate entered, cancelled;
  const int port = start([&](http::Request& req, http::Response&) {
    entered.Open();
    if (req.ctx->WaitFor(kWait) && core::Is(req.ctx->Err(), core::ErrCanceled)) cancelled.Open();
  });
  Client c(port);
  c.Send("POST /m HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(entered.WaitFor(kWait));
  c.Close();
  EXPECT_TRUE(cancelled.WaitFor(kWait));
}

// A field too large for the server (a name or value over 65,533 bytes, in the header or in a chunked
// body's trailer) is answered 431 and the server serves on; a large field within the limit is served.
TEST_F(ServerTest, OversizedFieldsAnswered431AndServerServesOn) {
  const std::string big(70000, 'a');
  const std::string fits(60000, 'a');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"field value", "GET /livez HTTP/1.1\r\nHost: t\r\nX-A: " + big + "\r\n\r\n", 431},
      {"field name", "GET /livez HTTP/1.1\r\nHost: t\r\nX" + big + ": v\r\n\r\n", 431},
      {"trailer field",
       "POST /livez HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       431},
      {"value within the limit", "GET /livez HTTP/1.1\r\nHost: t\r\nX-A: " + fits + "\r\n\r\n", 200},
  };
  const int port = start([](Request&, Response& res) { res.status = 200; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client bad(port);
    bad.Send(c.request);
    EXPECT_EQ(bad.Read().result_int(), c.status);
    Client next(port);
    EXPECT_EQ(next.Get("/livez").result_int(), 200);
  }
}

// Handlers run on at most handler_threads workers; further requests wait for a free one. Paths served
// directly are answered while every worker is blocked.
TEST_F(ServerTest, HandlerPoolIsBoundedAndDirectPathsAnswerAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  Gate release;
  ServerOptions options;
  options.handler_threads = 2;
  options.direct_paths = {"/livez"};
  const int port = start(
      [&](Request& req, Response& res) {
        if (req.path == "/block") {
          {
            std::lock_guard lock(mu);
            most = std::max(most, ++running);
            cv.notify_all();
          }
          release.WaitFor(kWait);
          std::lock_guard lock(mu);
          --running;
        }
        res.status = 200;
      },
      options);
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < 6; ++i) {
    blocked.push_back(std::make_unique<Client>(port));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return running == 2; }));
  }
  Client probe(port);
  EXPECT_EQ(probe.Get("/livez").result_int(), 200);
  release.Open();
  for (auto& c : blocked) EXPECT_EQ(c->Read().result_int(), 200);
  EXPECT_EQ(most, 2);
}

// A handler may answer after it has returned through the Reply of Request::Defer: the answer is written
// once, whichever of the Reply and the handler's return comes first; a Reply dropped uncalled and a
// handler that throws after deferring answer 500; middleware sees the deferred answer through on_reply.
TEST_F(ServerTest, DeferredAnswers) {
  std::mutex mu;
  std::condition_variable cv;
  Reply kept;                 // guarded by mu
  std::vector<int> recorded;  // guarded by mu
  const int port = start([&](Request& req, Response& res) {
    res.status = 299;  // never sent for a deferred request
    Reply reply = req.Defer();
    if (!reply) return;
    req.on_reply.push_back([&](const Response& r) {
      std::lock_guard lock(mu);
      recorded.push_back(r.status);
    });
    if (req.path == "/later") {
      std::lock_guard lock(mu);
      kept = std::move(reply);
      cv.notify_all();
    } else if (req.path == "/before-return") {
      std::thread([&] { reply(Response{203, {}, "early"}); }).join();
      reply(Response{204, {}, ""});  // a second call changes nothing
    } else if (req.path == "/throws") {
      {
        std::lock_guard lock(mu);
        kept = std::move(reply);
        cv.notify_all();
      }
      throw std::runtime_error("after deferring");
    }
    // "/dropped": the Reply goes out of scope uncalled
  });
  Client c(port);
  auto answerKept = [&](int status) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return static_cast<bool>(kept); }));
    Reply r = std::exchange(kept, nullptr);
    lock.unlock();
    std::thread([r, status] { r(Response{status, {}, "later"}); }).join();
  };

  c.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n");
  answerKept(202);
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 202);
  EXPECT_EQ(res.body(), "later");
  res = c.Get("/before-return");  // the same connection goes on
  EXPECT_EQ(res.result_int(), 203);
  EXPECT_EQ(res.body(), "early");
  EXPECT_EQ(c.Get("/dropped").result_int(), 500);

  Client d(port);
  d.Send("GET /throws HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(d.Read().result_int(), 500);
  answerKept(202);  // too late: ignored
  EXPECT_TRUE(d.WaitClosed());
  std::lock_guard lock(mu);
  EXPECT_EQ(recorded, (std::vector<int>{202, 203, 500, 500}));
}

// A deferring path runs on the I/O thread while its body is small, on a worker when it is larger; a
// handler called without server support for deferring gets no Reply and answers as usual.
TEST_F(ServerTest, DeferringPathsRunOnTheIOThreadForSmallBodies) {
  ServerOptions options;
  options.deferring_paths = {"/intake"};
  options.deferring_body_bytes = 16;
  const int port = start(
      [](Request&, Response& res) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        res.body = name;
      },
      options);
  Client c(port);
  struct Case {
    const char* path;
    std::string body;
    const char* thread;
  } cases[] = {
      {"/intake", std::string(16, 'x'), "http-io"},
      {"/intake", std::string(17, 'x'), "http-worker"},
      {"/other", "", "http-worker"},
  };
  for (const auto& k : cases) {
    c.Send(std::string("PUT ") + k.path +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(k.body.size()) + "\r\n\r\n" + k.body);
    EXPECT_EQ(c.Read().body(), k.thread) << k.path << " " << k.body.size();
  }
  Request plain;
  EXPECT_FALSE(plain.Defer());
  EXPECT_FALSE(plain.Deferred());
}

// A server given an I/O context runs its connections on that context's thread, beside other work
// there, and starts no I/O thread of its own. A request given up on at the shutdown deadline may be
// answered afterwards and the server let go of before the context's owner stops the context: nothing
// touches freed memory or leaks (caught by the sanitizer builds), and the context serves on.
TEST_F(ServerTest, RunsOnAGivenIOContext) {
  asio::io_context shared(1);
  auto guard = asio::make_work_guard(shared);
  std::thread runner([&] {
    pthread_setname_np(pthread_self(), "shared-io");
    shared.run();
  });
  std::mutex mu;
  std::condition_variable cv;
  Reply kept;  // guarded by mu
  ServerOptions options;
  options.io_context = &shared;
  options.deferring_paths = {"/intake"};
  options.shutdown_timeout = 50ms;
  const int port = start(
      [&](Request& req, Response&) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        Reply reply = req.Defer();
        if (req.body == "keep") {
          std::lock_guard lock(mu);
          kept = std::move(reply);
          cv.notify_all();
          return;
        }
        // Answered from a later handler of the same context, like an outcome from the broker.
        asio::post(shared, [reply, body = std::string(name)] { reply(Response{200, {}, body}); });
      },
      options);

  Client c(port);
  c.Send("PUT /intake HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nnow");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "shared-io");
  EXPECT_EQ(c.Get("/other").body(), "http-worker");  // answered through the shared context

  Client abandoned(port);
  abandoned.Send("PUT /intake HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nkeep");
  Reply late;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return static_cast<bool>(kept); }));
    late = std::exchange(kept, nullptr);
  }
  c.Close();
  shutdown_();
  shutdown_ = nullptr;
  EXPECT_TRUE(wg_.WaitFor(kWait));
  EXPECT_TRUE(abandoned.WaitClosed());
  EXPECT_TRUE(capture_.Has(logging::Level::kInfo, "http server shutdown error: context deadline exceeded"));

  late(Response{200, {}, "too late"});  // the connection is gone: dropped
  late = nullptr;
  std::promise<void> servesOn;
  asio::post(shared, [&] { servesOn.set_value(); });
  EXPECT_EQ(servesOn.get_future().wait_for(kWait), std::future_status::ready);
  guard.reset();
  shared.stop();
  runner.join();
}

// Bodies held at once are bounded: a request whose announced length, or whose next chunk, would pass
// the budget is answered 503 with Retry-After: 1 without its body being read; once the held body is
// released, the same request is taken.
TEST_F(ServerTest, BodiesOverBudgetAnswered503) {
  Gate release;
  ServerOptions options;
  options.max_body_bytes = 1 << 20;
  options.max_inflight_body_bytes = 1 << 20;
  std::promise<void> holding;
  const int port = start(
      [&](Request& req, Response& res) {
        if (req.path == "/hold") {
          holding.set_value();
          release.WaitFor(kWait);
        }
        res.status = 200;
      },
      options);
  const std::string body(600 * 1024, 'x');
  const std::string announce =
      "POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  Client holder(port);
  holder.Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  ASSERT_EQ(holding.get_future().wait_for(kWait), std::future_status::ready);

  Client byLength(port);
  byLength.Send(announce);  // the body is never sent
  auto refused = byLength.Read();
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused[bhttp::field::retry_after], "1");

  Client byChunk(port);
  byChunk.Send("POST /other HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n96000\r\n");
  EXPECT_EQ(byChunk.Read().result_int(), 503);

  release.Open();
  EXPECT_EQ(holder.Read().result_int(), 200);
  Client later(port);
  later.Send(announce + body);
  EXPECT_EQ(later.Read().result_int(), 200);
}

// Protocol details every client may rely on: HTTP/1.1 needs Host (400); only the chunked transfer coding
// is understood (501 for others); an absolute-form target is served like its path; a 204 carries no
// Content-Length; every answer carries Date.
TEST_F(ServerTest, ProtocolDetails) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"1.1 without Host", "GET /livez HTTP/1.1\r\n\r\n", 400},
      {"1.0 without Host", "GET /livez HTTP/1.0\r\n\r\n", 200},
      {"gzip transfer coding", "POST /livez HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"two transfer codings",
       "POST /livez HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked", "POST /livez HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 200},
      {"absolute form", "GET http://t:1/livez?x=1 HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"absolute form without path", "GET http://t:1 HTTP/1.1\r\nHost: t\r\n\r\n", 404},
      {"no content", "GET /empty HTTP/1.1\r\nHost: t\r\n\r\n", 204},
  };
  const int port = start([](Request& req, Response& res) {
    if (req.path == "/livez") {
      res.status = 200;
      res.body = "ok";
    } else if (req.path == "/empty") {
      res.status = 204;
    } else {
      res.status = 404;
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.Send(c.request);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res[bhttp::field::date].empty());
    if (c.status == 204) {
      EXPECT_EQ(res.find(bhttp::field::content_length), res.end());
    }
  }
}

// Garbage is answered 400 and the connection closed.
TEST_F(ServerTest, MalformedRequestAnswered400) {
  Client c(start([](http::Request&, http::Response&) {}));
  c.Send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 400);
  EXPECT_TRUE(c.WaitClosed());
}

// A port in use: the failure is logged, the server stays stopped, and its shutdown only completes.
TEST_F(ServerTest, PortInUseIsLoggedAndServiceGoesOn) {
  const int port = start([](http::Request&, http::Response&) {});
  auto second = StartServer(wg_, "", port, [](http::Request&, http::Response&) {});
  // The second serving task ends by itself; wait for its lines.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (capture_.Find("http server stopped").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  auto unexpected = capture_.Find("http server stopped unexpectedly");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0].level, logging::Level::kError);
  EXPECT_NE(unexpected[0].Get("error").find("already in use"), std::string::npos)
      << unexpected[0].Get("error");
  second();
  EXPECT_TRUE(capture_.Find("http server shutdown error: context deadline exceeded").empty());
  EXPECT_EQ(capture_.Find("http server shutdown complete").size(), 1u);
  Client c(port);  // the first server still serves
  EXPECT_EQ(c.Get("/").result_int(), 200);
}

}  // namespace
}  // namespace qlv::http
