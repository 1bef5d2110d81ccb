/*
 * Tests the measurements service against three fake connections. FakeConnection records
 * synchronous sends and fails the listed ones. BlockingConnection holds the first send so the test
 * can check that concurrent ProcessRequest calls do not interleave. DeferredConnection keeps batch
 * completions until the test finishes them, which drives the turn queue. The fixture builds a
 * service with two enumerations over the HVAC11 and Short datasets, number "4711" and a fixed
 * clock. The tests cover the store, item decoding, message properties and bodies, sequence-number
 * rollback, designation parsing and train-mode values.
 */
#include "measurements/service.h"

#include <gtest/gtest.h>
#include <proton/message.hpp>
#include <proton/types.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "logging/logging.h"

namespace qlv::measurements {
namespace {

using namespace std::chrono_literals;
using enumerations::Value;
using logging::Level;

// Records every send; fails the sends whose index (from 0) is listed.
class FakeConnection : public amqp::Connection {
 public:
  core::Error SendWithOpts(const core::ContextPtr&, const std::string& name, const std::string& address,
                           proton::message& message, const amqp::SenderOptions* opts) override {
    // Every call is counted, failed ones too, while only successful messages go into sent. A
    // failed call therefore leaves sent shorter than calls, and indices into sent skip it.
    const size_t index = calls++;
    names.push_back(name);
    addresses.push_back(address);
    if (opts) options.push_back(*opts);
    // The error names ErrNoConnection, which the tests later find with core::Is through the
    // service's wrapping.
    if (failing.count(index)) return core::Errorf("{}: send {}", amqp::ErrSend, amqp::ErrNoConnection);
    sent.push_back(message);
    return {};
  }
  core::Error Close() override { return {}; }

  size_t calls = 0;
  std::set<size_t> failing;
  std::vector<std::string> names, addresses;
  std::vector<amqp::SenderOptions> options;
  std::vector<proton::message> sent;
};

// Dereferences the parse result unchecked, so every text passed in must be valid RFC 3339.
core::Time at(const char* text) { return *core::ParseRFC3339(text); }

std::shared_ptr<const enumerations::EnumerationV1> enumeration(
    std::string id, std::vector<std::pair<std::string, std::string>> fields) {
  auto e = std::make_shared<enumerations::EnumerationV1>();
  e->Version = "1.0.0";
  e->Header = {std::move(id), "KWX", "1"};
  // Fields are kept in order; their order is the order of values in the message's measurements
  // list.
  for (auto& [name, type] : fields) e->Fields.push_back(enumerations::Field{.Name = name, .Type = type});
  return e;
}

Datasets datasets() {
  Datasets d;
  // A 9-byte block: the mode bit at byte 0, then INT16 at 1, UINT16 at 3 and UINT32 at 5, which
  // ends exactly at 9.
  d["HVAC11"] = DatasetEntry{{{"m116A8_Operation_mode_Auto", "BIT", 0, 0},
                              {"temp", "INT16", 1, 0},
                              {"hours", "UINT16", 3, 0},
                              {"energy", "UINT32", 5, 0}},
                             9};
  // A 5-byte block in which b, a UINT32 at byte 2, would end at byte 6, past the data; the
  // dispatch test relies on this.
  d["Short"] = DatasetEntry{{{"a", "UINT16", 0, 0}, {"b", "UINT32", 2, 0}, {"c", "BIT", 4, 7}}, 5};
  return d;
}

// AQID = bytes 1,2,3; HVAC11 block: mode bit set, temp -1, hours 65535, energy 1.
constexpr char kHVAC11[] = "Af////8BAAAA";

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    conn_ = std::make_shared<FakeConnection>();
    // "first" has a field no dataset provides, which stays null. "second" names a ComStatus unit,
    // which comes from a ComStatus record. The recorder covers HVAC unit "11".
    service_ =
        NewService(conn_,
                   {enumeration("first", {{"temp", "short"}, {"hours", "ushort"}, {"missing", "uint"}}),
                    enumeration("second", {{"energy", "uint"}, {"Comstatus_HVAC11", "boolean"}})},
                   datasets(), "4711", TrainModeMetricRecorder({"11"}));
    // A fixed instant, 2025-05-09 08:52:57.100 UTC. It appears as creation time 1746780777100 ms
    // and as the created text in the body.
    service_->SetClock(
        [] { return std::chrono::sys_days{std::chrono::year{2025} / 5 / 9} + 8h + 52min + 57s + 100ms; });
  }

