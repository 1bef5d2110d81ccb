// A dispatch of stored blocks: the example datasets and enumeration files compiled into a decode plan,
// then blocks made of the input decoded into values, each enumeration's list built and its message body
// encoded, and the debug mapping formed. Blocks are any length and any content, as the source sends them.
//
// Input: records of [name selector][length][length bytes]; the selector picks one of the datasets, the
// ComStatus units the enumerations name, or a name without a dataset.
#include <proton/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "enumerations/builders.h"
#include "enumerations/enumeration_files.h"
#include "logging/logging.h"
#include "measurements/datasets.h"
#include "measurements/decode_plan.h"

namespace {

using namespace qlv;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Setup {
  measurements::Datasets datasets;
  enumerations::EnumerationList enumerations;
  std::unique_ptr<measurements::DecodePlan> plan;
  std::vector<std::string> names;

  Setup() {
    const std::filesystem::path examples = QLV_EXAMPLES_DIR;
    auto file = measurements::ParseDatasetsFile(readFile(examples / "datasets.yml"));
    if (!file) std::abort();
    datasets = file->datasets;
    for (const auto& entry : std::filesystem::directory_iterator(examples / "enumerations")) {
      std::istringstream in(readFile(entry.path()));
      auto v1 = enumerations::Parse(in);
      if (!v1) std::abort();
      enumerations.push_back(std::make_shared<const enumerations::EnumerationV1>(std::move(*v1)));
    }
    plan = std::make_unique<measurements::DecodePlan>(datasets, enumerations);
    for (const auto& [name, entry] : datasets) names.push_back(name);
    for (const auto& e : enumerations) {
      for (const auto& f : e->Fields) {
        if (f.Name.starts_with("Comstatus")) names.push_back(f.Name);
      }
    }
    names.push_back("NoSuchDataset");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static logging::ScopedCapture quiet(logging::Level::kPanic);
  static const Setup setup;
  std::map<std::string, measurements::Measurement> store;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::string& name = setup.names[data[i] % setup.names.size()];
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    const std::uint8_t* begin = data + i + 2;
    store[name] = measurements::Measurement{core::Time{}, std::vector<std::uint8_t>(begin, begin + n)};
    i += 2 + n;
  }
  auto values = setup.plan->NewValues();
  setup.plan->Decode(store, values);
  (void)setup.plan->Mapping(store, values);
  for (std::size_t e = 0; e < setup.plan->EnumerationCount(); ++e) {
    auto list = setup.plan->Enumeration(e).Build(values);
    proton::value body;
    enumerations::EncodeMeasurementBody(body, "fuzz", std::chrono::system_clock::time_point{}, list.values);
  }
  return 0;
}
