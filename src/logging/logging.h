// The process-wide levelled logger.
//
//   logging::Info().Msg("plain line");
//   logging::Error().Err(err).Msgf("Failed to add measurement {}", m);
//   const logging::Logger log = logging::Default().WithField("package", "zqamqp");
//   log.Warning().Err(err).Msg("...");
//
// A line is formatted only when some writer will take it. Until InitLogger runs, lines go to standard
// error as text, level info and more severe.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qlv::logging {

// From most to least severe.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Accepted names, case-insensitive: panic, fatal, error, warn, warning, info, debug, trace.
std::optional<Level> ParseLevel(std::string_view name);
// As printed: panic, fatal, error, warning, info, debug, trace.
std::string_view LevelName(Level level);

using Field = std::pair<std::string, std::string>;

class Logger;

// One log line being built. Written by Msg/Msgf; a fatal line then ends the process with status 1.
class Entry {
 public:
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Attaches the error's text as the field "error" (nothing for the empty error).
  Entry& Err(const core::Error& err);
  Entry& With(std::string key, std::string value);

  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled_) {
      finish();
      return;
    }
    Msg(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend class Logger;
  friend class RepetitionScope;
  Entry(const Logger& logger, Level level, std::source_location loc);
  void finish();

  Level level_;
  bool enabled_;
  std::source_location loc_;
  std::vector<Field> fields_;
};

// A view of the process-wide logger with fixed fields attached to every line.
class Logger {
 public:
  Logger() = default;
  Logger WithField(std::string key, std::string value) const;

  bool Enabled(Level level) const;

  Entry Panic(std::source_location loc = std::source_location::current()) const {
    return {*this, Level::kPanic, loc};
  }
  Entry Fatal(std::source_location loc = std::source_location::current()) const {
    return {*this, Level::kFatal, loc};
  }
  Entry Error(std::source_location loc = std::source_location::current()) const {
    return {*this, Level::kError, loc};
  }
  Entry Warning(std::source_location loc = std::source_location::current()) const {
    return {*this, Level::kWarning, loc};
  }
  Entry Info(std::source_location loc = std::source_location::current()) const {
    return {*this, Level::kInfo, loc};
  }
  Entry Debug(std::source_location loc = std::source_location::current()) const {
    return {*this, Level::kDebug, loc};
  }
  Entry Trace(std::source_location loc = std::source_location::current()) const {
    return {*this, Level::kTrace, loc};
  }

 private:
  friend class Entry;
  std::vector<Field> fields_;
};

// The process-wide logger without fixed fields.
const Logger& Default();

inline Entry Panic(std::source_location loc = std::source_location::current()) {
  return Default().Panic(loc);
}
inline Entry Fatal(std::source_location loc = std::source_location::current()) {
  return Default().Fatal(loc);
}
inline Entry Error(std::source_location loc = std::source_location::current()) {
  return Default().Error(loc);
}
inline Entry Warning(std::source_location loc = std::source_location::current()) {
  return Default().Warning(loc);
}
inline Entry Info(std::source_location loc = std::source_location::current()) { return Default().Info(loc); }
inline Entry Debug(std::source_location loc = std::source_location::current()) {
  return Default().Debug(loc);
}
inline Entry Trace(std::source_location loc = std::source_location::current()) {
  return Default().Trace(loc);
}

// Within a scope (one request's work on its thread), the lines of one kind (one call site) are written
// for their first kRepeatedLinesWritten occurrences; the rest are counted, and when the scope ends one
// line per such kind, at its level, states how many were left out. So one request cannot flood the log
// and push older history out of the rotated files. Scopes belong to their thread; they may nest (the
// inner one counts on its own).
inline constexpr int kRepeatedLinesWritten = 20;
class RepetitionScope {
 public:
  RepetitionScope();
  ~RepetitionScope();
  RepetitionScope(const RepetitionScope&) = delete;
  RepetitionScope& operator=(const RepetitionScope&) = delete;

  struct Kind;

 private:
  std::vector<Kind>* kinds_;  // the enclosing scope's, restored at the end
};

// Turns caller reporting (fields func and file) on or off. Off until start-up switches it on.
void SetReportCaller(bool on);

// One log file of the logging section.
struct LogFile {
  std::string filename;
  std::optional<std::string> level_filter;
  std::optional<long long> size_limit_in_mb;
};

// The logging section of the configuration.
struct Config {
  std::string stdout_level;
  bool disable_stdout = false;
  std::string stdout_formatter;
  std::vector<LogFile> log_files;
};

// Replaces the initial output by the configured writers. Never fails.
void InitLogger(const Config& config);

// For tests: while alive, every line that passes `level` is recorded here (and nothing is written to the
// configured writers). Only one capture may be alive at a time.
struct CapturedLine {
  Level level;
  std::string message;
  std::vector<Field> fields;  // attached fields, sorted by key
  std::string Get(std::string_view key) const;
};
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::kTrace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedLine> Lines() const;
  // Lines whose message equals `message`.
  std::vector<CapturedLine> Find(std::string_view message) const;
  bool Has(Level level, std::string_view message) const;
};

}  // namespace qlv::logging