  static std::int64_t sequence(const proton::message& m) {
    return proton::get<std::int64_t>(m.properties().get("sequence"));
  }

  std::shared_ptr<FakeConnection> conn_;
  std::unique_ptr<Service> service_;
  core::ContextPtr ctx_ = core::Context::Background();
};

TEST_F(ServiceTest, AddMeasurementStoresNewestBlockPerName) {
  logging::ScopedCapture cap;
  EXPECT_FALSE(service_->AddMeasurement("X", "AQID", at("2025-05-09T08:00:00Z")));
  EXPECT_FALSE(service_->AddMeasurement("X", "BAUG", at("2025-05-09T08:00:00Z")));  // same time: first stays
  EXPECT_EQ(service_->currentMeasurements().at("X").Data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(service_->AddMeasurement("X", "BAUG", at("2025-05-09T07:00:00Z")));  // earlier: stays
  EXPECT_EQ(service_->currentMeasurements().at("X").Data, (std::vector<std::uint8_t>{1, 2, 3}));
  // 10:00+01:00 is 09:00 UTC, later than 08:00 UTC, so this block replaces the stored one; the
  // debug line keeps the original offset.
  EXPECT_FALSE(service_->AddMeasurement("X", "BAUG", at("2025-05-09T10:00:00+01:00")));  // later instant
  EXPECT_EQ(service_->currentMeasurements().at("X").Data, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_TRUE(
      cap.Has(Level::kDebug, "added measurement for dataset 'X': {2025-05-09 10:00:00 +0100 +0100 [4 5 6]}"));

  // GPS is ignored without looking at the data; empty data is stored.
  EXPECT_FALSE(service_->AddMeasurement("GPS", "not base64!", at("2025-05-09T08:00:00Z")));
  EXPECT_TRUE(cap.Has(Level::kDebug, "dataset type 'GPS' not supported measurement ignored"));
  EXPECT_FALSE(service_->AddMeasurement("Empty", "", at("2025-05-09T08:00:00Z")));
  EXPECT_EQ(service_->currentMeasurements().count("GPS"), 0u);
  EXPECT_TRUE(service_->currentMeasurements().at("Empty").Data.empty());

  // Invalid Base64 is not invalid measurement data (the intake answers 500, not 400).
  auto err = service_->AddMeasurement("Y", "AQI*", at("2025-05-09T08:00:00Z"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(core::Is(err, ErrInvalidMeasurementData));
  EXPECT_EQ(service_->currentMeasurements().count("Y"), 0u);
}

TEST_F(ServiceTest, ComStatusRecordsAreStoredPerUnit) {
  logging::ScopedCapture cap;
  // 1,1,1 | 2,7,0 | 2,6,1 (unknown) | 3,9
  auto err = service_->AddMeasurement("ComStatus", "AQEBAgcAAgYBAwk=", at("2025-05-09T08:00:00Z"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, ErrInvalidMeasurementData));
  EXPECT_EQ(
      err.Text(),
      "invalid measurement data\ncomstatus data byte string unexpected length 2 != 3 bytes, cannot process");
  const auto& store = service_->currentMeasurements();
  EXPECT_EQ(store.at("Comstatus_Powerconverter").Data, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(store.at("Comstatus_HVAC11").Data, (std::vector<std::uint8_t>{2, 7, 0}));
  EXPECT_EQ(store.count("ComStatus"), 0u);
  // The range printed is the loop's start and end of the skipped record.
  const auto unknown = cap.Find("unknown comstatus at [6:9] ignored");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, Level::kError);
  EXPECT_EQ(unknown[0].Get("error"), "comstatus dataset value unknown: data=[2 6 1]");
}

TEST(DecodeTest, ItemValues) {
  // The values below show little-endian byte order: bytes 1,0,0,0 at offset 2 read as 1. They also
  // show that bit numbers count from the least significant bit: byte 128 has bit 7 set and bit 0
  // clear. A bit number above 7 reads as false.
  const Measurement m{core::Time::Zero(), {255, 255, 1, 0, 0, 0, 128}};
  struct Case {
    DatasetItem item;
    Value want;
  } cases[] = {
      {{"i16", "INT16", 0, 0}, Value(std::int16_t{-1})},
      {{"u16", "UINT16", 0, 0}, Value(std::uint16_t{65535})},
      {{"u32", "UINT32", 2, 0}, Value(std::uint32_t{1})},
      {{"bit7", "BIT", 6, 7}, Value(true)},
      {{"bit0", "BIT", 6, 0}, Value(false)},
      {{"bit9", "BIT", 0, 9}, Value(false)},
  };
  for (const auto& c : cases) {
    enumerations::ValueMapping mapping;
    EXPECT_FALSE(setDatasetItemValue(m, c.item, mapping)) << c.item.name;
    EXPECT_EQ(mapping.at(c.item.name), c.want) << c.item.name;
  }
}

TEST(DecodeTest, ItemErrors) {
  const Measurement m{core::Time::Zero(), {1, 2, 3, 4, 5}};
  enumerations::ValueMapping mapping{{"a", Value(true)}};
  // A start offset equal to the data length is already out of range.
  auto start = setDatasetItemValue(m, {"a", "BIT", 5, 0}, mapping);
  EXPECT_TRUE(core::Is(start, ErrItemIndexOutOfRange));
  EXPECT_EQ(
      start.Text(),
      "dataset item byte index was out of range of measurement data: item 'a' start byte offset index of 5 "
      "outside of data length of 5");
  // A 4-byte item at offset 3 ends at 7, past the 5 bytes.
  auto end = setDatasetItemValue(m, {"a", "UINT32", 3, 0}, mapping);
  EXPECT_EQ(
      end.Text(),
      "dataset item byte index was out of range of measurement data: item 'a'(4) end byte offset index of 7 "
      "outside of data length of 5");
  EXPECT_EQ(setDatasetItemValue(m, {"a", "FLOAT", 0, 3}, mapping).Text(),
            "dataset item type unknown for conversion: {a FLOAT 0 3}");
  // None of the three failures touched the earlier value of "a".
  EXPECT_EQ(mapping.at("a"), Value(true));  // an earlier value stays
}

TEST_F(ServiceTest, DispatchSendsOneTypedMessagePerEnumeration) {
  // Both blocks share one timestamp; the ComStatus record provides the second enumeration's
  // boolean.
  ASSERT_FALSE(service_->AddMeasurement("HVAC11", kHVAC11, at("2025-05-09T08:00:00Z")));
  ASSERT_FALSE(service_->AddMeasurement("ComStatus", "AgcB", at("2025-05-09T08:00:00Z")));
  ASSERT_FALSE(service_->SendMeasurements(ctx_));
  ASSERT_EQ(conn_->sent.size(), 2u);
  // The store is emptied by the dispatch.
  EXPECT_TRUE(service_->currentMeasurements().empty());

  const proton::message& m = conn_->sent[0];
  const std::string address = "pubsub/vora/toshore/4711/qlv/measurements.v1";
  EXPECT_EQ(conn_->addresses[0], address);
  EXPECT_EQ(conn_->names[0], "qdx-qlv-kwx");
  EXPECT_EQ(conn_->options[0].name, "qdx-qlv-kwx");
  EXPECT_EQ(conn_->options[0].sourceDurability, amqp::Durability::kUnsettledState);
  EXPECT_EQ(conn_->options[0].targetDurability, amqp::Durability::kUnsettledState);
  EXPECT_EQ(m.to(), address);
  EXPECT_EQ(m.subject(), address);
  EXPECT_EQ(m.ttl().milliseconds(), 72LL * 3600 * 1000);
  EXPECT_EQ(m.priority(), 4);
  // The clock's fixed instant in milliseconds since the epoch.
  EXPECT_EQ(m.creation_time().milliseconds(), 1746780777100LL);
  EXPECT_EQ(m.properties().get("x-generated-by").type(), proton::STRING);
  EXPECT_EQ(m.properties().get("sequence").type(), proton::LONG);
  EXPECT_EQ(m.properties().get("designation").type(), proton::USHORT);
  EXPECT_EQ(proton::get<std::uint16_t>(m.properties().get("designation")), 4711);
  EXPECT_EQ(sequence(m), 1);

  // Body: a list with one map {"enumeration", "created", "measurements"}.
  std::vector<proton::value> body;
  proton::get(m.body(), body);
  ASSERT_EQ(body.size(), 1u);
  std::map<std::string, proton::value> e;
  proton::get(body[0], e);
  EXPECT_EQ(proton::get<std::string>(e.at("enumeration")), "first");
  EXPECT_EQ(proton::get<std::string>(e.at("created")), "2025-05-09T08:52:57.100Z");
  std::vector<proton::value> values;
  proton::get(e.at("measurements"), values);
  // The values follow the field order of "first": temp -1, hours, and the never-provided field as
  // a null.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].type(), proton::SHORT);
  EXPECT_EQ(proton::get<std::int16_t>(values[0]), -1);
  EXPECT_EQ(values[1].type(), proton::USHORT);
  EXPECT_EQ(values[2].type(), proton::NULL_TYPE);

  std::vector<proton::value> body2;
  proton::get(conn_->sent[1].body(), body2);
  std::map<std::string, proton::value> e2;
  proton::get(body2[0], e2);
  std::vector<proton::value> values2;
  proton::get(e2.at("measurements"), values2);
  EXPECT_EQ(values2[0].type(), proton::UINT);
  EXPECT_EQ(values2[1].type(), proton::BOOLEAN);
  EXPECT_TRUE(proton::get<bool>(values2[1]));
}

// A failed send keeps that enumeration's sequence number for the next dispatch; the store is emptied anyway.
TEST_F(ServiceTest, SequenceNumbersAdvanceOnlyOnSuccess) {
  // Fails the second send, which carries enumeration "second"; failed sends are not kept in sent.
  conn_->failing = {1};
  ASSERT_FALSE(service_->AddMeasurement("HVAC11", kHVAC11, at("2025-05-09T08:00:00Z")));
  auto err = service_->SendMeasurements(ctx_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, amqp::ErrNoConnection));
  EXPECT_EQ(
      err.Text(),
      "failed to send amqp message for enumeration 'second': failed to send amqp message on address: send no "
      "connection established with AMQP server");
  EXPECT_TRUE(service_->currentMeasurements().empty());

  ASSERT_FALSE(service_->AddMeasurement("HVAC11", kHVAC11, at("2025-05-09T08:00:01Z")));
  ASSERT_FALSE(service_->SendMeasurements(ctx_));
  // Three messages, because the failed send of the first dispatch was not recorded.
  ASSERT_EQ(conn_->sent.size(), 3u);
  EXPECT_EQ(sequence(conn_->sent[0]), 1);
  EXPECT_EQ(sequence(conn_->sent[1]), 2);  // first enumeration, second dispatch
  EXPECT_EQ(sequence(conn_->sent[2]), 1);  // second enumeration again with 1
}

TEST_F(ServiceTest, DispatchReportsBadBlocksAndSendsTheRest) {
  logging::ScopedCapture cap;
  // An empty store gives no error and no connection call.
  EXPECT_FALSE(service_->SendMeasurements(ctx_));
  EXPECT_TRUE(cap.Has(Level::kDebug, "empty send measurements attempt"));
  EXPECT_EQ(conn_->calls, 0u);

  ASSERT_FALSE(
      service_->AddMeasurement("HVAC11", "Af////8BAAAAAA==", at("2025-05-09T08:00:00Z")));  // 10 bytes
  ASSERT_FALSE(service_->AddMeasurement("Short", "AQIDBAU=", at("2025-05-09T08:00:00Z")));  // b ends past 5
  // Neither "Unknown" nor a 1-byte ComStatus unit can be decoded; both are only logged during the
  // dispatch.
  ASSERT_FALSE(service_->AddMeasurement("Unknown", "AQ==", at("2025-05-09T08:00:00Z")));
  ASSERT_FALSE(service_->AddMeasurement("Comstatus_HVAC12", "AQ==", at("2025-05-09T08:00:00Z")));
  EXPECT_FALSE(service_->SendMeasurements(ctx_));
  EXPECT_TRUE(
      cap.Has(Level::kWarning,
              "received 10 bytes in data, while expecting 9 for dataset HVAC11 in meausurement, ignoring: "
              "{2025-05-09 08:00:00 +0000 UTC [1 255 255 255 255 1 0 0 0 0]}"));
  const auto items = cap.Find(
      "encountered 1 errors when parsing dataset items for 'Short' in measurement: {2025-05-09 08:00:00 "
      "+0000 UTC [1 "
      "2 3 4 5]}");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].Get("error").find("item 'b'(4) end byte offset index of 6"), std::string::npos);
  EXPECT_TRUE(
      cap.Has(Level::kWarning, "no dataset specification available for incoming datasets: [Unknown]"));
  EXPECT_TRUE(cap.Has(Level::kError, "comstatus byte length not 3 but 1"));
  // Only a and c of the Short block decoded. a reads bytes 1,2 as 513, and c is bit 7 of byte 5,
  // which is clear.
  EXPECT_TRUE(cap.Has(Level::kDebug, "valueMapping created for amqp message: map[a:513 c:false]"));
  // Messages with only nulls still go out.
  EXPECT_EQ(conn_->sent.size(), 2u);
}

// The compiled plan: a later block (in name order) replaces an earlier one's value of the same name, and a
// ComStatus unit that no field names still shows in the mapping.
TEST(DecodePlanTest, LaterBlockWinsAndUnnamedUnitsShow) {
  Datasets d;
  d["A"] = DatasetEntry{{{"x", "UINT16", 0, 0}}, 2};
  d["B"] = DatasetEntry{{{"x", "BIT", 0, 0}}, 1};
  // Both datasets define x, with different types; the field list gives the enumeration's order x,
  // then the unit.
  const DecodePlan plan(d, {enumeration("e", {{"x", "boolean"}, {"Comstatus_HVAC11", "boolean"}})});
  const std::map<std::string, Measurement> store{
      {"A", {at("2025-05-09T08:00:00Z"), {1, 0}}},
      {"B", {at("2025-05-09T08:00:00Z"), {1}}},
      {"Comstatus_HVAC11", {at("2025-05-09T08:00:00Z"), {2, 7, 0}}},
      {"Comstatus_HVAC12", {at("2025-05-09T08:00:00Z"), {2, 1, 1}}}};
  auto values = plan.NewValues();
  plan.Decode(store, values);
  // B comes after A in name order, so B's boolean x replaces A's UINT16 value.
  EXPECT_EQ(values.Get(plan.Resolve("x")), Value(true));
  EXPECT_EQ(plan.Resolve("nowhere"), enumerations::kNeverPresent);
  EXPECT_EQ(enumerations::FormatValueMapping(plan.Mapping(store, values)),
            "map[Comstatus_HVAC11:false Comstatus_HVAC12:true x:true]");
  const auto list = plan.Enumeration(0).Build(values);
  EXPECT_FALSE(list.err);
  EXPECT_EQ(list.values, (enumerations::List{Value(true), Value(false)}));
}

// Holds the first send until released; records what every send carried. Safe for concurrent callers.
class BlockingConnection : public amqp::Connection {
 public:
  core::Error SendWithOpts(const core::ContextPtr&, const std::string&, const std::string&,
                           proton::message& message, const amqp::SenderOptions*) override {
    // All state is guarded by mu. The wait releases mu, so the test can read sent and set released
    // while the first send is held.
    std::unique_lock lock(mu);
    const bool first = sent.empty();
    sent.push_back(message);
    cv.notify_all();
    // Only the first send waits; later sends return at once.
    if (first) cv.wait(lock, [this] { return released; });
    return {};
  }
  core::Error Close() override { return {}; }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<proton::message> sent;
};

// Unpacks a body holding a list with one map and returns its measurements list; at() throws when
// the shape differs.
std::vector<proton::value> measurementsOf(const proton::message& m) {
  std::vector<proton::value> body;
  proton::get(m.body(), body);
  std::map<std::string, proton::value> e;
  proton::get(body.at(0), e);
  std::vector<proton::value> values;
  proton::get(e.at("measurements"), values);
  return values;
}

// Two requests at once: the second one's adds wait until the first one's dispatch has ended, so each
// message carries only its own request's values.
TEST(ServiceLockTest, RequestsDoNotInterleave) {
  auto conn = std::make_shared<BlockingConnection>();
  // No HVAC units are given, so no train-mode items are reserved.
  auto service = NewService(conn, {enumeration("e", {{"temp", "short"}, {"a", "ushort"}})}, datasets(),
                            "4711", TrainModeMetricRecorder());
  auto ctx = core::Context::Background();
  const IncomingMeasurement first[] = {{"HVAC11", kHVAC11, at("2025-05-09T08:00:00Z")}};
  const IncomingMeasurement second[] = {{"Short", "AQIDBAU=", at("2025-05-09T08:00:00Z")}};

  auto a = std::async(std::launch::async, [&] { return service->ProcessRequest(first, ctx); });
  {
    std::unique_lock lock(conn->mu);
    // Waits until the first request's message is held inside the connection.
    ASSERT_TRUE(conn->cv.wait_for(lock, 5s, [&] { return conn->sent.size() == 1; }));
  }
  auto b = std::async(std::launch::async, [&] { return service->ProcessRequest(second, ctx); });
  // Without the lock the second request would add and send while the first one's send is held.
  const bool secondSentEarly = b.wait_for(300ms) == std::future_status::ready;
  {
    std::lock_guard lock(conn->mu);
    conn->released = true;
    conn->cv.notify_all();
  }
  EXPECT_FALSE(a.get().sendErr);
  EXPECT_FALSE(b.get().sendErr);
  // The second request must not have finished while the first one's send was held.
  EXPECT_FALSE(secondSentEarly);

  ASSERT_EQ(conn->sent.size(), 2u);
  const auto one = measurementsOf(conn->sent[0]);
  const auto two = measurementsOf(conn->sent[1]);
  EXPECT_EQ(one[0].type(), proton::SHORT);
  EXPECT_EQ(one[1].type(), proton::NULL_TYPE);
  // The first dispatch emptied the store, so the second request's message holds only the Short
  // value 513.
  EXPECT_EQ(two[0].type(), proton::NULL_TYPE);  // the first request's block is gone
  EXPECT_EQ(proton::get<std::uint16_t>(two[1]), 513);
}

// Keeps every batch's completion until the test finishes it, with the given send error (or none).
class DeferredConnection : public amqp::Connection {
 public:
  core::Error SendWithOpts(const core::ContextPtr&, const std::string&, const std::string&, proton::message&,
                           const amqp::SenderOptions*) override {
    // Any send outside a batch fails, so the service is shown to use SendAllAsync only.
    return core::Error::New("only batches expected");
  }
  void SendAllAsync(const core::ContextPtr&, const std::string&, const std::string&,
                    std::span<amqp::Outgoing> batch, const amqp::SenderOptions*,
                    std::function<void()> done) override {
    std::vector<proton::message> messages;
    // Copies of the messages as they were handed in, since the span points into the Dispatch and
    // is only valid until its completion has run.
    for (const auto& o : batch) messages.push_back(amqp::MessageOf(o));
    pending.push_back({batch, std::move(done), std::move(messages)});
  }
  core::Error Close() override { return {}; }

  void Finish(std::size_t i, const core::Error& err) {
    for (auto& o : pending[i].batch) o.err = err;
    // Sets the outcome of every message and runs the completion once, taking it out of the batch.
    std::exchange(pending[i].done, nullptr)();
  }

  struct Batch {
    std::span<amqp::Outgoing> batch;
    std::function<void()> done;
    std::vector<proton::message> messages;  // as they were handed in
  };
  std::vector<Batch> pending;
};

std::int64_t sequenceOf(const proton::message& m) {
  return proton::get<std::int64_t>(m.properties().get("sequence"));
}

// A request that arrives while another one waits for its outcomes waits its turn without adding
// anything; the completion of the first one answers it and starts the next, which reuses the sequence
// number of the failed send.
TEST(ServiceTurnTest, QueuedRequestRunsWhenTheOutcomesAreIn) {
  auto conn = std::make_shared<DeferredConnection>();
  auto service = NewService(conn, {enumeration("e", {{"temp", "short"}, {"a", "ushort"}})}, datasets(),
                            "4711", TrainModeMetricRecorder());
  auto ctx = core::Context::Background();
  const IncomingMeasurement first[] = {{"HVAC11", kHVAC11, at("2025-05-09T08:00:00Z")}};
  const IncomingMeasurement second[] = {{"Short", "AQIDBAU=", at("2025-05-09T08:00:00Z")}};
  std::vector<RequestResult> results;
  auto record = [&](RequestResult r) { results.push_back(std::move(r)); };

  service->ProcessRequestAsync(first, ctx, record);
  service->ProcessRequestAsync(second, ctx, record);
  // The second request is queued: it has neither sent nor added.
  ASSERT_EQ(conn->pending.size(), 1u);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(service->currentMeasurements().empty());  // the second request has not added yet

  // Runs the completion on the test thread. It answers the first request and, because the starting
  // thread has already stepped back, runs the queued request on this thread.
  conn->Finish(0, amqp::ErrNoConnection);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(core::Is(results[0].sendErr, amqp::ErrNoConnection)) << results[0].sendErr.Text();
  ASSERT_EQ(conn->pending.size(), 2u);  // the second request ran on the completing thread
  EXPECT_EQ(sequenceOf(conn->pending[0].messages.at(0)), 1);
  // Both messages carry 1: the failed send returned its number for reuse.
  EXPECT_EQ(sequenceOf(conn->pending[1].messages.at(0)), 1);
  EXPECT_EQ(proton::get<std::uint16_t>(measurementsOf(conn->pending[1].messages.at(0))[1]), 513);

  // No request is waiting, so this completion gives up the turn.
  conn->Finish(1, {});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1].sendErr);
  EXPECT_FALSE(results[1].addErr);

  // The turn was given up: the next request runs at once, with the next sequence number.
  service->ProcessRequestAsync(second, ctx, record);
  ASSERT_EQ(conn->pending.size(), 3u);
  // The success of the second dispatch advanced the number to 2.
  EXPECT_EQ(sequenceOf(conn->pending[2].messages.at(0)), 2);
}

