// Cost of building one dispatch message (150 typed values in one map, as the dispatch sends them) and
// of encoding it with Proton.
#include <benchmark/benchmark.h>

#include <map>

#include "amqp/message_builder.h"
#include "amqp/tracing.h"

namespace qlv::amqp {
namespace {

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
  return proton::value(std::vector<proton::value>{proton::value(values)});
}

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
    proton::message m = build(list, ++seq);
    Inject(core::Context::Background(), &m);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildDispatchMessage);

void BM_BuildAndEncodeDispatchMessage(benchmark::State& state) {
  proton::value list = dispatchList();
  int64_t seq = 0;
  std::vector<char> bytes;
  for (auto _ : state) {
    proton::message m = build(list, ++seq);
    m.encode(bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BuildAndEncodeDispatchMessage);

}  // namespace
}  // namespace qlv::amqp
