/*
 * Exercises the loader end to end: YAML text, environment layers, key-case matching, value
 * conversion, error texts and the command line. Most tests pass an in-memory FileReader and an
 * explicit Environment, so results do not depend on the host's files or variables. TempDir backs
 * the tests that need real files and the operating system's error texts. Many tests are tables of
 * cases run in a loop with a fresh record each time and a trace naming the case.
 */
#include "config/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/decode.h"

namespace qlv::config {
namespace {

using namespace std::chrono_literals;

// Makes a unique directory under the system temporary directory and removes it, with everything
// written into it, when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlv_config_XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the string's writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string p = (std::filesystem::path(path_) / name).string();
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Loads `yaml` (as the one file) with the service's mapping table and the given environment.
core::Error load(ServiceConfig& cfg, const std::string& yaml, const Environment& env) {
  // Returns the same text for any path; `yaml` is captured by reference and must outlive the call.
  const FileReader files = [&](const std::string&) -> core::Expected<std::string> { return yaml; };
  // The path is never opened; it only appears in error texts.
  const std::string paths[] = {"/etc/vora/qlv_kwx.yml"};
  const EnvMapping mapping = NewEnvMapping();
  // The prefix is upper-cased by the loader, so the variables these tests set start with
  // "QLV_KWX__".
  return LoadIntoMultiple(cfg, "qlv_kwx", files, paths, &mapping, &env);
}

// Covers every section, including forms the decoder must convert: hex 0x10, "True" as a bool, the
// compound duration 1m30s, a log file with its optional fields left out, and an unknown section
// that must be ignored.
constexpr const char* kFullFile = R"(
server:
  port: 8080
  max_body_bytes: 1048576
  handler_threads: 4
  max_inflight_body_bytes: 33554432
metrics:
  chainmonitoring: true
  prometheus:
    port: 9090
    enabled: true
logging:
  stdout_level: debug
  disable_stdout: false
  stdout_formatter: json
  log_files:
    - filename: /var/log/a.log
      level_filter: warn
      size_limit_in_mb: 1
    - filename: /var/log/b.log
chainmonitoring:
  service: qlv
  spool_directory: /var/lib/check_mk_agent/spool
  spool_file_name: qlv
  flush_interval: 5s
  aggregation_interval: 1m30s
  is_disabled: false
amqp:
  url: amqps://broker:5671
  authentication: sasl_plain
  credential: user
  secret: pass
  send_timeout: 500ms
  receive_timeout: 2s
  accept_message_timeout: 1h
  max_failures_until_reconnect: 3
  max_timeouts_until_reconnect: 0x10
  identifier: qlv-kwx
  debug_tls: True
enumerations:
  base_directory: /etc/vora/enums
  files:
    - name: measurements.yml
      qlv_type: measurements
      frequency: 10s
datasets:
  filepath: /etc/vora/datasets.yml
hvacs: [HVAC11, HVAC12]
unknown_section:
  whatever: 1
)";

// Every key of the file lands in its field with its value form.
TEST(LoadIntoMultipleTest, FileFillsEveryKey) {
  ServiceConfig cfg;
  // An Error converts to false on success, so ASSERT_FALSE means the load worked.
  ASSERT_FALSE(load(cfg, kFullFile, {}));
  EXPECT_EQ(cfg.Server.port, 8080);
  EXPECT_EQ(cfg.Server.max_body_bytes, 1048576);
  EXPECT_EQ(cfg.Server.handler_threads, 4);
  EXPECT_EQ(cfg.Server.max_inflight_body_bytes, 33554432);
  ASSERT_TRUE(cfg.Metrics);
  EXPECT_TRUE(cfg.Metrics->chainmonitoring);
  ASSERT_TRUE(cfg.Metrics->prometheus);
  EXPECT_EQ(cfg.Metrics->prometheus->port, 9090);
  EXPECT_TRUE(cfg.Metrics->prometheus->enabled);
  EXPECT_EQ(cfg.LoggingConfig.stdout_level, "debug");
  EXPECT_EQ(cfg.LoggingConfig.stdout_formatter, "json");
  ASSERT_EQ(cfg.LoggingConfig.log_files.size(), 2u);
  EXPECT_EQ(cfg.LoggingConfig.log_files[0].filename, "/var/log/a.log");
  EXPECT_EQ(cfg.LoggingConfig.log_files[0].level_filter, "warn");
  EXPECT_EQ(cfg.LoggingConfig.log_files[0].size_limit_in_mb, 1);
  // The second log file names only its filename, so its optional fields stay unset.
  EXPECT_EQ(cfg.LoggingConfig.log_files[1].level_filter, std::nullopt);
  EXPECT_EQ(cfg.LoggingConfig.log_files[1].size_limit_in_mb, std::nullopt);
  ASSERT_TRUE(cfg.ChainMonitoringConfig);
  EXPECT_EQ(cfg.ChainMonitoringConfig->service, "qlv");
  EXPECT_EQ(cfg.ChainMonitoringConfig->flush_interval, 5s);
  // 1m30s is 60s + 30s = 90s.
  EXPECT_EQ(cfg.ChainMonitoringConfig->aggregation_interval, 90s);
  EXPECT_EQ(cfg.AMQP.url, "amqps://broker:5671");
  EXPECT_EQ(cfg.AMQP.authentication, "sasl_plain");
  EXPECT_EQ(cfg.AMQP.secret, "pass");
  EXPECT_EQ(cfg.AMQP.send_timeout, 500ms);
  EXPECT_EQ(cfg.AMQP.accept_message_timeout, 1h);
  EXPECT_EQ(cfg.AMQP.max_failures_until_reconnect, 3);
  // The hex text 0x10 is read as 16.
  EXPECT_EQ(cfg.AMQP.max_timeouts_until_reconnect, 16);
  EXPECT_TRUE(cfg.AMQP.debug_tls);
  EXPECT_EQ(cfg.Enumerations.base_directory, "/etc/vora/enums");
  ASSERT_EQ(cfg.Enumerations.files.size(), 1u);
  EXPECT_EQ(cfg.Enumerations.files[0].qlv_type, "measurements");
  EXPECT_EQ(cfg.Enumerations.files[0].frequency, 10s);
  EXPECT_EQ(cfg.Datasets.filepath, "/etc/vora/datasets.yml");
  EXPECT_EQ(cfg.HVACs, (std::vector<std::string>{"HVAC11", "HVAC12"}));
}

// An empty file loads and leaves every field at its zero value.
TEST(LoadIntoMultipleTest, EmptyFileKeepsZeroRecord) {
  // An empty text, a comment, a bare document marker and a null document each yield no keys, so
  // every field keeps its default.
  for (const char* yaml : {"", "# only a comment\n", "---\n", "~\n"}) {
    ServiceConfig cfg;
    EXPECT_FALSE(load(cfg, yaml, {})) << yaml;
    EXPECT_EQ(cfg.Server.port, 0);
    EXPECT_FALSE(cfg.Metrics);
    EXPECT_FALSE(cfg.ChainMonitoringConfig);
    EXPECT_TRUE(cfg.Datasets.filepath.empty());
  }
}

// Environment layers: prefixed variables override the file, mapped ones override prefixed ones, and the
// prefix is case-sensitive.
TEST(LoadIntoMultipleTest, EnvironmentLayers) {
  struct Case {
    const char* name;
    std::string yaml;
    Environment env;
    std::function<void(const ServiceConfig&)> check;
  };
  // The loader builds the mapped layer after the prefixed one, so the mapped value wins in both
  // orders; the lower-case prefix fails the case-sensitive match and the file's port stays.
  const std::vector<Case> cases = {
      {"prefixed overrides file",
       "server:\n  port: 1\n",
       {"QLV_KWX__SERVER__PORT=8080"},
       [](const ServiceConfig& c) { EXPECT_EQ(c.Server.port, 8080); }},
      {"mapped wins over prefixed",
       "",
       {"AMQP_SECRET=mapped", "QLV_KWX__AMQP__SECRET=prefixed"},
       [](const ServiceConfig& c) { EXPECT_EQ(c.AMQP.secret, "mapped"); }},
      {"mapped wins whatever the order",
       "",
       {"QLV_KWX__AMQP__SECRET=prefixed", "AMQP_SECRET=mapped"},
       [](const ServiceConfig& c) { EXPECT_EQ(c.AMQP.secret, "mapped"); }},
      {"lower-case prefix ignored",
       "server:\n  port: 1\n",
       {"qlv_kwx__server__port=8080"},
       [](const ServiceConfig& c) { EXPECT_EQ(c.Server.port, 1); }},
      {"nested key with underscores",
       "",
       {"QLV_KWX__AMQP__SEND_TIMEOUT=10s", "QLV_KWX__LOGGING__STDOUT_LEVEL=warn"},
       [](const ServiceConfig& c) {
         // Single underscores survive the split, so SEND_TIMEOUT reaches the key send_timeout.
         EXPECT_EQ(c.AMQP.send_timeout, 10s);
         EXPECT_EQ(c.LoggingConfig.stdout_level, "warn");
       }},
      {"env merges into a file section",
       "amqp:\n  url: amqp://a\n  secret: s\n",
       {"QLV_KWX__AMQP__URL=amqp://b"},
       [](const ServiceConfig& c) {
         // The merge is per key: the variable replaces only the url, and the file's secret is
         // kept.
         EXPECT_EQ(c.AMQP.url, "amqp://b");
         EXPECT_EQ(c.AMQP.secret, "s");
       }},
      {"enabled alone creates metrics sections",
       "",
       {"PROMETHEUS_METRICS_ENABLED=true"},
       [](const ServiceConfig& c) {
         // Setting one nested key creates the optional sections along its path.
         ASSERT_TRUE(c.Metrics);
         ASSERT_TRUE(c.Metrics->prometheus);
         EXPECT_TRUE(c.Metrics->prometheus->enabled);
         // No layer sets the port, so it stays 0; the unrelated optional section stays absent.
         EXPECT_EQ(c.Metrics->prometheus->port, 0);
         EXPECT_FALSE(c.ChainMonitoringConfig);
       }},
      {"every mapped variable",
       "",
       {"DISABLE_STDOUT=TRUE", "AMQP_URL=amqp://u", "AMQP_CREDENTIAL=c", "AMQP_SECRET=s",
        "ENUMERATIONS_BASE_DIR=/e", "DATASETS_FILEPATH=/d.yml", "CHAINMONITORING_DISABLED=1",
        "PROMETHEUS_METRICS_PORT=0x2382", "PROMETHEUS_METRICS_ENABLED=t"},
       [](const ServiceConfig& c) {
         // "TRUE", "1" and "t" are all accepted as true.
         EXPECT_TRUE(c.LoggingConfig.disable_stdout);
         EXPECT_EQ(c.AMQP.url, "amqp://u");
         EXPECT_EQ(c.AMQP.credential, "c");
         EXPECT_EQ(c.AMQP.secret, "s");
         EXPECT_EQ(c.Enumerations.base_directory, "/e");
         EXPECT_EQ(c.Datasets.filepath, "/d.yml");
         ASSERT_TRUE(c.ChainMonitoringConfig);
         EXPECT_TRUE(c.ChainMonitoringConfig->is_disabled);
         ASSERT_TRUE(c.Metrics && c.Metrics->prometheus);
         // The hex text 0x2382 is 2·4096 + 3·256 + 8·16 + 2 = 9090.
         EXPECT_EQ(c.Metrics->prometheus->port, 9090);
         EXPECT_TRUE(c.Metrics->prometheus->enabled);
       }},
      {"empty text is false and zero",
       "logging:\n  disable_stdout: true\nserver:\n  port: 5\n",
       {"DISABLE_STDOUT=", "QLV_KWX__SERVER__PORT="},
       [](const ServiceConfig& c) {
         // An empty value still overrides the file: as a bool it reads as false, as an int as 0.
         EXPECT_FALSE(c.LoggingConfig.disable_stdout);
         EXPECT_EQ(c.Server.port, 0);
       }},
      {"bare prefix and unrelated variables skipped",
       "",
       {"QLV_KWX__=x", "PATH=/bin", "SERVER__PORT=3"},
       [](const ServiceConfig& c) { EXPECT_EQ(c.Server.port, 0); }},
      {"a single value becomes a list of one",
       "",
       {"QLV_KWX__HVACS=HVAC11"},
       [](const ServiceConfig& c) { EXPECT_EQ(c.HVACs, std::vector<std::string>{"HVAC11"}); }},
      {"environment list replaces the file list",
       "hvacs: [a, b]\n",
       {"QLV_KWX__HVACS=c"},
       [](const ServiceConfig& c) { EXPECT_EQ(c.HVACs, std::vector<std::string>{"c"}); }},
  };
  for (const auto& tc : cases) {
    // Each case gets a fresh record, and the trace names the case in any failure.
    SCOPED_TRACE(tc.name);
    ServiceConfig cfg;
    ASSERT_FALSE(load(cfg, tc.yaml, tc.env));
    tc.check(cfg);
  }
}

// Without a mapping table only the prefixed layer applies; an empty prefix takes every variable.
TEST(LoadIntoMultipleTest, MappingTableAndPrefixOptional) {
  // Every path yields an empty document, so only the environment can set keys.
  const FileReader files = [](const std::string&) -> core::Expected<std::string> { return std::string(); };
  const std::string paths[] = {"x.yml"};
  const Environment env = {"AMQP_URL=amqp://mapped", "AMQP__SECRET=s"};
  ServiceConfig cfg;
  // With prefix "qlv_kwx" neither variable matches, and with no table AMQP_URL is ignored.
  ASSERT_FALSE(LoadIntoMultiple(cfg, "qlv_kwx", files, paths, nullptr, &env));
  EXPECT_EQ(cfg.AMQP.url, "");
  // With an empty prefix AMQP__SECRET sets amqp.secret, while AMQP_URL becomes the single
  // top-level key "amqp_url", not amqp.url.
  ASSERT_FALSE(LoadIntoMultiple(cfg, "", files, paths, nullptr, &env));
  EXPECT_EQ(cfg.AMQP.secret, "s");
}

// Key names match exactly first, else case-insensitively; sections written in another case still merge
// with the environment's lower-case keys.
TEST(LoadIntoMultipleTest, KeyCaseMatching) {
  ServiceConfig cfg;
  // Server, Port and MAX_BODY_BYTES match by the case-insensitive fallback; the result 2 shows the
  // variable's lower-case server.port still overrides the file's Port.
  ASSERT_FALSE(load(cfg, "Server:\n  Port: 1\n  MAX_BODY_BYTES: 7\nAMQP:\n  URL: amqp://x\n",
                    {"QLV_KWX__SERVER__PORT=2"}));
  EXPECT_EQ(cfg.Server.port, 2);
  EXPECT_EQ(cfg.Server.max_body_bytes, 7);
  EXPECT_EQ(cfg.AMQP.url, "amqp://x");

  ServiceConfig exact;
  // Both PORT and port exist; the exact name wins, so "bad" is never converted and causes no
  // error.
  ASSERT_FALSE(load(exact, "server:\n  PORT: bad\n  port: 3\n", {}));
  EXPECT_EQ(exact.Server.port, 3);
}

// The record's own values are the first layer: keys no layer sets keep them.
TEST(LoadIntoMultipleTest, RecordLayerKept) {
  // Values set before loading form the first layer.
  ServiceConfig cfg;
  cfg.Server.port = 4242;
  cfg.AMQP.url = "amqp://default";
  cfg.HVACs = {"x", "y", "z"};
  ASSERT_FALSE(load(cfg, "amqp:\n  secret: s\nhvacs: [a]\n", {}));
  EXPECT_EQ(cfg.Server.port, 4242);
  EXPECT_EQ(cfg.AMQP.url, "amqp://default");
  EXPECT_EQ(cfg.AMQP.secret, "s");
  // A list from a later layer replaces the earlier list whole: three items become one.
  EXPECT_EQ(cfg.HVACs, std::vector<std::string>{"a"});
}

// Durations: a bare number is nanoseconds, text uses units.
TEST(LoadIntoMultipleTest, DurationForms) {
  ServiceConfig cfg;
  ASSERT_FALSE(
      load(cfg, "amqp:\n  send_timeout: 5\n  receive_timeout: 5s\n  accept_message_timeout: 1.5s\n", {}));
  // A bare number is taken as nanoseconds.
  EXPECT_EQ(cfg.AMQP.send_timeout, 5ns);
  EXPECT_EQ(cfg.AMQP.receive_timeout, 5s);
  // Fractional units are allowed: 1.5s equals 1500ms.
  EXPECT_EQ(cfg.AMQP.accept_message_timeout, 1500ms);
}

// Values that do not convert name their key; every bad key is reported and the record stays unchanged.
TEST(LoadIntoMultipleTest, ConversionErrors) {
  struct Case {
    std::string yaml;
    Environment env;
    std::string want;
  };
  // Each message names the dotted key, or the indexed path inside a list, and the text that
  // failed. An overflowing int fails the same way from the file and from the environment, and two
  // bad keys are joined by a newline in decoding order.
  const std::vector<Case> cases = {
      {"server:\n  port: abc\n", {}, "cannot parse 'server.port' as int: parsing \"abc\": invalid syntax"},
      {"",
       {"QLV_KWX__SERVER__PORT=99999999999999999999"},
       "cannot parse 'server.port' as int: parsing \"99999999999999999999\": value out of range"},
      {"server:\n  port: 99999999999999999999\n",
       {},
       "cannot parse 'server.port' as int: parsing \"99999999999999999999\": value out of range"},
      {"server:\n  port: 1.5\n", {}, "cannot parse 'server.port' as int: parsing \"1.5\": invalid syntax"},
      {"",
       {"DISABLE_STDOUT=yes"},
       "cannot parse 'logging.disable_stdout' as bool: parsing \"yes\": invalid syntax"},
      {"amqp:\n  send_timeout: 5 parsecs\n",
       {},
       "cannot parse 'amqp.send_timeout' as duration: time: unknown unit \" parsecs\" in duration \"5 "
       "parsecs\""},
      {"enumerations:\n  files:\n    - frequency: soon\n",
       {},
       "cannot parse 'enumerations.files[0].frequency' as duration: time: invalid duration \"soon\""},
      {"logging:\n  log_files:\n    - size_limit_in_mb: [1]\n",
       {},
       "'logging.log_files[0].size_limit_in_mb' expected type 'int', got unconvertible type 'list'"},
      {"server: 5\n", {}, "'server' expected a map, got 'scalar'"},
      {"amqp:\n  url: {a: b}\n", {}, "'amqp.url' expected type 'string', got unconvertible type 'map'"},
      {"server:\n  port: x\namqp:\n  debug_tls: maybe\n",
       {},
       "cannot parse 'server.port' as int: parsing \"x\": invalid syntax\n"
       "cannot parse 'amqp.debug_tls' as bool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    ServiceConfig cfg;
    // A preset port checked after the failure shows the record is left unchanged on error.
    cfg.Server.port = 77;
    const core::Error err = load(cfg, tc.yaml, tc.env);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.want);
    EXPECT_EQ(cfg.Server.port, 77);
  }
}

// Real files: a missing file, a directory, garbage, duplicate keys and a non-mapping document all fail
// with a clear error instead of crashing.
TEST(LoadIntoTest, FileFailures) {
  TempDir dir;
  const std::string missing = dir.Path() + "/missing.yml";
  struct Case {
    std::string path;
    std::string want;
  };
  // A directory opens but cannot be read, so its error says "read"; parse errors start with "parse
  // <path>", and duplicate keys and a document that is not a mapping are rejected.
  const std::vector<Case> cases = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir.Path(), "read " + dir.Path() + ": is a directory"},
      {dir.Write("syntax.yml", "a: b: c\n"),
       "parse " + dir.Path() + "/syntax.yml: yaml: line 1, column 5: illegal map value"},
      {dir.Write("dup.yml", "server:\n  port: 1\n  port: 2\n"),
       "parse " + dir.Path() + "/dup.yml: yaml: line 3: mapping key \"port\" already defined at line 2"},
      {dir.Write("scalar.yml", "just some text\n"),
       "parse " + dir.Path() + "/scalar.yml: yaml: line 1: the document must be a mapping, not a scalar"},
      {dir.Write("list.yml", "- a\n- b\n"),
       "parse " + dir.Path() + "/list.yml: yaml: line 1: the document must be a mapping, not a sequence"},
  };
  // An empty environment keeps the host's variables out of the test.
  const Environment env;
  for (const auto& tc : cases) {
    ServiceConfig cfg;
    const core::Error err = LoadInto(cfg, "qlv_kwx", tc.path, nullptr, &env);
    ASSERT_TRUE(err) << tc.path;
    EXPECT_EQ(err.Text(), tc.want);
  }
}

