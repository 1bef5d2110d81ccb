// End to end: the real binary with a real AMQP 1.0 peer on a real socket. A source PUTs measurements;
// the peer receives typed messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <proton/message.hpp>
#include <proton/types.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"
#include "tests/support/amqp_peer.h"

namespace qlv::tests {
namespace {

using namespace std::chrono_literals;
using testsupport::AMQPPeer;
using testsupport::Outcome;

// kPath is the intake endpoint the PUTs target; kAddress is the AMQP target that the attach and
// every message must carry, with the 4711 given as VORA_RSU_NR.
constexpr char kPath[] = "/v1.0/TrainSystemsMonitoringDataMeasurements";
constexpr char kAddress[] = "pubsub/vora/toshore/4711/qlv/measurements.v1";

// HVAC11 is 6 bytes: five mode bits in byte 0, the INT16 temperature in bytes 2–3 and the UINT16
// hours in bytes 4–5; Energy is a single UINT32.
constexpr char kDatasets[] = R"(datasets:
  HVAC11:
    size_in_bytes: 6
    items:
      - {name: m116A8_Operation_mode_Auto,  type: BIT,    byte_offset: 0, bit_offset: 0}
      - {name: m116A8_Operation_mode_Park,  type: BIT,    byte_offset: 0, bit_offset: 1}
      - {name: m116A8_Operation_mode_Clean, type: BIT,    byte_offset: 0, bit_offset: 2}
      - {name: m116A8_Operation_mode_Depot, type: BIT,    byte_offset: 0, bit_offset: 3}
      - {name: m116A8_Operation_mode_Off,   type: BIT,    byte_offset: 0, bit_offset: 4}
      - {name: temperature, type: INT16,  byte_offset: 2, bit_offset: 0}
      - {name: hours,       type: UINT16, byte_offset: 4, bit_offset: 0}
  Energy:
    size_in_bytes: 4
    items:
      - {name: energy, type: UINT32, byte_offset: 0, bit_offset: 0}
)";

// Fields are sent in this order. mode packs two of the bits into one value, Comstatus_HVAC11 has
// no dataset item and is expected true from the ComStatus entry, and not_measured has no item at
// all, so it is sent as null.
constexpr char kHvacEnumeration[] = R"(version: "1.0.0"
header: {identifier: kwx.hvac, rollingstock: KWX, version: "1"}
fields:
  - {name: temperature, type: short}
  - {name: hours, type: ushort}
  - name: mode
    type: booleans
    fields:
      - {name: m116A8_Operation_mode_Auto, type: boolean}
      - {name: m116A8_Operation_mode_Park, type: boolean}
  - {name: Comstatus_HVAC11, type: boolean}
  - {name: not_measured, type: uint}
)";

constexpr char kEnergyEnumeration[] = R"(version: "1.0.0"
header: {identifier: kwx.energy, rollingstock: KWX, version: "1"}
fields:
  - {name: energy, type: uint}
)";

// HVAC11: Auto set, temperature -5, hours 1000; Energy 70000; ComStatus HVAC11 up.
std::string validMessage() {
  // GPS has no dataset in kDatasets; the request is still expected to answer 204 and yield one
  // message per enumeration.
  return R"({"header": {"messageType": "TrainSystemsMonitoringDataMeasurements"},
  "trainSystemsMonitoringDataMeasurements": [
   {"measurementDateTime": "2025-05-09T08:52:57Z", "data": "AQD7/+gD", "measurementSetType": "HVAC11"},
   {"measurementDateTime": "2025-05-09T08:52:57Z", "data": "cBEBAA==", "measurementSetType": "Energy"},
   {"measurementDateTime": "2025-05-09T08:52:57Z", "data": "AgcB", "measurementSetType": "ComStatus"},
   {"measurementDateTime": "2025-05-09T08:52:57Z", "data": "bm90IGJhc2U2NA==", "measurementSetType": "GPS"}]})";
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The service with its own configuration in a temporary directory.
class Service {
 public:
  // Two free ports: HTTP intake and Prometheus. amqpExtra is spliced in after
  // max_timeouts_until_reconnect inside the amqp map, so it must start with ", ". flush_interval
  // 200ms makes spool files appear quickly.
  explicit Service(const std::string& amqpUrl, const std::string& amqpExtra = "")
      : port_(FreePort()), metricsPort_(FreePort()) {
    std::filesystem::create_directories(
        spool());  // the agent's directory exists; the service never creates it
    dir_.Write("datasets.yml", kDatasets);
    dir_.Write("enumerations/hvac.yml", kHvacEnumeration);
    dir_.Write("enumerations/energy.yml", kEnergyEnumeration);
    const auto cfg = dir_.Write(
        "qlv_kwx.yml", fmt("server: {port: %d}\n"
                           "metrics: {chainmonitoring: true, prometheus: {enabled: true, port: %d}}\n"
                           "logging: {stdout_level: debug, stdout_formatter: json}\n"
                           "chainmonitoring: {service: qlv_kwx, spool_directory: %s, flush_interval: 200ms}\n"
                           "amqp: {url: \"%s\", send_timeout: 2s, max_timeouts_until_reconnect: 2%s}\n"
                           "enumerations:\n  base_directory: %s\n"
                           "  files: [{name: hvac.yml, qlv_type: measurements}, {name: energy.yml, qlv_type: "
                           "measurements}]\n"
                           "datasets: {filepath: %s}\n"
                           "hvacs: [\"11\"]\n",
                           port_, metricsPort_, spool().c_str(), amqpUrl.c_str(), amqpExtra.c_str(),
                           (dir_.path() / "enumerations").c_str(), (dir_.path() / "datasets.yml").c_str()));
    proc_ = std::make_unique<ChildProcess>(
        ServiceBinary(),
        ChildProcess::Options{.args = {"-config", cfg.string()},
                              .env = BaseEnv({{"VORA_RSU_TYPE", "KWX"}, {"VORA_RSU_NR", "4711"}})});
  }

