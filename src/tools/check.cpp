/*
 * Checks a service configuration and collects findings instead of stopping at the first error.
 * LoadSet loads the configuration, metrics, chain monitoring, AMQP endpoint, datasets and
 * measurement enumerations into a LoadedSet, recording what fails. CrossCheck maps each value name
 * to the dataset items and ComStatus units that produce it. It then tests each enumeration field
 * against those sources by probing the real list builder with sample values, to find types it
 * would turn into null. FormatFinding renders a finding on one line, and Passed fails only on
 * errors.
 */
#include "tools/check.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "amqp/endpoint.h"
#include "chainmonitoring/spooler.h"
#include "config/loader.h"
#include "core/context.h"
#include "core/path.h"
#include "core/wait_group.h"
#include "logging/logging.h"
#include "measurements/measurement.h"
#include "metrics/metrics.h"

namespace qlv::tools {

namespace {

// Passed to the loader both as the service name and as argv[0].
constexpr char kServiceName[] = "qlv_kwx";
// Only enumeration files whose qlv_type equals this are loaded and cross-checked.
constexpr char kEnumerationKind[] = "measurements";

using enumerations::Field;
using enumerations::Value;
using measurements::MeasurementType;

// One line per finding: joined errors become "; "-separated.
std::string oneLine(std::string_view text) {
  // Each newline becomes "; " and other characters are copied, so a and b on two lines give "a;
  // b".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  return out;
}

Finding finding(Severity s, std::string file, std::string field, std::string message) {
  // Only the message is flattened; file and field are kept as given.
  return Finding{s, std::move(file), std::move(field), oneLine(message)};
}

// Where a value name comes from.
struct Source {
  std::string dataset;  // empty for a ComStatus unit
  std::size_t index = 0;
  MeasurementType type;  // BIT for a ComStatus unit (it decodes to a boolean)
};

std::string describe(const Source& s) {
  if (s.dataset.empty()) return "ComStatus unit";
  return fmt::format("dataset {} item {} ({})", s.dataset, s.index, s.type.String());
}

// The names parseComStatusName gives for some 3-byte record.
const std::set<std::string>& comStatusNames() {
  // Built once on first call. Every kind and unit byte pair is tried with the third byte 0, 65536
  // records in all, and each name parseComStatusName gives is kept in sorted, deduplicated form.
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (int kind = 0; kind < 256; ++kind) {
      for (int unit = 0; unit < 256; ++unit) {
        const std::array<std::uint8_t, 3> record{static_cast<std::uint8_t>(kind),
                                                 static_cast<std::uint8_t>(unit), 0};
        if (auto name = measurements::parseComStatusName(record)) out.insert(*name);
      }
    }
    return out;
  }();
  return names;
}

// Whether the list builder turns `value` into a non-null element for `field` (a top-level field, or a
// bitfield holding only the member `field`).
bool accepts(const Field& field, const Field* bitfield, const Value& value) {
  // A one-field probe, so a working build yields exactly one element and the verdict depends on
  // this field alone.
  enumerations::EnumerationV1 probe;
  if (bitfield) {
    Field holder = *bitfield;
    holder.Fields = {field};
    probe.Fields.push_back(std::move(holder));
  } else {
    probe.Fields.push_back(field);
  }
  // The lookup gives value for the probed name and an empty Value for any other name.
  auto lookup = [&](const std::string& name) -> core::Expected<Value> {
    if (name == field.Name) return value;
    return Value{};
  };
  const auto result = enumerations::MakeEnumerationList(probe, lookup);
  // A build error, a count other than one, or an absent element all count as rejection.
  return !result.err && result.values.size() == 1 && !result.values[0].IsAbsent();
}

template <typename T>
Value typed(long long v) {
  // Callers pass only values inside rangeOf(type), so the cast keeps each value as it is.
  return Value(static_cast<T>(v));
}

Value sample(const MeasurementType& type, long long v) {
  switch (type.GetKind()) {
    case MeasurementType::Kind::kBit:
      return Value(v != 0);
    case MeasurementType::Kind::kInt16:
      return typed<std::int16_t>(v);
    case MeasurementType::Kind::kUint16:
      return typed<std::uint16_t>(v);
    case MeasurementType::Kind::kUint32:
      return typed<std::uint32_t>(v);
    case MeasurementType::Kind::kInvalid:
      break;
  }
  return Value{};
}

struct Range {
  long long min = 0;
  long long max = 0;
};

Range rangeOf(const MeasurementType& type) {
  switch (type.GetKind()) {
    case MeasurementType::Kind::kBit:
      // Each range holds the decoded type's full span as long long; kUint32's maximum fits because
      // long long has at least 64 bits.
      return {0, 1};
    case MeasurementType::Kind::kInt16:
      return {std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()};
    case MeasurementType::Kind::kUint16:
      return {0, std::numeric_limits<std::uint16_t>::max()};
    case MeasurementType::Kind::kUint32:
      return {0, std::numeric_limits<std::uint32_t>::max()};
    case MeasurementType::Kind::kInvalid:
      break;
  }
  return {0, 0};
}

// How `field` takes the values of `type`: nothing, all, or a sub-range. Assumes acceptance is one
// contiguous range around 0 (as for every integer conversion), found by bisection.
std::optional<std::string> typeProblem(const Field& field, const Field* bitfield, const MeasurementType& type,
                                       Severity& severity) {
  const Range r = rangeOf(type);
  auto ok = [&](long long v) { return accepts(field, bitfield, sample(type, v)); };
  // A boolean has only two values, so both are probed directly instead of bisecting.
  if (type.GetKind() == MeasurementType::Kind::kBit) {
    if (!ok(0) || !ok(1)) {
      severity = Severity::kError;
      return fmt::format("type {} can never take a decoded boolean: always null", field.Type);
    }
    return std::nullopt;
  }
  if (!ok(0)) {
    severity = Severity::kError;
    return fmt::format("type {} can never take a decoded {}: always null", field.Type, type.String());
  }
  std::vector<std::string> limits;
  // Bisection keeps ok(good) true and ok(bad) false. For kUint16 and a field accepting up to 255,
  // it narrows 0..65535 to good 255 and bad 256, reporting "above 255".
  if (!ok(r.max)) {
    long long good = 0, bad = r.max;
    while (bad - good > 1) {
      const long long mid = good + (bad - good) / 2;
      (ok(mid) ? good : bad) = mid;
    }
    limits.push_back(fmt::format("above {}", good));
  }
  // The mirror search on the negative side, for signed types only. For kInt16 and acceptance down
  // to -128, it ends at good -128 and bad -129, giving "below -128".
  if (r.min < 0 && !ok(r.min)) {
    long long good = 0, bad = r.min;
    while (good - bad > 1) {
      const long long mid = good - (good - bad) / 2;
      (ok(mid) ? good : bad) = mid;
    }
    limits.push_back(fmt::format("below {}", good));
  }
  if (limits.empty()) return std::nullopt;
  // A partial range is only a warning, since values inside it still come through.
  severity = Severity::kWarning;
  return fmt::format("type {} fed by {} values fails {}", field.Type, type.String(),
                     fmt::join(limits, " and "));
}

}  // namespace

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kInfo:
      return "info";
  }
  // Values outside the enumeration fall back to "error".
  return "error";
}