// Hostile YAML (binary noise, alias cycles, deep nesting) gives an error or a plain load, never a crash.
TEST(LoadIntoTest, HostileInputDoesNotCrash) {
  std::string noise;
  // Fixed arithmetic noise, so any failure reproduces.
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919) % 256));
  // The inputs are a self-referencing alias, an alias inside its own map, 100000 nested brackets,
  // unclosed braces, a tab indent and an unterminated quote.
  const std::vector<std::string> inputs = {noise,
                                           "a: &x [*x]\n",
                                           "server: &s {port: *s}\n",
                                           std::string(100000, '[') + std::string(100000, ']'),
                                           "a: " + std::string(5000, '{'),
                                           "\t- x\n",
                                           "key: \"unterminated\n"};
  for (const auto& yaml : inputs) {
    ServiceConfig cfg;
    (void)load(cfg, yaml, {});
  }
  ServiceConfig cfg;
  // The alias cycle must produce an error, not just a load that does not crash.
  EXPECT_TRUE(load(cfg, "a: &x [*x]\n", {}));
}

// An unreadable file reports the operating system's reason.
TEST(LoadIntoTest, UnreadableFile) {
  // Root is not stopped by permission bits, so mode 0 would not make the file unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const std::string path = dir.Write("secret.yml", "server:\n  port: 1\n");
  ::chmod(path.c_str(), 0);
  const Environment env;
  ServiceConfig cfg;
  // Mode 0 makes open fail with "permission denied".
  EXPECT_EQ(LoadInto(cfg, "qlv_kwx", path, nullptr, &env).Text(), "open " + path + ": permission denied");
}