// A request whose add fails is answered at once and does not hold the turn.
TEST(ServiceTurnTest, FailedAddAnswersAtOnce) {
  auto conn = std::make_shared<DeferredConnection>();
  auto service =
      NewService(conn, {enumeration("e", {{"a", "ushort"}})}, datasets(), "4711", TrainModeMetricRecorder());
  auto ctx = core::Context::Background();
  // The data is not valid Base64, so AddAll fails and no dispatch starts.
  const IncomingMeasurement bad[] = {{"Short", "not base64!", at("2025-05-09T08:00:00Z")}};
  std::vector<RequestResult> results;
  service->ProcessRequestAsync(bad, ctx, [&](RequestResult r) { results.push_back(std::move(r)); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].addErr);
  EXPECT_TRUE(conn->pending.empty());
  const IncomingMeasurement good[] = {{"Short", "AQIDBAU=", at("2025-05-09T08:00:00Z")}};
  service->ProcessRequestAsync(good, ctx, [&](RequestResult r) { results.push_back(std::move(r)); });
  // The failed request did not keep the turn, so this request sends at once.
  EXPECT_EQ(conn->pending.size(), 1u);
}

TEST(DesignationTest, ClampsAndRejects) {
  struct Case {
    const char* text;
    std::uint16_t want;
  } cases[] = {
      {"4711", 4711}, {"0042", 42}, {"65535", 65535}, {"65536", 65535}, {"99999999999999999999999", 65535},
      {"A12", 0},     {"", 0},      {"-1", 0},        {"+1", 0},        {" 1", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseDesignation(c.text), c.want) << c.text;
}

TEST(TrainModeTest, RecordsBooleansAndLogsOthers) {
  logging::ScopedCapture cap;
  const enumerations::ValueMapping mapping{{"m116A8_Operation_mode_Auto", Value(true)},
                                           {"m116A8_Operation_mode_Park", Value(std::uint16_t{7})}};
  // The pattern's "{}" is filled with the unit "11". A true boolean gives 1.0; a non-boolean gives
  // 0.0 with a warning; a missing name gives no value and a debug line.
  EXPECT_EQ(getValue("m{}6A8_Operation_mode_Auto", "11", mapping), 1.0);
  EXPECT_EQ(getValue("m{}6A8_Operation_mode_Park", "11", mapping), 0.0);
  EXPECT_TRUE(cap.Has(
      Level::kWarning,
      "failed to cast train mode metric for measurement 'm116A8_Operation_mode_Park' to bool: (uint16)7"));
  EXPECT_EQ(getValue("m{}6A8_Operation_mode_Off", "11", mapping), std::nullopt);
  EXPECT_TRUE(cap.Has(Level::kDebug, "measurement 'm116A8_Operation_mode_Off' wasn't present in mapping"));
}

}  // namespace
}  // namespace qlv::measurements
