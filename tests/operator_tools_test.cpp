// The operator tools of the real binary: -version, -h, -check and -decode, run without the train's
// identity, on the example files and on broken sets written to a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace qlv::tests {
namespace {

using namespace std::chrono_literals;

// Status is -1 when the child has not exited within the wait in run; out and err hold whatever the
// child wrote to stdout and stderr up to that moment.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// BaseEnv without extras sets no VORA_RSU_* variables, so every tool runs without the train's
// identity; a 20 s timeout becomes status -1, and an empty workdir keeps the test's own directory,
// while QLV_SOURCE_DIR lets the relative example paths resolve.
Outcome run(std::vector<std::string> args, const std::filesystem::path& workdir = {}) {
  ChildProcess p(ServiceBinary(), {.args = std::move(args), .env = BaseEnv(), .workdir = workdir});
  const auto status = p.Wait(20s);
  return Outcome{status.value_or(-1), p.Stdout(), p.Stderr()};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// -version must succeed even though the identity check would fail: stdout starts with "qlv_kwx 1."
// and names the build.
TEST(ToolsTest, VersionWithoutIdentity) {
  const Outcome r = run({"-version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("qlv_kwx 1.")) << r.out;
  EXPECT_TRUE(has(r.out, " built on ")) << r.out;
}

// Both spellings print usage to stderr and exit 0 before the identity is checked, which is why
// "rsu type fetch error" must be absent.
TEST(ToolsTest, HelpWithoutIdentityListsTheTools) {
  for (const char* flag : {"-h", "--help"}) {
    const Outcome r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    for (const char* option : {"-check", "-decode", "-version", "-json", "path to the configuration file"})
      EXPECT_TRUE(has(r.err, option)) << flag << " " << option << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "rsu type fetch error")) << r.err;
  }
}

// Without a tool flag the identity check comes first: although the configuration cannot be read,
// exit 1 reports the missing identity rather than the configuration.
TEST(ToolsTest, ServiceStillChecksIdentityFirst) {
  const Outcome r = run({"-config", "/nonexistent.yml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, "rsu type fetch error")) << r.out << r.err;
}

// An undefined flag ends with status 2 and this message even when a valid tool flag is also given.
TEST(ToolsTest, UnknownOptionBesideATool) {
  const Outcome r = run({"-check", "-verbose"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "flag provided but not defined: -verbose")) << r.err;
}

// A warning (field 10 of the HVAC enumeration) still leaves 0 errors and exit 0, so warnings alone
// do not fail -check.
TEST(ToolsTest, CheckPassesOnTheExamples) {
  const Outcome r = run({"-check", "-config", "examples/qlv_kwx.yml"}, QLV_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "examples/qlv_kwx.yml: 0 errors")) << r.out;
  EXPECT_TRUE(has(r.out, "warning examples/enumerations/kwx_hvac.yml fields[10] (hvac_climate_profile)"))
      << r.out;
}

// Two items, a BIT in byte 0 and an INT16 in bytes 2–3, inside 4 bytes, each with a same-named
// field in kEnumeration, so the Clean case reports 0 errors, 0 warnings, 0 infos.
constexpr char kDatasets[] = R"(datasets:
  HVAC11:
    size_in_bytes: 4
    items:
      - {name: mode_auto, type: BIT, byte_offset: 0, bit_offset: 0}
      - {name: temperature, type: INT16, byte_offset: 2}
)";

// One field per dataset item with a matching type (boolean for BIT, short for INT16); the cases
// replace it to provoke enumeration findings.
constexpr char kEnumeration[] = R"(version: "1.0.0"
header: {identifier: kwx.test, rollingstock: KWX, version: "1"}
fields:
  - {name: mode_auto, type: boolean}
  - {name: temperature, type: short}
)";

// A complete, clean set in dir whose parts the cases replace.
struct SetFiles {
  std::string config;
  std::string datasets = kDatasets;
  std::string enumeration = kEnumeration;
};

// Every path in the configuration (log file, spool directory, enumeration base directory, datasets
// file) lies inside dir, so the entry count taken in ReportsAndExits would change if -check
// created a log directory or spool files.
std::string baseConfig(const TempDir& dir) {
  const std::string d = dir.path().string();
  return "server: {port: 8080}\n"
         "metrics: {chainmonitoring: true}\n"
         "logging: {stdout_level: info, log_files: [{filename: " +
         d + "/log/qlv_kwx.log}]}\n" + "chainmonitoring: {service: qlv_kwx, spool_directory: " + d +
         ", flush_interval: 1s}\n"
         "amqp: {url: \"amqp://127.0.0.1:1\", send_timeout: 1s}\n"
         "enumerations:\n  base_directory: " +
         d + "\n  files: [{name: e.yml, qlv_type: measurements}]\n" + "datasets: {filepath: " + d +
         "/datasets.yml}\n";
}

// A null config, datasets or enumeration selects the clean part; status is the expected exit code
// and line must appear on stdout.
struct CheckCase {
  const char* name;
  std::string (*config)(const TempDir&);  // nullptr: the base configuration
  const char* datasets;                   // nullptr: the clean datasets
  const char* enumeration;                // nullptr: the clean enumeration
  int status;
  const char* line;  // must appear in the output
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

// The three files are written first, so before is 3 for a normal case; -check must leave that
// count unchanged, showing it neither opens the log file nor spools chain-monitoring data.
TEST_P(CheckTest, ReportsAndExits) {
  const auto& c = GetParam();
  TempDir dir;
  dir.Write("datasets.yml", c.datasets ? c.datasets : kDatasets);
  dir.Write("e.yml", c.enumeration ? c.enumeration : kEnumeration);
  const auto cfg = dir.Write("qlv_kwx.yml", c.config ? c.config(dir) : baseConfig(dir));
  const auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});