// Several files: they merge in order; failures of some are dropped when another loads; when none loads
// the errors are joined.
TEST(LoadIntoMultipleTest, SeveralFiles) {
  // An in-memory file set; names not in it fail in the same form ReadFile uses.
  const std::map<std::string, std::string> fs = {
      {"a.yml", "server:\n  port: 1\namqp:\n  url: amqp://a\nhvacs: [x, y]\n"},
      {"b.yml", "server:\n  port: 2\nhvacs: [z]\n"},
      {"bad.yml", "a: b: c\n"},
  };
  const FileReader files = [&](const std::string& p) -> core::Expected<std::string> {
    if (auto it = fs.find(p); it != fs.end()) return it->second;
    return core::Unexpected(core::Errorf("open {}: no such file or directory", p));
  };
  const Environment env;
  {
    // b.yml overrides a.yml's port and replaces its list, a.yml's url is kept, and the missing and
    // bad files' errors are dropped because other files loaded.
    const std::string paths[] = {"a.yml", "missing.yml", "b.yml", "bad.yml"};
    ServiceConfig cfg;
    ASSERT_FALSE(LoadIntoMultiple(cfg, "qlv_kwx", files, paths, nullptr, &env));
    EXPECT_EQ(cfg.Server.port, 2);
    EXPECT_EQ(cfg.AMQP.url, "amqp://a");
    EXPECT_EQ(cfg.HVACs, std::vector<std::string>{"z"});
  }
  {
    // When nothing loads, both errors are returned, joined by a newline in path order.
    const std::string paths[] = {"missing.yml", "bad.yml"};
    ServiceConfig cfg;
    EXPECT_EQ(LoadIntoMultiple(cfg, "qlv_kwx", files, paths, nullptr, &env).Text(),
              "open missing.yml: no such file or directory\nparse bad.yml: yaml: line 1, column 5: illegal "
              "map value");
  }
  {
    // No paths: only the environment.
    const Environment portEnv = {"QLV_KWX__SERVER__PORT=5"};
    ServiceConfig cfg;
    // An empty span reads no files and reports no error.
    ASSERT_FALSE(LoadIntoMultiple(cfg, "qlv_kwx", files, {}, nullptr, &portEnv));
    EXPECT_EQ(cfg.Server.port, 5);
  }
}

