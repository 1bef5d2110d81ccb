/*
 * Checks MessageBuilder and Inject against what a peer receives: built messages are encoded by
 * Proton and decoded again, and then each section, AMQP type and content type is compared. The
 * builder tests cover Build's check order and its reset after success, the payload rules, and list
 * bodies written in place. The Inject tests install a FixedPropagator for one test through
 * PropagatorScope, which clears it on destruction, and check where its keys land: in the
 * correlation id or in the message annotations.
 */
#include "amqp/message_builder.h"

#include <google/protobuf/type.pb.h>
#include <gtest/gtest.h>
#include <proton/annotation_key.hpp>
#include <proton/map.hpp>
#include <proton/message_id.hpp>
#include <proton/symbol.hpp>
#include <proton/timestamp.hpp>
#include <proton/types.hpp>

#include <map>

#include "amqp/tracing.h"

namespace qlv::amqp {
namespace {

using namespace std::chrono_literals;

// What a peer receives: the message encoded by Proton and decoded again.
proton::message OverTheWire(const proton::message& m) {
  std::vector<char> bytes;
  m.encode(bytes);
  proton::message out;
  out.decode(bytes);
  return out;
}

// Milliseconds since the epoch, the unit of creation_time, used to bound the time that Build fills
// in.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Measurement {
  std::string name;
  int count = 0;
};
// Found by argument-dependent lookup, this makes Measurement a JSONRecord, so it takes the
// JSON-text payload rule.
void to_json(nlohmann::json& j, const Measurement& m) {
  j = nlohmann::json{{"name", m.name}, {"count", m.count}};
}

// The dispatch's message: every setter lands in its AMQP section with its AMQP type.
TEST(MessageBuilderTest, DispatchMessageOnTheWire) {
  // A whole number of milliseconds, so the decoded creation time is exactly 1700000000123.
  auto created = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  // Typed values keep their AMQP types through the round trip: int16_t becomes SHORT and uint32_t
  // becomes UINT.
  std::map<std::string, proton::value> values{{"a", proton::value(int16_t{-2})},
                                              {"b", proton::value(uint32_t{70000})}};
  std::vector<proton::value> list{proton::value(values)};

  auto built = NewMessageBuilder()
                   .WithTo("pubsub/vora/toshore/9/qlv/measurements.v1")
                   .WithSubject("pubsub/vora/toshore/9/qlv/measurements.v1")
                   .WithCreationTimestamp(created)
                   .WithTTL(90s)
                   .WithPriority(4)
                   .WithProperty("x-generated-by", "qlv_kwx")
                   .WithProperty("sequence", int64_t{1})
                   .WithProperty("sequence", int64_t{2})
                   .WithProperty("designation", "HVAC")
                   .WithPayload(proton::value(list))
                   .Build();
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  proton::message m = OverTheWire(*built);

  EXPECT_EQ(m.to(), "pubsub/vora/toshore/9/qlv/measurements.v1");
  EXPECT_EQ(m.subject(), "pubsub/vora/toshore/9/qlv/measurements.v1");
  EXPECT_EQ(m.creation_time().milliseconds(), 1700000000123);
  EXPECT_EQ(m.ttl().milliseconds(), 90000);
  EXPECT_EQ(m.priority(), 4);
  // There is no JSON payload, so there is no content type.
  EXPECT_TRUE(m.content_type().empty());
  EXPECT_EQ(m.properties().size(), 3u);
  EXPECT_EQ(m.properties().get("sequence").type(), proton::LONG);
  EXPECT_EQ(proton::get<int64_t>(m.properties().get("sequence")), 2);
  EXPECT_EQ(m.properties().get("x-generated-by").type(), proton::STRING);

  ASSERT_EQ(m.body().type(), proton::LIST);
  // The body is a list whose single item is the map handed in.
  auto items = proton::get<std::vector<proton::value>>(m.body());
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].type(), proton::MAP);
  auto decoded = proton::get<std::map<std::string, proton::value>>(items[0]);
  EXPECT_EQ(decoded.at("a").type(), proton::SHORT);
  EXPECT_EQ(decoded.at("b").type(), proton::UINT);
  // Inject is not called here, so there are no annotations and no correlation id.
  EXPECT_TRUE(m.message_annotations().empty());
  EXPECT_TRUE(m.correlation_id().empty());
}

