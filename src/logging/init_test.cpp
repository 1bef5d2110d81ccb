#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "logging/logging.h"
#include "logging/test_util.h"

namespace qlv::logging {
namespace {

using testing::ReadLines;
using testing::StdoutFile;
using testing::TempDir;

// The level and message of a line in either form.
struct Parsed {
  std::string level;
  std::string message;
  bool json = false;
};

Parsed parseLine(const std::string& line) {
  if (line.starts_with("{")) {
    const auto j = nlohmann::json::parse(line);
    return {j.at("level").get<std::string>(), j.at("message").get<std::string>(), true};
  }
  static const std::regex re(R"(^time=\S+ level=(\w+) msg=("[^"]*"|\S+))");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return {"?", line};
  std::string msg = m[2];
  if (msg.starts_with('"')) msg = msg.substr(1, msg.size() - 2);
  return {m[1], msg};
}

std::set<std::string> messages(const std::vector<std::string>& lines) {
  std::set<std::string> out;
  for (const auto& l : lines) out.insert(parseLine(l).message);
  return out;
}

void logEveryLevel() {
  Error().Msg("e");
  Warning().Msg("w");
  Info().Msg("i");
  Debug().Msg("d");
  Trace().Msg("t");
}

LogFile file(std::string name, std::optional<std::string> filter) { return {std::move(name), filter, {}}; }

// Which lines reach standard output and each log file for the level settings of the logging section.
TEST(InitLoggerTest, LevelRules) {
  struct Case {
    const char* name;
    std::string stdoutLevel;
    bool disableStdout;
    std::vector<std::optional<std::string>> fileFilters;  // one log file per entry
    Level lowest;                                         // most verbose level that passes
    std::set<std::string> wantStdout;
    std::vector<std::set<std::string>> wantFiles;
  };
  const Case cases[] = {
      {"no stdout level and no files: nothing passes", "", false, {}, Level::kPanic, {}, {}},
      {"debug, stdout disabled, file without filter",
       "debug",
       true,
       {std::nullopt},
       Level::kDebug,
       {},
       {{"e", "w", "i"}}},
      {"error with a debug file", "error", false, {"debug"}, Level::kDebug, {"e"}, {{"e", "w", "i", "d"}}},
      {"upper-case INFO", "INFO", false, {}, Level::kInfo, {"e", "w", "i"}, {}},
      {"unparsable stdout level: stdout takes error, files set the level",
       "loud",
       false,
       {"warn"},
       Level::kWarning,
       {"e"},
       {{"e", "w"}}},
      {"unparsable stdout level alone: panic overall", "loud", false, {}, Level::kPanic, {}, {}},
      {"trace everywhere",
       "trace",
       false,
       {"trace", "error"},
       Level::kTrace,
       {"e", "w", "i", "d", "t"},
       {{"e", "w", "i", "d", "t"}, {"e"}}},
      {"files without or with bad filters do not lower the level",
       "warning",
       false,
       {std::nullopt, "chatty"},
       Level::kWarning,
       {"e", "w"},
       {{"e", "w"}, {"e", "w"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StdoutFile out(dir / "stdout");
    Config config;
    config.stdout_level = c.stdoutLevel;
    config.disable_stdout = c.disableStdout;
    for (size_t i = 0; i < c.fileFilters.size(); ++i) {
      config.log_files.push_back(file(dir / ("f" + std::to_string(i) + ".log"), c.fileFilters[i]));
    }
    InitLogger(config);
    EXPECT_TRUE(Default().Enabled(c.lowest));
    if (c.lowest != Level::kTrace)
      EXPECT_FALSE(Default().Enabled(static_cast<Level>(static_cast<int>(c.lowest) + 1)));
    logEveryLevel();

    // The warning about the bad filter has its own test.
    const std::string warning =
        "failed to parse loglevel chatty for " + (dir / "f1.log") + ", using info as default";
    std::set<std::string> gotStdout = messages(out.Lines());
    gotStdout.erase(warning);
    EXPECT_EQ(gotStdout, c.wantStdout);
    for (size_t i = 0; i < c.wantFiles.size(); ++i) {
      const auto lines = ReadLines(dir / ("f" + std::to_string(i) + ".log"));
      for (const auto& l : lines) EXPECT_TRUE(parseLine(l).json) << l;
      std::set<std::string> got = messages(lines);
      got.erase(warning);
      EXPECT_EQ(got, c.wantFiles[i]) << "file " << i;
    }
  }
}

// An unparsable file filter is reported to the writers added before that file, which then takes info.
TEST(InitLoggerTest, BadFileFilterWarning) {
  TempDir dir;
  StdoutFile out(dir / "stdout");
  Config config;
  config.stdout_level = "info";
  config.log_files = {file(dir / "a.log", "debug"), file(dir / "b.log", "verbose")};
  InitLogger(config);
  const std::string warning =
      "failed to parse loglevel verbose for " + (dir / "b.log") + ", using info as default";
  Debug().Msg("d");
  Info().Msg("i");

  const auto stdoutLines = out.Lines();
  ASSERT_EQ(stdoutLines.size(), 2u);
  EXPECT_EQ(parseLine(stdoutLines[0]).level, "warning");
  EXPECT_EQ(parseLine(stdoutLines[0]).message, warning);
  EXPECT_EQ(messages(ReadLines(dir / "a.log")), (std::set<std::string>{warning, "d", "i"}));
  EXPECT_EQ(messages(ReadLines(dir / "b.log")), (std::set<std::string>{"i"}));
}

// stdout_formatter picks the standard-output form; log files are always JSON.
TEST(InitLoggerTest, Formatter) {
  const std::regex textMillis(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)" level=info msg=hello$)re");
  const std::regex textSeconds(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg=hello$)re");
  const std::regex json(
      R"re(^\{"@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","level":"info","message":"hello"\}$)re");
  struct Case {
    const char* formatter;
    const std::regex* want;
  };
  const Case cases[] = {
      {"", &textMillis},      {"text", &textMillis},    {"json", &json},
      {"JSON", &textSeconds}, {"logfmt", &textSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formatter);
    TempDir dir;
    StdoutFile out(dir / "stdout");
    Config config;
    config.stdout_level = "info";
    config.stdout_formatter = c.formatter;
    config.log_files = {file(dir / "app.log", std::nullopt)};
    InitLogger(config);
    Info().Msg("hello");
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], *c.want)) << lines[0];
    const auto fileLines = ReadLines(dir / "app.log");
    ASSERT_EQ(fileLines.size(), 1u);
    EXPECT_TRUE(std::regex_match(fileLines[0], json)) << fileLines[0];
  }
}

// With caller reporting on, lines name the calling function and source position.
TEST(InitLoggerTest, CallerReporting) {
  TempDir dir;
  StdoutFile out(dir / "stdout");
  Config config;
  config.stdout_level = "info";
  config.stdout_formatter = "json";
  InitLogger(config);
  SetReportCaller(true);
  const int line = __LINE__ + 1;
  Default().WithField("package", "zqamqp").Error().Err(core::Error::New("boom")).Msg("with caller");
  SetReportCaller(false);
  Info().Msg("without caller");

  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto j = nlohmann::json::parse(lines[0]);
  EXPECT_THAT(j.at("func").get<std::string>(), ::testing::HasSubstr("CallerReporting"));
  EXPECT_THAT(j.at("file").get<std::string>(), ::testing::EndsWith("init_test.cpp:" + std::to_string(line)));
  EXPECT_EQ(j.at("error"), "boom");
  EXPECT_EQ(j.at("package"), "zqamqp");
  EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("func"));
}

// A fatal entry ends the process with status 1, written only when the levels admit it.
TEST(InitLoggerDeathTest, FatalExitsAfterWriting) {
  struct Case {
    const char* stdoutLevel;
    bool written;
  };
  for (const auto& c : {Case{"", false}, Case{"error", true}}) {
    SCOPED_TRACE(c.stdoutLevel);
    TempDir dir;
    StdoutFile out(dir / "stdout");
    Config config;
    config.stdout_level = c.stdoutLevel;
    InitLogger(config);
    EXPECT_EXIT(Fatal().Msg("fatal line"), ::testing::ExitedWithCode(1), "");
    const auto lines = out.Lines();
    EXPECT_EQ(lines.size(), c.written ? 1u : 0u);
    if (c.written && !lines.empty()) EXPECT_EQ(parseLine(lines[0]).level, "fatal");
  }
}

}  // namespace
}  // namespace qlv::logging