std::string FormatFinding(const Finding& f) {
  // With no field the result is "warning a.json: text"; with one it is "warning a.json amqp.url:
  // text".
  if (f.field.empty()) return fmt::format("{} {}: {}", SeverityName(f.severity), f.file, f.message);
  return fmt::format("{} {} {}: {}", SeverityName(f.severity), f.file, f.field, f.message);
}

bool Passed(const std::vector<Finding>& findings) {
  for (const auto& f : findings) {
    if (f.severity == Severity::kError) return false;
  }
  return true;
}

std::vector<std::string> EnumerationPaths(const config::Enumerations& config, std::string_view kind) {
  std::vector<std::string> paths;
  for (const auto& file : config.files) {
    // Paths keep the order of config.files and are joined onto base_directory.
    if (file.qlv_type == kind) paths.push_back(core::JoinPath(config.base_directory, file.name));
  }
  return paths;
}

std::vector<Finding> LoadSet(const std::string& configPath, LoadedSet& set) {
  std::vector<Finding> out;
  // The loaders' own log lines repeat what the findings say.
  const logging::ScopedCapture quiet(logging::Level::kPanic);
  set.configPath = configPath;
  const std::vector<std::string> args{kServiceName, "-config", configPath};
  set.config = config::NewServiceConfig();
  // A configuration that does not load ends the check at once, because every later step reads cfg.
  if (core::Error err = config::LoadIntoForService(set.config, kServiceName, config::NewEnvMapping(), args)) {
    out.push_back(finding(Severity::kError, configPath, "", "Cannot load configuration: " + err.Text()));
    return out;
  }
  const config::ServiceConfig& cfg = set.config;

  {
    // Only the verdict is wanted: no build-information task, nothing served.
    auto ctx = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    // With an empty BuildInfoConfig, any task Configure starts on wg is cancelled and waited for
    // before ctx and wg leave scope. A failure is only a warning.
    if (core::Error err = metrics::Configure(ctx, wg, cfg.Metrics, metrics::BuildInfoConfig{})) {
      out.push_back(
          finding(Severity::kWarning, configPath, "metrics",
                  "Cannot configure metrics: " + err.Text() + " (the service runs without metrics)"));
    }
    ctx->Cancel();
    wg.Wait();
  }
  // Chain-monitoring and AMQP failures are errors but do not stop the remaining checks.
  if (core::Error err = chainmonitoring::Validate(cfg.ChainMonitoringConfig)) {
    out.push_back(finding(Severity::kError, configPath, "chainmonitoring",
                          "failed to configure chain monitoring: " + err.Text()));
  }
  if (auto endpoint = amqp::ParseEndpoint(cfg.AMQP.url); !endpoint) {
    out.push_back(finding(Severity::kError, configPath, "amqp.url", endpoint.error().Text()));
  }

  set.datasetsPath = cfg.Datasets.filepath;
  if (auto file = measurements::LoadDatasetsFile(cfg.Datasets.filepath); !file) {
    // An empty path is the configuration's fault.
    out.push_back(finding(Severity::kError, set.datasetsPath.empty() ? configPath : set.datasetsPath,
                          set.datasetsPath.empty() ? "datasets.filepath" : "",
                          "unable to load datasets configuration: " + file.error().Text()));
  } else {
    // Datasets are kept for CrossCheck whenever the file loads, even when validation then fails.
    set.datasets = std::move(file->datasets);
    if (core::Error err = measurements::Validate(set.datasets)) {
      out.push_back(finding(Severity::kError, set.datasetsPath, "datasets",
                            "invalid datasets configuration: " + err.Text()));
    }
  }

  const std::vector<std::string> paths = EnumerationPaths(cfg.Enumerations, kEnumerationKind);
  // On full success, the i-th loaded file is paired with the i-th configured path, stopping at the
  // shorter list.
  if (auto loaded = enumerations::LoadEnumerationTypeFiles(cfg.Enumerations, kEnumerationKind)) {
    for (std::size_t i = 0; i < loaded->size() && i < paths.size(); ++i)
      set.enumerations.push_back({paths[i], (*loaded)[i]});
  } else if (paths.empty()) {
    out.push_back(finding(Severity::kError, configPath, "enumerations.files", loaded.error().Text()));
  } else {
    // Name the failing files one by one; cross-check the ones that load.
    const enumerations::EnumerationFilesReader reader;
    for (const auto& path : paths) {
      if (auto one = reader.readFile(path)) {
        set.enumerations.push_back({path, std::move(*one)});
      } else {
        out.push_back(finding(Severity::kError, path, "", one.error().Text()));
      }
    }
  }
  return out;
}

