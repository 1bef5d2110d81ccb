#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "logging/logging.h"
#include "logging/test_util.h"

namespace qlv::logging {
namespace {

using testing::IsLogTime;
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
  // time=... level=<level> msg=<word or quoted text without quotes inside>
  const size_t level = line.find(" level=");
  const size_t msg = line.find(" msg=");
  if (!line.starts_with("time=") || level == std::string::npos || msg == std::string::npos)
    return {"?", line};
  Parsed p;
  p.level = line.substr(level + 7, msg - level - 7);
  const size_t start = msg + 5;
  if (line.compare(start, 1, "\"") == 0) {
    p.message = line.substr(start + 1, line.find('"', start + 1) - start - 1);
  } else {
    p.message = line.substr(start, line.find(' ', start) - start);
  }
  return p;
}

// The time text of a line: the value of "time" or "@timestamp".
std::string lineTime(const std::string& line) {
  if (line.starts_with("{")) return nlohmann::json::parse(line).at("@timestamp");
  if (!line.starts_with("time=\"")) return "";
  return line.substr(6, line.find('"', 6) - 6);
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
    if (c.lowest != Level::kTrace) {
      EXPECT_FALSE(Default().Enabled(static_cast<Level>(static_cast<int>(c.lowest) + 1)));
    }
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
  struct Case {
    const char* formatter;
    bool json;
    bool millis;
  };
  const Case cases[] = {
      {"", false, true},      {"text", false, true},    {"json", true, true},
      {"JSON", false, false}, {"logfmt", false, false},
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
    const Parsed p = parseLine(lines[0]);
    EXPECT_EQ(p.json, c.json) << lines[0];
    EXPECT_EQ(p.level, "info");
    EXPECT_EQ(p.message, "hello");
    EXPECT_TRUE(IsLogTime(lineTime(lines[0]), c.millis)) << lines[0];
    if (!c.json) {
      EXPECT_THAT(lines[0], ::testing::EndsWith(" level=info msg=hello"));
    }
    const auto fileLines = ReadLines(dir / "app.log");
    ASSERT_EQ(fileLines.size(), 1u);
    EXPECT_TRUE(parseLine(fileLines[0]).json) << fileLines[0];
    EXPECT_TRUE(IsLogTime(lineTime(fileLines[0]), true)) << fileLines[0];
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
    if (c.written && !lines.empty()) {
      EXPECT_EQ(parseLine(lines[0]).level, "fatal");
    }
  }
}

// Other threads may still log while a fatal line ends the process, so the end runs no exit-time work
// that frees what they use: no atexit handler (here one that would change the status), no static
// destructor.
TEST(InitLoggerDeathTest, FatalRunsNoExitTimeWork) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(3); });
        Fatal().Msg("fatal line");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace qlv::logging