// A body written in place is the same on the wire as one handed over as a value; a body that is not a
// list is no body.
TEST(MessageBuilderTest, ListBodyWrittenInPlace) {
  std::vector<proton::value> list{proton::value(int16_t{-2}), proton::value(std::string("x"))};
  // Returns a new builder on each call, so the two bodies are built independently.
  auto base = [] { return NewMessageBuilder().WithSubject("s"); };
  auto byValue = base().WithPayload(proton::value(list)).Build();
  auto inPlace = base().WithListBody([&](proton::value& body) { body = list; }).Build();
  ASSERT_TRUE(byValue.has_value());
  ASSERT_TRUE(inPlace.has_value()) << inPlace.error().Text();
  // Each Build takes its own current time, so the creation times are aligned before the bytes are
  // compared.
  inPlace->creation_time(byValue->creation_time());
  std::vector<char> a, b;
  byValue->encode(a);
  inPlace->encode(b);
  EXPECT_EQ(a, b);

  // An int scalar is not a list, so WithListBody records ErrBodyNotAList and Build reports a
  // missing payload with that cause.
  auto scalar = base().WithListBody([](proton::value& body) { body = int32_t{1}; }).Build();
  ASSERT_FALSE(scalar.has_value());
  EXPECT_TRUE(core::Is(scalar.error(), ErrMissingPayload));
  EXPECT_NE(scalar.error().Text().find("body is not a list"), std::string::npos) << scalar.error().Text();
}

// Build checks properties, then subject, then fills the creation time, then checks the payload.
TEST(MessageBuilderTest, BuildErrors) {
  {
    MessageBuilder b;  // nothing at all: properties are missing before the payload is
    auto r = b.Build();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), ErrNoMessageProperties));
    EXPECT_EQ(r.error().Text(), "no message properties set");
  }
  {
    MessageBuilder b;
    // Payload, TTL and application properties are set, but none of them is in the properties
    // section, so the first check still fails.
    b.WithProperty("k", "v").WithTTL(1s).WithPayload(1);  // header and application properties only
    auto r = b.Build();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), ErrNoMessageProperties));
  }
  {
    MessageBuilder b;
    b.WithTo("x").WithPayload(1);
    auto r = b.Build();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), ErrMissingSubject));
    EXPECT_EQ(r.error().Text(), "missing required property Subject");
    // The subject check fails before the creation time is filled in, so it is still zero.
    EXPECT_EQ(b.Message().creation_time().milliseconds(), 0);
  }
  {
    MessageBuilder b;
    b.WithSubject("s");
    // Taken before Build, so the filled-in time can be bounded from below.
    std::int64_t before = NowMs();
    auto r = b.Build();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), ErrMissingPayload));
    EXPECT_EQ(r.error().Text(), "missing payload");
    // The creation time was filled before the payload check and stays in the builder.
    EXPECT_GE(b.Message().creation_time().milliseconds(), before);
    // An absent payload still leaves no body.
    EXPECT_FALSE(b.WithPayload(std::nullopt).WithPayload(proton::value()).Build().has_value());
  }
}

// Subject and payload are enough; the creation time is the moment of Build; the builder is emptied.
TEST(MessageBuilderTest, MinimalMessageGetsCreationTime) {
  MessageBuilder b;
  b.WithSubject("s").WithPayload(7);
  std::int64_t before = NowMs();
  auto r = b.Build();
  std::int64_t after = NowMs();
  ASSERT_TRUE(r.has_value());
  proton::message m = OverTheWire(*r);
  EXPECT_GE(m.creation_time().milliseconds(), before);
  EXPECT_LE(m.creation_time().milliseconds(), after);
  // The successful Build emptied the builder, so the first check fails again.
  auto again = b.Build();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(core::Is(again.error(), ErrNoMessageProperties));
}

