// The real binary: the train-type gate, command-line handling, fatal start-up failures and an orderly
// shutdown on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"

namespace qlv::tests {
namespace {

using namespace std::chrono_literals;

// One dataset of one byte holding a single BIT item at byte 0, bit 0. Its item name is the same as
// the only field in kEnumeration.
constexpr char kDatasets[] = R"(enumeration_version: "1.0.0"
datasets:
  HVAC11:
    size_in_bytes: 1
    items:
      - {name: m116A8_Operation_mode_Auto, type: BIT, byte_offset: 0, bit_offset: 0}
)";

// An enumeration file whose header names rollingstock KWX and that declares one boolean field.
constexpr char kEnumeration[] = R"(version: "1.0.0"
header: {identifier: kwx.test, rollingstock: KWX, version: "1"}
fields:
  - {name: m116A8_Operation_mode_Auto, type: boolean}
)";

// A complete configuration in dir, with the datasets path and extra YAML appended.
std::string writeConfig(const TempDir& dir, const std::string& datasetsPath, int port,
                        const std::string& extra = "") {
  // The enumeration file is written first, so the base_directory named below already contains the
  // listed e.yml.
  dir.Write("enumerations/e.yml", kEnumeration);
  // The AMQP URL names port 1 on the loopback address with a 1s send timeout. No test in this file
  // starts a peer for it. The spool directory and the enumeration directory both sit inside dir.
  std::string cfg = "server: {port: " + std::to_string(port) + "}\n" +
                    "logging: {stdout_level: info}\n"
                    "chainmonitoring: {service: qlv_kwx, spool_directory: " +
                    (dir.path() / "spool").string() +
                    ", flush_interval: 1s}\n"
                    "amqp: {url: \"amqp://127.0.0.1:1\", send_timeout: 1s}\n"
                    "enumerations:\n  base_directory: " +
                    (dir.path() / "enumerations").string() +
                    "\n  files: [{name: e.yml, qlv_type: measurements}]\n"
                    "datasets: {filepath: \"" +
                    datasetsPath + "\"}\n" + extra;
  // Returns the path of the written configuration file.
  return dir.Write("qlv_kwx.yml", cfg).string();
}

// One gate scenario: the variables passed to BaseEnv, the expected exit status, and output text
// that must or must not appear.
struct GateCase {
  const char* name;
  std::map<std::string, std::string> env;
  int status;
  const char* line;        // must appear
  const char* absentLine;  // must not appear
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

// The identity gate runs before anything else: its messages, order and exit statuses.
TEST_P(GateTest, ExitsAsTheGateDecides) {
  const auto& c = GetParam();
  // The configuration path never exists. A case that passes the gate therefore ends at
  // configuration loading with status 1, as LowerCaseKwxPassesGate expects.
  ChildProcess p(ServiceBinary(), {.args = {"-config", "/nonexistent/qlv_kwx.yml"}, .env = BaseEnv(c.env)});
  const auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, c.status);
  const std::string out = p.Stdout() + p.Stderr();
  EXPECT_NE(out.find(c.line), std::string::npos) << out;
  // A null absentLine skips the negative check.
  if (c.absentLine) {
    EXPECT_EQ(out.find(c.absentLine), std::string::npos) << out;
  }
}

// These cases pin the order of the gate. The type is read first, so NothingSet reports only the
// type error. The number is read before the type is compared, so ICM without a number fails
// fatally with status 1 instead of exiting 0. Any other type, including an empty one, exits 0 with
// "not available". The type comparison ignores case: kwx passes and icm is printed as ICM.
INSTANTIATE_TEST_SUITE_P(
    Identity, GateTest,
    ::testing::Values(
        GateCase{"OtherType",
                 {{"VORA_RSU_TYPE", "icm"}, {"VORA_RSU_NR", "4011"}},
                 0,
                 "msg=\"This service is not available for traintype ICM\"",
                 "Cannot load configuration"},
        GateCase{"EmptyType",
                 {{"VORA_RSU_TYPE", ""}, {"VORA_RSU_NR", "4011"}},
                 0,
                 "msg=\"This service is not available for traintype \"",
                 nullptr},
        GateCase{"NoType",
                 {{"VORA_RSU_NR", "4011"}},
                 1,
                 "level=fatal msg=\"rsu type fetch error\" error=\"environment variable not found\"",
                 nullptr},
        GateCase{"NothingSet", {}, 1, "rsu type fetch error", "rollingstock number fetch error"},
        GateCase{"NumberReadBeforeTypeCompared",
                 {{"VORA_RSU_TYPE", "ICM"}},
                 1,
                 "level=fatal msg=\"rollingstock number fetch error\"",
                 "not available"},
        GateCase{"LowerCaseKwxPassesGate",
                 {{"VORA_RSU_TYPE", "kwx"}, {"VORA_RSU_NR", "4011"}},
                 1,
                 "msg=\"Cannot load configuration\"",
                 nullptr}),
    [](const auto& info) { return info.param.name; });

struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* text;
};

class FlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagTest, CommandLine) {
  const auto& c = GetParam();
  // A passing gate environment, so each case reaches flag parsing.
  ChildProcess p(ServiceBinary(),
                 {.args = c.args, .env = BaseEnv({{"VORA_RSU_TYPE", "KWX"}, {"VORA_RSU_NR", "1"}})});
  const auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, c.status);
  EXPECT_NE((p.Stdout() + p.Stderr()).find(c.text), std::string::npos) << p.Stdout() << p.Stderr();
}

