// Sequential sends of a measurement-sized message (a list holding one map with 150 typed values) to a
// loopback AMQP peer, each waiting for its accepted outcome: the managed connection against a bare Proton
// container sender doing the same hand-over from the calling thread. Round trip = time per iteration.
// cpu_us_per_send is the whole process's CPU time per send (getrusage), so the floor's CPU cost is known too.
// QLV_BENCH_AMQP_URL names another broker (for one, Proton's example broker) instead of the test peer.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source_options.hpp>
#include <proton/target_options.hpp>
#include <proton/timestamp.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "amqp/connection.h"
#include "logging/logging.h"
#include "tests/support/amqp_peer.h"

namespace qlv::amqp {
namespace {

constexpr const char* kAddress = "pubsub/vora/toshore/4711/qlv/measurements.v1";

// The broker's URL: QLV_BENCH_AMQP_URL, or a test peer started into `peer`.
std::string brokerURL(std::unique_ptr<testsupport::AMQPPeer>& peer) {
  if (std::string url = testsupport::EnvOr("QLV_BENCH_AMQP_URL"); !url.empty()) return url;
  auto p = testsupport::AMQPPeer::Start();
  if (!p) return "";
  peer = std::move(*p);
  return peer->Url();
}

// CPU time (user + system) of the whole process so far, every thread included.
double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The process's CPU time per iteration (the sending side, both client threads; the test peer, when it
// runs in this process, is counted too), in microseconds.
void setCPUPerSend(benchmark::State& state, double cpuBefore) {
  if (state.iterations() == 0) return;
  state.counters["cpu_us_per_send"] =
      (processCPUSeconds() - cpuBefore) * 1e6 / static_cast<double>(state.iterations());
}

proton::message measurementMessage() {
  std::vector<proton::value> values;
  for (int i = 0; i < 150; ++i) {
    switch (i % 4) {
      case 0:
        values.emplace_back(i % 8 == 0);
        break;
      case 1:
        values.emplace_back(static_cast<int16_t>(-i));
        break;
      case 2:
        values.emplace_back(static_cast<uint16_t>(i));
        break;
      default:
        values.emplace_back(static_cast<uint32_t>(i * 1000));
        break;
    }
  }
  std::map<std::string, proton::value> enumeration{{"identifier", std::string("qlv_kwx_hvac")},
                                                   {"created", proton::timestamp(1700000000000)},
                                                   {"measurements", proton::value(values)}};
  proton::message m;
  m.to(kAddress);
  m.subject(kAddress);
  m.creation_time(proton::timestamp(1700000000000));
  m.properties().put("x-generated-by", std::string("qlv_kwx"));
  m.properties().put("sequence", int64_t{1});
  m.properties().put("designation", uint16_t{4711});
  m.body(std::vector<proton::value>{proton::value(enumeration)});
  return m;
}

void BM_ManagedConnectionSend(benchmark::State& state) {
  logging::ScopedCapture quiet(logging::Level::kPanic);
  std::unique_ptr<testsupport::AMQPPeer> peer;
  std::string url = brokerURL(peer);
  if (url.empty()) {
    state.SkipWithError("peer did not start");
    return;
  }
  auto ctx = core::Context::WithCancel(core::Context::Background());
  core::WaitGroup wg;
  Config config;
  config.url = url;
  auto conn = NewAMQPConnection(ctx, wg, config);
  if (!conn || !(*conn)->Connected()) {
    state.SkipWithError("not connected");
    return;
  }
  SenderOptions opts{.name = "qdx-qlv-kwx",
                     .sourceCapabilities = {},
                     .sourceDurability = Durability::kUnsettledState,
                     .targetDurability = Durability::kUnsettledState};
  const proton::message prototype = measurementMessage();
  const double cpuBefore = processCPUSeconds();
  for (auto _ : state) {
    proton::message m = prototype;
    if (core::Error err =
            (*conn)->SendWithOpts(core::Context::Background(), "qdx-qlv-kwx", kAddress, m, &opts)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  setCPUPerSend(state, cpuBefore);
  ctx->Cancel();
  wg.Wait();
  (*conn)->Close();
}
BENCHMARK(BM_ManagedConnectionSend)->UseRealTime()->MinTime(3);

// A plain Proton container client: the caller hands each message to the container thread with the
// sender's work queue and waits for the accepted outcome.
class BareSender : public proton::messaging_handler {
 public:
  explicit BareSender(std::string url) : url_(std::move(url)) {}

  void on_container_start(proton::container& c) override {
    proton::sender_options so;
    so.name("qdx-qlv-kwx")
        .source(proton::source_options()
                    .durability_mode(proton::terminus::UNSETTLED_STATE)
                    .capabilities({"topic"}))
        .target(proton::target_options().durability_mode(proton::terminus::UNSETTLED_STATE));
    c.open_sender(url_ + "/" + kAddress, so);
  }
  void on_sendable(proton::sender& s) override {
    if (!readySet_) {
      readySet_ = true;
      sender_ = s;
      ready_.set_value();
    }
  }
  void on_tracker_accept(proton::tracker&) override {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_one();
  }
  void on_error(const proton::error_condition&) override {}

  void WaitReady() { ready_.get_future().wait(); }
  void Send(const proton::message& m) {
    {
      std::lock_guard lock(mu_);
      done_ = false;
    }
    sender_.work_queue().add([this, m] { sender_.send(m); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  void Close() {
    sender_.work_queue().add([this] { sender_.connection().close(); });
  }

 private:
  std::string url_;
  proton::sender sender_;
  bool readySet_ = false;
  std::promise<void> ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

void BM_BareProtonSend(benchmark::State& state) {
  std::unique_ptr<testsupport::AMQPPeer> peer;
  std::string url = brokerURL(peer);
  if (url.empty()) {
    state.SkipWithError("peer did not start");
    return;
  }
  BareSender handler(url);
  proton::container container(handler);
  std::thread runner([&] { container.run(); });
  handler.WaitReady();
  const proton::message prototype = measurementMessage();
  const double cpuBefore = processCPUSeconds();
  for (auto _ : state) handler.Send(prototype);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  setCPUPerSend(state, cpuBefore);
  handler.Close();
  container.stop();
  runner.join();
}
BENCHMARK(BM_BareProtonSend)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace qlv::amqp