  // Waits until /readyz answers 200.
  bool WaitReady() {
    // At most 300 tries, each bounded by a 1 s request timeout plus a 50 ms pause; a child that
    // has already exited ends the wait with false.
    for (int i = 0; i < 300; ++i) {
      if (HttpRequest(port_, "GET", "/readyz", "", 1s).status == 200) return true;
      if (proc_->Wait(0ms)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The 30 s timeout covers a PUT answered only after the AMQP outcome.
  int Put(const std::string& body) { return HttpRequest(port_, "PUT", kPath, body, 30s).status; }

  std::filesystem::path spool() const { return dir_.path() / "spool"; }
  int port() const { return port_; }
  int metricsPort() const { return metricsPort_; }
  ChildProcess& proc() { return *proc_; }

 private:
  // printf-style formatting; the arguments must match the %d and %s conversions in order.
  static std::string fmt(const char* f, auto... args) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
  }

  TempDir dir_;
  int port_;
  int metricsPort_;
  // Declared last so it is destroyed first: the child is killed before dir_ removes its
  // configuration and spool.
  std::unique_ptr<ChildProcess> proc_;
};

// Converts an AMQP list into its elements; a value that is not a list makes proton::get throw,
// failing the test.
std::vector<proton::value> list(const proton::value& v) {
  std::vector<proton::value> out;
  proton::get(v, out);
  return out;
}

std::map<std::string, proton::value> map(const proton::value& v) {
  std::map<std::string, proton::value> out;
  proton::get(v, out);
  return out;
}

// Read as int64 to match the LONG type the first test asserts for this property.
std::int64_t sequence(const testsupport::ReceivedMessage& m) {
  return proton::get<std::int64_t>(m.message.properties().get("sequence"));
}

class EndToEndTest : public ::testing::Test {
 protected:
  // Each test gets a fresh peer; a failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    auto peer = AMQPPeer::Start();
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    peer_ = std::move(*peer);
  }
  std::unique_ptr<AMQPPeer> peer_;
};

// The whole road: intake, decoding, typed message, sequence numbers, chain monitoring, metrics, shutdown.
TEST_F(EndToEndTest, MeasurementsArriveAsTypedMessages) {
  Service svc(peer_->Url());
  ASSERT_TRUE(svc.WaitReady()) << svc.proc().Stdout();

  ASSERT_EQ(svc.Put(validMessage()), 204) << svc.proc().Stdout();
  // Two messages, one per enumeration (kwx.hvac, kwx.energy); the ComStatus and GPS entries yield
  // no message of their own.
  ASSERT_TRUE(peer_->WaitForMessages(2, 10s));
  auto received = peer_->Messages();
  ASSERT_EQ(received.size(), 2u);

  const auto attaches = peer_->Attaches();
  // Both enumerations share one sender, so the peer sees a single attach.
  ASSERT_EQ(attaches.size(), 1u);  // one cached sender for both enumerations
  EXPECT_EQ(attaches[0].link_name, "qdx-qlv-kwx");
  EXPECT_EQ(attaches[0].target_address, kAddress);
  EXPECT_EQ(attaches[0].source_durability, proton::terminus::UNSETTLED_STATE);
  EXPECT_EQ(attaches[0].target_durability, proton::terminus::UNSETTLED_STATE);
  ASSERT_EQ(attaches[0].source_capabilities.size(), 1u);
  EXPECT_EQ(attaches[0].source_capabilities[0], "topic");

  const proton::message& m = received[0].message;
  EXPECT_EQ(m.to(), kAddress);
  EXPECT_EQ(m.subject(), kAddress);
  // The TTL is 72 hours: 72 × 3600 × 1000 = 259,200,000 ms.
  EXPECT_EQ(m.ttl().milliseconds(), 72LL * 3600 * 1000);
  EXPECT_EQ(m.priority(), 4);
  EXPECT_GT(m.creation_time().milliseconds(), 0);
  const auto props = m.properties();
  EXPECT_EQ(props.get("x-generated-by").type(), proton::STRING);
  EXPECT_EQ(proton::get<std::string>(props.get("x-generated-by")), "qlv_kwx");
  EXPECT_EQ(props.get("sequence").type(), proton::LONG);
  EXPECT_EQ(sequence(received[0]), 1);
  EXPECT_EQ(props.get("designation").type(), proton::USHORT);
  EXPECT_EQ(proton::get<std::uint16_t>(props.get("designation")), 4711);

  const auto body = list(m.body());
  ASSERT_EQ(body.size(), 1u);
  auto enumeration = map(body[0]);
  EXPECT_EQ(proton::get<std::string>(enumeration.at("enumeration")), "kwx.hvac");
  EXPECT_EQ(proton::get<std::string>(enumeration.at("created")).size(), 24u);
  const auto values = list(enumeration.at("measurements"));
  // Five values in kHvacEnumeration order: temperature, hours, mode, Comstatus_HVAC11,
  // not_measured.
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0].type(), proton::SHORT);
  EXPECT_EQ(proton::get<std::int16_t>(values[0]), -5);
  EXPECT_EQ(values[1].type(), proton::USHORT);
  EXPECT_EQ(proton::get<std::uint16_t>(values[1]), 1000);
  EXPECT_EQ(values[2].type(), proton::UBYTE);
  // Bits are packed from the top: the first field (Auto) is 0x80, the second (Park) 0x40; Auto set
  // and Park clear gives 0x80.
  EXPECT_EQ(proton::get<std::uint8_t>(values[2]), 0x80);  // Auto true, Park false
  EXPECT_EQ(values[3].type(), proton::BOOLEAN);
  EXPECT_TRUE(proton::get<bool>(values[3]));
  EXPECT_EQ(values[4].type(), proton::NULL_TYPE);

  const auto energy = list(map(list(received[1].message.body())[0]).at("measurements"));
  ASSERT_EQ(energy.size(), 1u);
  EXPECT_EQ(energy[0].type(), proton::UINT);
  EXPECT_EQ(proton::get<std::uint32_t>(energy[0]), 70000u);

  // The next dispatch carries the next sequence numbers; bad requests are refused without a send.
  ASSERT_EQ(svc.Put(validMessage()), 204);
  ASSERT_TRUE(peer_->WaitForMessages(4, 10s));
  received = peer_->Messages();
  // After the first dispatch's 1, both messages of the second dispatch carry 2.
  EXPECT_EQ(sequence(received[2]), 2);
  EXPECT_EQ(sequence(received[3]), 2);
  // Malformed JSON is refused with 400; data containing '*', which is not a base64 character, gets
  // 500; a GET on the intake path gets 405.
  EXPECT_EQ(svc.Put("{not json"), 400);
  EXPECT_EQ(svc.Put(R"({"header": {"messageType": "TrainSystemsMonitoringDataMeasurements"},
    "trainSystemsMonitoringDataMeasurements": [{"data": "AQ*D", "measurementSetType": "HVAC11"}]})"),
            500);
  EXPECT_EQ(HttpRequest(svc.port(), "GET", kPath).status, 405);

  // Chain monitoring and Prometheus saw the requests and the sends.
  std::string spool;
  // Up to 100 rounds of 50 ms (5 s), rereading every spool file each round until the FromRS_VOZ
  // record shows up.
  for (int i = 0; i < 100 && spool.find("FromRS_VOZ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    for (const auto& f : std::filesystem::directory_iterator(svc.spool())) spool += readFile(f.path());
  }
  EXPECT_NE(spool.find("FromRS_VOZ"), std::string::npos) << spool;
  const auto metrics = HttpRequest(svc.metricsPort(), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("http_requests_total"), std::string::npos);
  EXPECT_NE(metrics.body.find("amqp_messages_total"), std::string::npos) << metrics.body;

  svc.proc().Signal(SIGTERM);
  const auto status = svc.proc().Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The peer sees zero open connections after exit 0.
  EXPECT_TRUE(peer_->WaitForOpenConnections(0, 10s));  // the connection was closed at shutdown
}