// The four payload rules, each checked on the decoded body and content type.
TEST(MessageBuilderTest, PayloadRules) {
  // Only name and kind are set; the other fields show how unset fields are printed.
  google::protobuf::Field field;
  field.set_name("temp");
  field.set_kind(google::protobuf::Field::TYPE_INT32);

  struct Case {
    std::string name;
    std::function<void(MessageBuilder&)> apply;
    std::function<void(const proton::message&)> check;
  };
  // Checks that the body is a list and hands back its items.
  auto listOf = [](const proton::message& m) {
    EXPECT_EQ(m.body().type(), proton::LIST);
    return proton::get<std::vector<proton::value>>(m.body());
  };
  // Each case names its rule, applies one payload and checks the decoded message.
  std::vector<Case> cases = {
      {"number becomes a one-element list", [](MessageBuilder& b) { b.WithPayload(uint16_t{42}); },
       [&](const proton::message& m) {
         auto l = listOf(m);
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].type(), proton::USHORT);
         EXPECT_EQ(proton::get<uint16_t>(l[0]), 42);
         EXPECT_TRUE(m.content_type().empty());
       }},
      {"text becomes a one-element list", [](MessageBuilder& b) { b.WithPayload("hi"); },
       [&](const proton::message& m) {
         auto l = listOf(m);
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].type(), proton::STRING);
       }},
      {"map becomes a one-element list",
       [](MessageBuilder& b) {
         b.WithPayload(std::map<std::string, int32_t>{{"x", 1}});
       },
       [&](const proton::message& m) {
         auto l = listOf(m);
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].type(), proton::MAP);
       }},
      {"vector is the list itself",
       [](MessageBuilder& b) {
         // Elements keep their C++ type's AMQP type, so int16_t gives SHORT.
         b.WithPayload(std::vector<int16_t>{1, -1});
       },
       [&](const proton::message& m) {
         auto l = listOf(m);
         ASSERT_EQ(l.size(), 2u);
         EXPECT_EQ(l[1].type(), proton::SHORT);
       }},
      {"record is JSON text",
       [](MessageBuilder& b) {
         b.WithPayload(Measurement{"t", 3});
       },
       [&](const proton::message& m) {
         ASSERT_EQ(m.body().type(), proton::STRING);
         // Compared as parsed JSON, so the key order in the text does not matter.
         EXPECT_EQ(nlohmann::json::parse(proton::get<std::string>(m.body())),
                   (nlohmann::json{{"name", "t"}, {"count", 3}}));
         EXPECT_EQ(m.content_type(), "application/json");
       }},
      {"protobuf message is canonical JSON with unset fields",
       [&](MessageBuilder& b) { b.WithPayload(field); },
       [&](const proton::message& m) {
         ASSERT_EQ(m.body().type(), proton::STRING);
         auto j = nlohmann::json::parse(proton::get<std::string>(m.body()));
         EXPECT_EQ(j.at("name"), "temp");
         EXPECT_EQ(j.at("kind"), "TYPE_INT32");                  // enum by name
         EXPECT_EQ(j.at("cardinality"), "CARDINALITY_UNKNOWN");  // unset, printed with its default
         // number and packed are unset primitives, present with 0 and false.
         EXPECT_EQ(j.at("number"), 0);
         EXPECT_EQ(j.at("packed"), false);
         EXPECT_EQ(j.at("jsonName"), "");  // JSON field names
         EXPECT_EQ(m.content_type(), "application/json; proto=google.protobuf.Field");
       }},
      {"later list replaces a JSON body but keeps its content type",
       [](MessageBuilder& b) {
         // setBody replaces the body but leaves the content type set by the JSON payload
         // untouched.
         b.WithPayload(Measurement{"t", 3}).WithPayload(std::vector<int32_t>{5});
       },
       [&](const proton::message& m) {
         auto l = listOf(m);
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(m.content_type(), "application/json");
       }},
  };
  // Each case gets a fresh builder with a subject, so Build's outcome depends only on the payload.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBuilder b;
    b.WithSubject("s");
    c.apply(b);
    auto r = b.Build();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The checks run on the decoded message, which is the peer's view.
    c.check(OverTheWire(*r));
  }
}

// A JSON payload makes the properties section by itself (but still lacks the subject).
TEST(MessageBuilderTest, JSONPayloadCreatesProperties) {
  MessageBuilder b;
  // setJSONBody sets the content type and marks the properties section, so Build passes the first
  // check and stops at the subject.
  b.WithPayload(Measurement{"t", 1});
  auto r = b.Build();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrMissingSubject));
}