  const Outcome r = run({"-check", "-config", cfg.string()});
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_TRUE(has(r.out, c.line)) << "missing: " << c.line << "\n" << r.out << r.err;
  // Nothing written: no log directory, no spool files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before);
}

// Test names come from CheckCase::name. ItemBeyondSize traces a size check: with size_in_bytes 2,
// an INT16 at byte_offset 2 covers bytes 2 and 3 and ends at byte 4, past the size, so status 1.
// EnumFedByInteger is an error too, while FieldNothingFills and UnusedItem are findings that leave
// the status at 0.
INSTANTIATE_TEST_SUITE_P(
    Sets, CheckTest,
    ::testing::Values(
        CheckCase{"Clean", nullptr, nullptr, nullptr, 0, ": 0 errors, 0 warnings, 0 infos"},
        CheckCase{"MissingConfig", [](const TempDir&) { return std::string("{"); }, nullptr, nullptr, 1,
                  "Cannot load configuration"},
        CheckCase{"NoChainMonitoring",
                  [](const TempDir& d) {
                    // Inserting "x" at the key turns it into "xchainmonitoring", so the
                    // chainmonitoring section is absent; -check counts that as an error and exits
                    // 1.
                    std::string c = baseConfig(d);
                    return c.replace(c.find("chainmonitoring: {service"), 0, "x");
                  },
                  nullptr, nullptr, 1,
                  "chainmonitoring: failed to configure chain monitoring: config cannot be nil"},
        CheckCase{"NoMetrics",
                  [](const TempDir& d) {
                    // The same insertion removes the metrics section; -check reports it but still
                    // exits 0, so missing metrics is not an error.
                    std::string c = baseConfig(d);
                    return c.replace(c.find("metrics: {"), 0, "x");
                  },
                  nullptr, nullptr, 0, "metrics: Cannot configure metrics: config cannot be nil"},
        CheckCase{"MissingDatasets",
                  [](const TempDir& d) {
                    // The datasets line is the last of baseConfig and "datasets:" occurs once, so
                    // replacing from that key to the end (npos count) swaps only the datasets path
                    // for one that does not exist.
                    std::string c = baseConfig(d);
                    return c.replace(c.find("datasets: {filepath: "), std::string::npos,
                                     "datasets: {filepath: /nonexistent/d.yml}\n");
                  },
                  nullptr, nullptr, 1, "error /nonexistent/d.yml: unable to load datasets configuration"},
        CheckCase{"InvalidItem", nullptr,
                  "datasets:\n  D:\n    size_in_bytes: 1\n    items:\n      - {name: x, type: INT8, "
                  "byte_offset: 0}\n",
                  nullptr, 1, "invalid datasets configuration"},
        CheckCase{"EnumerationNotYAML", nullptr, nullptr, "fields: [", 1, "/e.yml: "},
        CheckCase{"ItemBeyondSize", nullptr,
                  "datasets:\n  HVAC11:\n    size_in_bytes: 2\n    items:\n"
                  "      - {name: mode_auto, type: BIT, byte_offset: 0}\n"
                  "      - {name: temperature, type: INT16, byte_offset: 2}\n",
                  nullptr, 1,
                  "datasets.HVAC11.items[1] (temperature): INT16 at byte_offset 2 ends at byte 4"},
        CheckCase{"EnumFedByInteger", nullptr, nullptr,
                  "version: \"1.0.0\"\nheader: {identifier: t, rollingstock: KWX, version: \"1\"}\nfields:\n"
                  "  - {name: temperature, type: enum, enum: [{name: cold, value: 0}]}\n",
                  1, "fields[0] (temperature): type enum can never take a decoded INT16: always null"},
        CheckCase{"FieldNothingFills", nullptr, nullptr,
                  "version: \"1.0.0\"\nheader: {identifier: t, rollingstock: KWX, version: \"1\"}\nfields:\n"
                  "  - {name: mode_auto, type: boolean}\n  - {name: humidity, type: ushort}\n",
                  0, "warning"},
        CheckCase{"UnusedItem", nullptr, nullptr,
                  "version: \"1.0.0\"\nheader: {identifier: t, rollingstock: KWX, version: \"1\"}\nfields:\n"
                  "  - {name: mode_auto, type: boolean}\n",
                  0, "datasets.HVAC11.items[1] (temperature): no enumeration uses this item"}),
    [](const auto& info) { return info.param.name; });