// A rejected message is answered 500; the connection is repaired and the next message carries the same
// sequence number.
TEST_F(EndToEndTest, RejectionIsAnErrorAndTheSequenceNumberIsReused) {
  Service svc(peer_->Url());
  ASSERT_TRUE(svc.WaitReady());
  peer_->SetOutcome(Outcome::kReject, "amqp:internal-error", "queue full");
  // A rejected disposition answers 500, and the peer's description "queue full" reaches the
  // service log.
  EXPECT_EQ(svc.Put(validMessage()), 500);
  EXPECT_TRUE(svc.proc().WaitForOutput("queue full", 5s)) << svc.proc().Stdout();

  peer_->SetOutcome(Outcome::kAccept);
  const size_t before = peer_->Messages().size();
  int status = 0;
  // Retries for up to 100 × 100 ms while the connection is being repaired; the two newest messages
  // must carry 1, so the rejected dispatch did not use up its sequence number.
  for (int i = 0; i < 100 && status != 204; ++i) {
    status = svc.Put(validMessage());
    if (status != 204) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, 204);
  auto received = peer_->Messages();
  ASSERT_GE(received.size(), before + 2);
  EXPECT_EQ(sequence(received[received.size() - 2]), 1);
  EXPECT_EQ(sequence(received.back()), 1);
}