// Command line: the -config forms, -h and errors, as Go's flag package reads them.
TEST(ParseFlagsTest, Forms) {
  // The expected usage text for program "./qlv_kwx" and its default path.
  const std::string usage =
      "Usage of ./qlv_kwx:\n  -config string\n    \tpath to the configuration file (default "
      "\"/etc/vora/qlv_kwx.yml\")\n";
  struct Case {
    std::vector<std::string> args;
    bool proceed;
    int exit_code;
    std::string path;
    std::string output;
  };
  // "-config=" gives an empty path, the last -config wins, parsing stops at "rest" so "-unknown"
  // is never seen, and "--" ends options before "-unknown".
  const std::vector<Case> cases = {
      {{}, true, 0, "/etc/vora/qlv_kwx.yml", ""},
      {{"-config", "/a.yml"}, true, 0, "/a.yml", ""},
      {{"-config=/b.yml"}, true, 0, "/b.yml", ""},
      {{"--config", "/c.yml"}, true, 0, "/c.yml", ""},
      {{"--config=/d.yml"}, true, 0, "/d.yml", ""},
      {{"-config=/e.yml", "-config", "/f.yml"}, true, 0, "/f.yml", ""},
      {{"-config="}, true, 0, "", ""},
      {{"-config", "/g.yml", "rest", "-unknown"}, true, 0, "/g.yml", ""},
      {{"--", "-unknown"}, true, 0, "/etc/vora/qlv_kwx.yml", ""},
      {{"-h"}, false, 0, "", usage},
      {{"-help"}, false, 0, "", usage},
      {{"--help"}, false, 0, "", usage},
      {{"-x"}, false, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"--verbose=1"}, false, 2, "", "flag provided but not defined: -verbose\n" + usage},
      {{"-config"}, false, 2, "", "flag needs an argument: -config\n" + usage},
      {{"---config"}, false, 2, "", "bad flag syntax: ---config\n" + usage},
      {{"-=x"}, false, 2, "", "bad flag syntax: -=x\n" + usage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    const FlagResult r = ParseFlags("./qlv_kwx", "qlv_kwx", tc.args);
    EXPECT_EQ(r.proceed, tc.proceed);
    EXPECT_EQ(r.exit_code, tc.exit_code);
    // Only results that proceed are checked for their path.
    if (tc.proceed) {
      EXPECT_EQ(r.config_path, tc.path);
    }
    EXPECT_EQ(r.output, tc.output);
  }
}