std::vector<Finding> CrossCheck(const LoadedSet& set) {
  std::vector<Finding> out;
  const std::string& dsPath = set.datasetsPath;

  // Value name -> where it comes from, in dataset order.
  std::map<std::string, std::vector<Source>> sources;
  for (const auto& [name, entry] : set.datasets) {
    for (std::size_t i = 0; i < entry.items.size(); ++i) {
      const auto& item = entry.items[i];
      const std::string where = fmt::format("datasets.{}.items[{}] ({})", name, i, item.name);
      // An item ends at byte_offset plus its type size: a 2-byte item at offset 10 in an 11-byte
      // dataset ends at 12 and is reported. An invalid type skips this check but still becomes a
      // source.
      const long long end = item.byte_offset + item.type.GetSize();
      if (item.type.Valid() && end > entry.size_in_bytes) {
        out.push_back(finding(Severity::kError, dsPath, where,
                              fmt::format("{} at byte_offset {} ends at byte {}, beyond size_in_bytes {}: "
                                          "never decoded",
                                          item.type.String(), item.byte_offset, end, entry.size_in_bytes)));
      }
      sources[item.name].push_back(Source{name, i, item.type});
    }
  }
  // Each ComStatus name is added as a BIT source with no dataset, so a field fed only by ComStatus
  // units is not reported as unfilled.
  for (const auto& name : comStatusNames()) sources[name].push_back(Source{"", 0, MeasurementType("BIT")});

  for (const auto& [name, from] : sources) {
    // Only distinct datasets count: repeats within one dataset and ComStatus sources never raise
    // this warning.
    std::set<std::string> datasets;
    for (const auto& s : from) {
      if (!s.dataset.empty()) datasets.insert(s.dataset);
    }
    if (datasets.size() > 1) {
      out.push_back(finding(Severity::kWarning, dsPath, name,
                            fmt::format("value name produced by datasets {}: which one wins is not fixed",
                                        fmt::join(datasets, ", "))));
    }
  }

  // Holds the names referenced by any enumeration field; checkField fills it and the unused-item
  // pass reads it.
  std::set<std::string> used;
  auto checkField = [&](const std::string& path, const std::string& where, const Field& field,
                        const Field* bitfield) {
    // A name counts as used even when no source fills it.
    used.insert(field.Name);
    const auto it = sources.find(field.Name);
    if (it == sources.end()) {
      out.push_back(
          finding(Severity::kWarning, path, where,
                  bitfield ? fmt::format("no dataset item or ComStatus unit fills this member: the "
                                         "bitfield {} is always null",
                                         bitfield->Name)
                           : std::string("no dataset item or ComStatus unit fills this value: always null")));
      return;
    }
    // Every distinct decoded type that can feed the field.
    std::map<std::string, const Source*> byType;
    // emplace keeps the first source for each type string, so each decoded type is reported once,
    // naming its first source.
    for (const auto& s : it->second) byType.emplace(s.type.String(), &s);
    for (const auto& [typeName, s] : byType) {
      if (!s->type.Valid()) continue;
      // typeProblem overwrites this whenever it reports a problem.
      Severity severity = Severity::kWarning;
      if (auto problem = typeProblem(field, bitfield, s->type, severity)) {
        out.push_back(finding(severity, path, where, fmt::format("{} (from {})", *problem, describe(*s))));
      }
    }
  };

  for (const auto& e : set.enumerations) {
    const auto& fields = e.file->Fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      // Members of booleans and antivalents fields are checked one by one with their parent as
      // bitfield. "null" fields are skipped, and any other field is checked at top level.
      if (f.Type == "booleans" || f.Type == "antivalents") {
        for (std::size_t j = 0; j < f.Fields.size(); ++j) {
          checkField(e.path, fmt::format("fields[{}].fields[{}] ({})", i, j, f.Fields[j].Name), f.Fields[j],
                     &f);
        }
      } else if (f.Type != "null") {
        checkField(e.path, fmt::format("fields[{}] ({})", i, f.Name), f, nullptr);
      }
    }
  }

  for (const auto& [name, entry] : set.datasets) {
    for (std::size_t i = 0; i < entry.items.size(); ++i) {
      const auto& item = entry.items[i];
      // Use goes by name, so a field naming an item marks every same-named item in all datasets as
      // used. Unused items give only info and never fail the check.
      if (used.contains(item.name)) continue;
      out.push_back(finding(Severity::kInfo, dsPath,
                            fmt::format("datasets.{}.items[{}] ({})", name, i, item.name),
                            "no enumeration uses this item"));
    }
  }
  return out;
}

}  // namespace qlv::tools