// A released outcome means the broker did not take the message: 500, not success.
TEST_F(EndToEndTest, ReleasedIsNotSent) {
  Service svc(peer_->Url());
  ASSERT_TRUE(svc.WaitReady());
  peer_->SetOutcome(Outcome::kRelease);
  // A released outcome counts as not sent and answers 500.
  EXPECT_EQ(svc.Put(validMessage()), 500);
}

// With no broker at start the service still becomes ready, answers 500, and recovers once a broker
// listens on the configured address.
TEST(EndToEndBrokerDown, ReadyWithoutBrokerAndRecovers) {
  // The port is picked and written into the configuration before anything listens there, so the
  // service starts without a broker; the peer then starts on that same port, and retries run up to
  // 150 × 100 ms (15 s).
  testsupport::PeerOptions options;
  options.port = static_cast<std::uint16_t>(FreePort());
  const std::string url = "amqp://127.0.0.1:" + std::to_string(options.port);
  Service svc(url);
  ASSERT_TRUE(svc.WaitReady());
  EXPECT_EQ(svc.Put(validMessage()), 500);

  auto peer = AMQPPeer::Start(options);
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  int status = 0;
  for (int i = 0; i < 150 && status != 204; ++i) {
    status = svc.Put(validMessage());
    if (status != 204) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 204);
  EXPECT_TRUE((*peer)->WaitForMessages(2, 10s));
}

// RabbitMQ refuses the service's "pubsub/..." address: every dispatch fails, the service keeps repairing
// its connection and never exits.
TEST(RabbitMQEndToEnd, RefusedAddressKeepsTheServiceRunning) {
  // Without the RabbitMQ port variable the test is skipped, unless QLV_REQUIRE_SERVICES is set,
  // which turns the skip into a failure.
  const std::string port = testsupport::EnvOr("QLV_TEST_RABBITMQ_AMQP_PORT");
  if (port.empty()) {
    if (!testsupport::EnvOr("QLV_REQUIRE_SERVICES").empty()) FAIL() << "RabbitMQ test service not configured";
    GTEST_SKIP() << "RabbitMQ test service not configured";
  }
  // SASL credentials come in through amqpExtra, appended inside the amqp map.
  Service svc("amqp://127.0.0.1:" + port,
              ", authentication: SASL, credential: \"" + testsupport::EnvOr("QLV_TEST_RABBITMQ_USER") +
                  "\", secret: \"" + testsupport::EnvOr("QLV_TEST_RABBITMQ_PASSWORD") + "\"");
  ASSERT_TRUE(svc.WaitReady());
  // Every dispatch fails with 500; the broker's "invalid-field" error reaches the log, the child
  // is still running after 1 s, and /livez stays 200.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(svc.Put(validMessage()), 500);
  EXPECT_TRUE(svc.proc().WaitForOutput("invalid-field", 5s)) << svc.proc().Stdout();
  EXPECT_FALSE(svc.proc().Wait(1s).has_value());
  EXPECT_EQ(HttpRequest(svc.port(), "GET", "/livez").status, 200);
}

}  // namespace
}  // namespace qlv::tests