// LoadIntoForService reads -config and the environment under the service prefix and table.
TEST(LoadIntoForServiceTest, LoadsNamedFile) {
  TempDir dir;
  const std::string path = dir.Write("svc.yml", "server:\n  port: 1\namqp:\n  url: amqp://file\n");
  const Environment env = {"QLV_KWX__SERVER__PORT=2", "AMQP_URL=amqp://env"};
  // args[0] is the program name; the options follow it.
  const std::vector<std::string> args = {"qlv_kwx", "-config", path};
  ServiceConfig cfg;
  // The prefixed variable overrides the file's port, and the mapped AMQP_URL overrides the file's
  // url.
  ASSERT_FALSE(LoadIntoForService(cfg, "qlv_kwx", NewEnvMapping(), args, &env));
  EXPECT_EQ(cfg.Server.port, 2);
  EXPECT_EQ(cfg.AMQP.url, "amqp://env");

  // A missing file is returned as an error; only command-line problems end the process.
  const std::vector<std::string> missing = {"qlv_kwx", "--config=" + dir.Path() + "/nope.yml"};
  EXPECT_EQ(LoadIntoForService(cfg, "qlv_kwx", NewEnvMapping(), missing, &env).Text(),
            "open " + dir.Path() + "/nope.yml: no such file or directory");
}

// The real process exits with Go's statuses on -h and on an unknown option.
TEST(LoadIntoForServiceDeathTest, ExitStatuses) {
  ServiceConfig cfg;
  const std::vector<std::string> help = {"qlv_kwx", "-h"};
  // EXPECT_EXIT runs the call in a child process, checks its exit status and matches the given
  // text against its standard error.
  EXPECT_EXIT((void)LoadIntoForService(cfg, "qlv_kwx", NewEnvMapping(), help), ::testing::ExitedWithCode(0),
              "Usage of qlv_kwx:");
  const std::vector<std::string> bad = {"qlv_kwx", "-nope"};
  EXPECT_EXIT((void)LoadIntoForService(cfg, "qlv_kwx", NewEnvMapping(), bad), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -nope");
}

}  // namespace
}  // namespace qlv::config
