#include "amqp/message_encoder.h"

#include <gtest/gtest.h>
#include <proton/error.h>
#include <proton/message_id.hpp>
#include <proton/types.hpp>

#include <map>

#include "amqp/message_builder.h"
#include "amqp/tracing.h"

namespace qlv::amqp {
namespace {

using namespace std::chrono_literals;

constexpr char kAddress[] = "pubsub/vora/toshore/9/qlv/measurements.v1";

std::vector<char> Bytes(const proton::message& m) {
  std::vector<char> b;
  m.encode(b);
  return b;
}

// Puts a list of n unsigned shorts and a map holding a null into Proton's data.
int WriteBody(pn_data_t* d, int n) {
  pn_data_put_list(d);
  pn_data_enter(d);
  for (int i = 0; i < n; ++i) pn_data_put_ushort(d, static_cast<std::uint16_t>(i));
  pn_data_put_map(d);
  pn_data_enter(d);
  pn_data_put_string(d, pn_bytes(1, "k"));
  pn_data_put_null(d);
  pn_data_exit(d);
  pn_data_exit(d);
  return 0;
}

// The same body as a proton::value.
proton::value BodyValue(int n) {
  std::vector<proton::value> items;
  for (int i = 0; i < n; ++i) items.emplace_back(static_cast<std::uint16_t>(i));
  items.emplace_back(std::map<std::string, proton::value>{{"k", proton::value()}});
  return proton::value(items);
}

// An encoded message is the message the builder makes of the same parts, byte for byte once Proton has
// read it back, whatever the body's size (the first ones grow the encoder's buffer, the last ones reuse
// it) and with the time and sequence of each message.
TEST(MessageEncoderTest, SameMessageAsTheBuilder) {
  MessageEncoder encoder(MessageKind{kAddress, 72h, 4});
  for (int n : {0, 3, 2000, 20000, 10, 2000}) {
    SCOPED_TRACE(n);
    const auto created = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123 + n));
    auto encoded = encoder.Encode(
        created,
        [&](PropertyWriter& w) {
          w.Put("designation", std::uint16_t{4711});
          w.Put("sequence", std::int64_t{n});
          w.Put("x-generated-by", "qlv_kwx");
        },
        [&](pn_data_t* d) { return WriteBody(d, n); });
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();

    auto built = NewMessageBuilder()
                     .WithTo(kAddress)
                     .WithSubject(kAddress)
                     .WithCreationTimestamp(created)
                     .WithTTL(72h)
                     .WithPriority(4)
                     .WithProperty("x-generated-by", proton::scalar(std::string("qlv_kwx")))
                     .WithProperty("sequence", proton::scalar(std::int64_t{n}))
                     .WithProperty("designation", proton::scalar(std::uint16_t{4711}))
                     .WithPayload(BodyValue(n))
                     .Build();
    ASSERT_TRUE(built.has_value());

    proton::message got = encoded->Decode();
    EXPECT_EQ(got.to(), kAddress);
    EXPECT_EQ(got.subject(), kAddress);
    EXPECT_EQ(got.ttl(), proton::duration(72 * 3600 * 1000));
    EXPECT_EQ(got.creation_time(), built->creation_time());
    EXPECT_EQ(proton::get<std::int64_t>(got.properties().get("sequence")), n);
    EXPECT_EQ(got.properties().get("designation").type(), proton::USHORT);
    EXPECT_EQ(Bytes(got), Bytes(*built));
  }
}

// A body writer's error code and a body without a value fail the message with the section named.
TEST(MessageEncoderTest, BodyErrors) {
  MessageEncoder encoder(MessageKind{kAddress, 1s, 4});
  const auto now = std::chrono::system_clock::now();
  auto noProperties = [](PropertyWriter&) {};
  struct Case {
    const char* name;
    std::function<int(pn_data_t*)> body;
    const char* text;
  } cases[] = {
      // Proton's data holds at most 65535 values; the put that finds it full fails.
      {"too many values",
       [](pn_data_t* d) {
         pn_data_put_list(d);
         pn_data_enter(d);
         for (int i = 0; i < 70000; ++i) {
           if (int err = pn_data_put_ushort(d, 1)) return err;
         }
         return 0;
       },
       "encoding the message's body: PN_OUT_OF_MEMORY"},
      {"no value", [](pn_data_t*) { return 0; }, "encoding the message's body: no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encoder.Encode(now, noProperties, c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The encoder goes on with the next message.
  auto r = encoder.Encode(now, noProperties, [](pn_data_t* d) { return pn_data_put_int(d, 1); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(proton::get<int>(r->Decode().body()), 1);
}

class FixedPropagator : public TextMapPropagator {
 public:
  void Inject(const core::ContextPtr&, TextMapCarrier& carrier) const override {
    carrier["traceparent"] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  }
};

// Trace context reaches an encoded message as it reaches a proton::message; without a propagator the
// bytes stay as they are.
TEST(MessageEncoderTest, TraceContextInjected) {
  MessageEncoder encoder(MessageKind{kAddress, 1s, 4});
  auto r = encoder.Encode(
      std::chrono::system_clock::now(), [](PropertyWriter& w) { w.Put("sequence", std::int64_t{7}); },
      [](pn_data_t* d) { return pn_data_put_int(d, 1); });
  ASSERT_TRUE(r.has_value());
  const std::vector<char> before = r->bytes;
  Inject(core::Context::Background(), &*r);
  EXPECT_EQ(r->bytes, before);

  SetTextMapPropagator(std::make_shared<FixedPropagator>());
  Inject(core::Context::Background(), &*r);
  SetTextMapPropagator(nullptr);
  proton::message got = r->Decode();
  EXPECT_EQ(proton::get<std::string>(got.correlation_id()),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(proton::get<std::int64_t>(got.properties().get("sequence")), 7);
  EXPECT_EQ(proton::get<int>(got.body()), 1);
}

}  // namespace
}  // namespace qlv::amqp
