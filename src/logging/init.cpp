#include <algorithm>
#include <limits>

#include "logging/writers.h"

namespace qlv::logging {

namespace {

// "text" and "json" select their form; any other name keeps the initial form.
Form stdoutForm(const std::string& formatter) {
  const std::string name = formatter.empty() ? "text" : formatter;
  if (name == "json") return Form::kJSON;
  if (name == "text") return Form::kText;
  return Form::kInitialText;
}

// The least severe of the standard-output level (panic when it does not parse) and every parsable file
// level. Also drops every writer, so only the writers added afterwards produce output.
void setLowestLevel(const Config& config) {
  Level lowest = ParseLevel(config.stdout_level).value_or(Level::kPanic);
  for (const auto& file : config.log_files) {
    if (!file.level_filter) continue;
    if (const auto level = ParseLevel(*file.level_filter)) lowest = std::max(lowest, *level);
  }
  internal::Reconfigure(lowest, {});
}

void configureStdoutLevel(const Config& config) {
  const Level level = ParseLevel(config.stdout_level).value_or(Level::kError);
  internal::AddWriter(NewStreamWriter(internal::StdoutFd(), level, stdoutForm(config.stdout_formatter)));
}

long long sizeLimitBytes(const std::optional<long long>& mebibytes) {
  long long mb = mebibytes.value_or(5);
  if (mb == 0) mb = 100;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  if (mb > kMax / kMebibyte) return kMax;
  if (mb < -(kMax / kMebibyte)) return -kMax;
  return mb * kMebibyte;
}

void addLogFile(const LogFile& file) {
  Level level = Level::kInfo;
  if (file.level_filter) {
    if (const auto parsed = ParseLevel(*file.level_filter)) {
      level = *parsed;
    } else {
      Warning().Msgf("failed to parse loglevel {} for {}, using info as default", *file.level_filter,
                     file.filename);
    }
  }
  internal::AddWriter(NewFileWriter(file.filename, level, sizeLimitBytes(file.size_limit_in_mb)));
}

}  // namespace

void InitLogger(const Config& config) {
  setLowestLevel(config);
  if (!config.disable_stdout) configureStdoutLevel(config);
  for (const auto& file : config.log_files) addLogFile(file);
}

}  // namespace qlv::logging