// Help in short or long form exits 0 and prints usage. An unknown flag exits 2. With no flag, the
// default path fails to load with status 1 and is named in the output. The double-dash form with
// an equals sign is accepted.
INSTANTIATE_TEST_SUITE_P(
    Flags, FlagTest,
    ::testing::Values(FlagCase{"Help", {"-h"}, 0, "path to the configuration file"},
                      FlagCase{"LongHelp", {"-help"}, 0, "-config"},
                      FlagCase{"Unknown", {"-verbose"}, 2, "flag provided but not defined"},
                      FlagCase{"DefaultPath", {}, 1, "/etc/vora/qlv_kwx.yml"},
                      FlagCase{"EqualsForm", {"--config=/nonexistent/x.yml"}, 1, "/nonexistent/x.yml"}),
    [](const auto& info) { return info.param.name; });

class StartupFailureTest : public ::testing::Test {
 protected:
  // Runs the service with the configuration at cfg and expects a fatal exit with the message.
  void ExpectFatal(const std::string& cfg, const std::string& message) {
    ChildProcess p(ServiceBinary(), {.args = {"-config", cfg},
                                     .env = BaseEnv({{"VORA_RSU_TYPE", "KWX"}, {"VORA_RSU_NR", "4011"}})});
    // A failed ASSERT here returns only from this helper, so the calling test goes on to its next
    // ExpectFatal.
    const auto status = p.Wait(15s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    const std::string out = p.Stdout() + p.Stderr();
    EXPECT_NE(out.find("level=fatal msg=\"" + message + "\""), std::string::npos) << out;
  }
  // One directory per test. Every file a test writes stays there until the fixture ends.
  TempDir dir_;
};

// Bad input of every kind ends the start with a clear fatal line and status 1, never a crash.
TEST_F(StartupFailureTest, BadConfigurationFiles) {
  // YAML that does not parse.
  ExpectFatal(dir_.Write("garbage.yml", "server: [unclosed\n\t: :").string(), "Cannot load configuration");
  // A directory given where a file is expected.
  ExpectFatal(dir_.path().string(), "Cannot load configuration");
  // A port that overflows any integer type.
  ExpectFatal(dir_.Write("overflow.yml", "server: {port: 99999999999999999999999}\n").string(),
              "Cannot load configuration");
  // A duration with an unknown unit.
  ExpectFatal(dir_.Write("parsecs.yml", "amqp: {send_timeout: 5 parsecs}\n").string(),
              "Cannot load configuration");
}

TEST_F(StartupFailureTest, BadDatasetsFiles) {
  const int port = FreePort();
  // The four files fail in turn by being missing, empty, duplicating a key, and breaking the
  // rules. Only the last parses, which is why it reports "invalid" rather than "unable to load".
  ExpectFatal(writeConfig(dir_, (dir_.path() / "missing.yml").string(), port),
              "unable to load datasets configuration");
  ExpectFatal(writeConfig(dir_, dir_.Write("empty.yml", "").string(), port),
              "unable to load datasets configuration");
  ExpectFatal(writeConfig(dir_, dir_.Write("dup.yml", "datasets: {}\ndatasets: {}\n").string(), port),
              "unable to load datasets configuration");
  // Zero size, a lower-case type, a negative byte offset and bit offset 9.
  ExpectFatal(writeConfig(dir_,
                          dir_.Write("invalid.yml",
                                     "datasets:\n  X:\n    size_in_bytes: 0\n    items:\n"
                                     "      - {name: a, type: bit, byte_offset: -1, bit_offset: 9}\n")
                              .string(),
                          port),
              "invalid datasets configuration");
}

// Later fatal steps: a missing chain-monitoring section, and enumeration files that cannot be loaded
// while the AMQP connection's tasks already run.
TEST_F(StartupFailureTest, LaterFatalSteps) {
  const int port = FreePort();
  // Valid datasets, so both failures below come from later start-up steps.
  const std::string datasets = dir_.Write("datasets.yml", kDatasets).string();
  std::string cfg = writeConfig(dir_, datasets, port);
  std::string text;
  {
    // Reads the whole generated configuration back as text.
    std::ifstream in(cfg);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // Cuts from the key to the end of its line. writeConfig puts the whole chainmonitoring section
  // on one line, so the entire section is removed.
  const auto cm = text.find("chainmonitoring:");
  ExpectFatal(dir_.Write("nocm.yml", text.substr(0, cm) + text.substr(text.find('\n', cm) + 1)).string(),
              "failed to configure chain monitoring");
  // cfg still lists enumerations/e.yml, which is now gone. A chain-monitoring section is present
  // again, so start-up gets as far as the AMQP set-up and fails there.
  std::filesystem::remove(dir_.path() / "enumerations" / "e.yml");
  ExpectFatal(cfg, "Failed to setup AMQP connection");
}

// A valid set-up runs until SIGTERM and then exits with status 0.
TEST(StartupTest, RunsUntilSigterm) {
  TempDir dir;
  const int port = FreePort();
  const std::string cfg = writeConfig(dir, dir.Write("datasets.yml", kDatasets).string(), port);
  // The single-dash equals form of the flag.
  ChildProcess p(ServiceBinary(), {.args = {"-config=" + cfg},
                                   .env = BaseEnv({{"VORA_RSU_TYPE", "kwx"}, {"VORA_RSU_NR", "4011"}})});
  ASSERT_TRUE(p.WaitForOutput("Started qlv_kwx(", 15s)) << p.Stdout() << p.Stderr();
  // The lower-case kwx from the environment is printed in upper case, followed by the number.
  EXPECT_NE(p.Stdout().find("on RSU KWX 4011"), std::string::npos) << p.Stdout();
  // No exit status within 200ms means the process is still running.
  EXPECT_FALSE(p.Wait(200ms).has_value());
  p.Signal(SIGTERM);
  // Shutdown gets up to 20s to end with status 0.
  const auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stdout() << p.Stderr();
}

}  // namespace
}  // namespace qlv::tests
