// Cost of building one dispatch message (150 typed values in one map, as the dispatch sends them) and
// of encoding it with Proton: through a proton::message, and section by section with MessageEncoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "amqp/message_builder.h"
#include "amqp/message_encoder.h"
#include "amqp/tracing.h"

namespace qlv::amqp {
namespace {

// A one-element list holding a map of 150 entries hvac_0 to hvac_149, whose value type cycles with
// i % 3: i = 4 gives the uint 4000, i = 5 the bool false, and i = 6 the short 6.
proton::value dispatchList() {
  std::map<std::string, proton::value> values;
  for (int i = 0; i < 150; ++i) {
    std::string name = "hvac_" + std::to_string(i);
    switch (i % 3) {
      case 0:
        values[name] = proton::value(static_cast<int16_t>(i));
        break;
      case 1:
        values[name] = proton::value(static_cast<uint32_t>(i * 1000));
        break;
      default:
        values[name] = proton::value(i % 2 == 0);
    }
  }
  // Already a list, so WithPayload takes it as the body itself instead of wrapping it again.
  return proton::value(std::vector<proton::value>{proton::value(values)});
}

// Subject and payload are both set, so Build succeeds and its result is taken without a check.
proton::message build(const proton::value& list, int64_t seq) {
  auto m = NewMessageBuilder()
               .WithTo("pubsub/vora/toshore/9/qlv/measurements.v1")
               .WithSubject("pubsub/vora/toshore/9/qlv/measurements.v1")
               .WithCreationTimestamp(std::chrono::system_clock::now())
               .WithTTL(std::chrono::seconds(60))
               .WithPriority(4)
               .WithProperty("x-generated-by", "qlv_kwx")
               .WithProperty("sequence", seq)
               .WithProperty("designation", "HVAC")
               .WithPayload(list)
               .Build();
  return *m;
}

void BM_BuildDispatchMessage(benchmark::State& state) {
  proton::value list = dispatchList();
  int64_t seq = 0;
  for (auto _ : state) {
    // A new sequence number each round, so every message differs in one application property.
    proton::message m = build(list, ++seq);
    // Inject is part of the measured cost; with the default propagator it leaves the message as it
    // was.
    Inject(core::Context::Background(), &m);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildDispatchMessage);

void BM_BuildAndEncodeDispatchMessage(benchmark::State& state) {
  proton::value list = dispatchList();
  int64_t seq = 0;
  // Reused across rounds; the counter reports the size of the last encoding.
  std::vector<char> bytes;
  for (auto _ : state) {
    proton::message m = build(list, ++seq);
    m.encode(bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BuildAndEncodeDispatchMessage);

// The same message's bytes from MessageEncoder, the values put straight into Proton's data.
void BM_EncodeDispatchMessage(benchmark::State& state) {
  // Made once outside the loop, so only Encode is measured.
  MessageEncoder encoder(
      MessageKind{"pubsub/vora/toshore/9/qlv/measurements.v1", std::chrono::seconds(60), 4});
  std::vector<std::pair<std::string, int>> fields;
  for (int i = 0; i < 150; ++i) fields.emplace_back("hvac_" + std::to_string(i), i);
  // std::map orders keys as strings (hvac_0, hvac_1, hvac_10, hvac_100, hvac_101 and so on), so
  // sorting by name writes the entries in that same order.
  std::sort(fields.begin(), fields.end());  // the order of the map above
  int64_t seq = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    auto m = encoder.Encode(
        std::chrono::system_clock::now(),
        [&](PropertyWriter& w) {
          // The same three application properties that build sets.
          w.Put("designation", "HVAC");
          w.Put("sequence", ++seq);
          w.Put("x-generated-by", "qlv_kwx");
        },
        [&](pn_data_t* d) {
          // Opens a list holding one map; each enter makes the following puts children of it, and
          // each entry is a string key followed by its value, typed by i % 3 as in dispatchList.
          pn_data_put_list(d);
          pn_data_enter(d);
          pn_data_put_map(d);
          pn_data_enter(d);
          for (const auto& [name, i] : fields) {
            pn_data_put_string(d, pn_bytes(name.size(), name.data()));
            switch (i % 3) {
              case 0:
                pn_data_put_short(d, static_cast<int16_t>(i));
                break;
              case 1:
                pn_data_put_uint(d, static_cast<uint32_t>(i * 1000));
                break;
              default:
                pn_data_put_bool(d, i % 2 == 0);
            }
          }
          // The first exit leaves the map, the second leaves the list.
          pn_data_exit(d);
          pn_data_exit(d);
          return 0;
        });
    if (!m) state.SkipWithError(m.error().Text().c_str());
    size = m->bytes.size();
    benchmark::DoNotOptimize(m->bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeDispatchMessage);

}  // namespace
}  // namespace qlv::amqp