// Writes a fixed set of keys into every carrier, replacing any values already there under the same
// keys.
class FixedPropagator : public TextMapPropagator {
 public:
  explicit FixedPropagator(TextMapCarrier values) : values_(std::move(values)) {}
  void Inject(const core::ContextPtr&, TextMapCarrier& carrier) const override {
    for (const auto& [k, v] : values_) carrier[k] = v;
  }

 private:
  TextMapCarrier values_;
};

// Installs a FixedPropagator for the lifetime of the object and resets it with nullptr when it
// goes out of scope, so it does not reach later tests.
struct PropagatorScope {
  explicit PropagatorScope(TextMapCarrier values) {
    SetTextMapPropagator(std::make_shared<FixedPropagator>(std::move(values)));
  }
  ~PropagatorScope() { SetTextMapPropagator(nullptr); }
};

// The smallest message that passes Build, with a properties section for Inject to write into.
proton::message WithProperties() {
  auto r = NewMessageBuilder().WithSubject("s").WithPayload(1).Build();
  EXPECT_TRUE(r.has_value());
  return *r;
}

std::vector<char> Bytes(const proton::message& m) {
  std::vector<char> b;
  m.encode(b);
  return b;
}

// The default propagator writes nothing: messages pass unchanged.
TEST(InjectTest, DefaultPropagatorLeavesMessageUnchanged) {
  proton::message m = WithProperties();
  // Before and after are compared as encoded bytes, so a change anywhere in the message would
  // show.
  auto before = Bytes(m);
  Inject(core::Context::Background(), &m);
  EXPECT_EQ(Bytes(m), before);
  Inject(core::Context::Background(), static_cast<proton::message*>(nullptr));  // no message: nothing happens
}

// An installed propagator's traceparent becomes the correlation id, every other key an annotation.
TEST(InjectTest, PropagatorWritesCorrelationIdAndAnnotations) {
  PropagatorScope scope(TextMapCarrier{
      {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}, {"tracestate", "k=v"}});
  proton::message m = WithProperties();
  // A numeric correlation id set beforehand is replaced by the traceparent string.
  m.correlation_id(proton::message_id(uint64_t{9}));
  Inject(core::Context::Background(), &m);
  proton::message got = OverTheWire(m);
  ASSERT_EQ(got.correlation_id().type(), proton::STRING);
  EXPECT_EQ(proton::get<std::string>(got.correlation_id()),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  auto annotations =
      proton::get<std::map<proton::annotation_key, proton::value>>(got.message_annotations().value());
  // Only tracestate becomes an annotation, because traceparent went to the correlation id.
  ASSERT_EQ(annotations.size(), 1u);
  const auto& [key, value] = *annotations.begin();
  EXPECT_EQ(key.type(), proton::SYMBOL);
  // The annotation key is a symbol; here tracestate becomes _trace_tracestate.
  EXPECT_EQ(proton::get<proton::symbol>(key), "_trace_tracestate");
  EXPECT_EQ(proton::get<std::string>(value), "k=v");
}

// Without traceparent the correlation id becomes the empty string; a message without properties is
// left alone.
TEST(InjectTest, NoTraceparentAndNoProperties) {
  PropagatorScope scope(TextMapCarrier{{"baggage", "a=b"}});
  proton::message m = WithProperties();
  Inject(core::Context::Background(), &m);
  proton::message got = OverTheWire(m);
  ASSERT_EQ(got.correlation_id().type(), proton::STRING);
  // There is no traceparent key, so the correlation id is the empty string, and baggage becomes
  // the one annotation.
  EXPECT_EQ(proton::get<std::string>(got.correlation_id()), "");
  EXPECT_EQ(got.message_annotations().size(), 1u);

  // This message has a body but no properties section, so Inject leaves its bytes unchanged.
  proton::message bare;
  bare.body(proton::value(1));
  auto before = Bytes(bare);
  Inject(core::Context::Background(), &bare);
  EXPECT_EQ(Bytes(bare), before);
}

}  // namespace
}  // namespace qlv::amqp