// Decodes the example capture offline and prints the intake answer the service would give, each
// enumeration's fields with type and value (null for one that nothing fills), message properties,
// and the log lines; "log lines (0):" requires that this capture produces no log output.
TEST(ToolsTest, DecodeExampleCapture) {
  const Outcome r =
      run({"-decode", "examples/capture.json", "-config", "examples/qlv_kwx.yml"}, QLV_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line :
       {"intake answer: 204", "enumeration kwx.hvac.measurements", "m116A8_Outside_temperature  short    215",
        "hvac_climate_profile        null", "Comstatus_HVAC12            boolean  false",
        "x-generated-by string qlv_kwx", "m10A1_Energy_counter_kWh    uint     123456", "log lines (0):"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
}

// Flags are accepted both as "-flag value" and "-flag=value"; -json turns the report into JSON
// with the status and each field's name, type and value, nulls included.
TEST(ToolsTest, DecodeJSON) {
  const Outcome r =
      run({"-decode=examples/capture.json", "-json", "-config=examples/qlv_kwx.yml"}, QLV_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* part : {"\"status\": 204", "\"name\": \"m116A8_Compressor_hours\"", "\"type\": \"ushort\"",
                           "\"value\": 1042", "\"value\": null", "\"name\": \"designation\""})
    EXPECT_TRUE(has(r.out, part)) << part << "\n" << r.out;
}

// The capture pairs HVAC11 with data the service measures as 2 bytes against the 6 the example
// datasets configuration expects, and adds the set type "Nope" that has no dataset; both warnings
// appear in the decode report.
TEST(ToolsTest, DecodeShowsTheWarningsTheServiceWouldLog) {
  TempDir dir;
  // HVAC11 two bytes short, and a dataset nobody describes.
  const auto capture = dir.Write("c.json",
                                 R"({"header": {"messageType": "TrainSystemsMonitoringDataMeasurements"},
          "trainSystemsMonitoringDataMeasurements": [
            {"measurementDateTime": "2026-12-16T08:52:57Z", "data": "AQA=", "measurementSetType": "HVAC11"},
            {"measurementDateTime": "2026-12-16T08:52:57Z", "data": "AQA=", "measurementSetType": "Nope"}]})");
  const Outcome r = run({"-decode", capture.string(), "-config", "examples/qlv_kwx.yml"}, QLV_SOURCE_DIR);
  EXPECT_TRUE(has(r.out, "received 2 bytes in data, while expecting 6 for dataset HVAC11")) << r.out;
  EXPECT_TRUE(has(r.out, "no dataset specification available for incoming datasets: [Nope]")) << r.out;
}

// A header that is a number instead of an object cannot be decoded as a measurements request: the
// report shows answer 400 with the warning, and the tool exits 1.
TEST(ToolsTest, DecodeRejectsABrokenBody) {
  TempDir dir;
  const auto capture = dir.Write("c.json", "{\"header\": 5}");
  const Outcome r = run({"-decode", capture.string(), "-config", "examples/qlv_kwx.yml"}, QLV_SOURCE_DIR);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "intake answer: 400")) << r.out;
  EXPECT_TRUE(has(r.out, "warning: failed to decode measurements request")) << r.out;
}

// -decode must load the configuration; an unreadable path exits 1 with "Cannot load configuration"
// on stderr, and the missing identity is not what stops it.
TEST(ToolsTest, DecodeNeedsALoadableSet) {
  const Outcome r = run({"-decode", "examples/capture.json", "-config", "/nonexistent.yml"}, QLV_SOURCE_DIR);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Cannot load configuration")) << r.err;
}

}  // namespace
}  // namespace qlv::tests
