// Decoding one intake message of the production shape (40 measurements, about 10 KB): straight from the
// request buffer into the record, against building the ordered tree first as the intake once did.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <span>
#include <spanstream>

#include "intake/request.h"

namespace qlv::intake {
namespace {

const std::string& body() {
  static const std::string text = [] {
    std::string list;
    for (int i = 0; i < 40; ++i) {
      if (i) list += ",";
      list += fmt::format(
          R"({{"device": {{"deviceName": "KWX-TCMS", "serialNumber": "SN{:04d}", "softwareConfiguration": "1.4.2"}},)"
          R"( "measurementDateTime": "2026-03-01T08:00:{:02d}.{:03d}Z",)"
          R"( "data": "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8BI0VniavN7wEj",)"
          R"( "measurementSetType": "DS{:02d}"}})",
          i, i, i * 7, i);
    }
    return R"({"header": {"sequenceNumber": 17, "rollingStockNumber": "4711", "messageCreation": )"
           R"("2026-03-01T08:00:00Z", "messageType": "TrainSystemsMonitoringDataMeasurements"},)"
           R"( "trainSystemsMonitoringDataMeasurements": [)" +
           list + "]}";
  }();
  return text;
}

void BM_DecodeMeasurementsRequest(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto req = DecodeMeasurementsRequest(text);
    if (!req) state.SkipWithError(req.error().Text().c_str());
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeMeasurementsRequest);

// The same body through nlohmann's event parser alone: the way every unusual body takes.
void BM_DecodeWithEvents(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto req = detail::DecodeWithEvents(text);
    if (!req) state.SkipWithError(req.error().Text().c_str());
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeWithEvents);

// The tree alone (no decoding into the record): what the former intake paid before it could start.
void BM_OrderedTreeOnly(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    nlohmann::ordered_json root;
    std::ispanstream in{std::span<const char>(text.data(), text.size())};
    in >> root;
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OrderedTreeOnly);

}  // namespace
}  // namespace qlv::intake
