#include "logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "logging/format.h"
#include "logging/writers.h"

namespace qlv::logging {

namespace {

struct Capture {
  Level level;
  std::vector<CapturedLine> lines;
};

// Process-wide logger state. Shared, guarded by mu (writers serialise their own output).
struct State {
  std::mutex mu;
  Level lowest = Level::kInfo;
  bool reportCaller = false;
  std::vector<std::shared_ptr<Writer>> writers;
  Capture* capture = nullptr;
};

State& state() {
  static auto* s = [] {
    auto* st = new State();
    st->writers.push_back(NewStreamWriter(STDERR_FILENO, Level::kInfo, Form::kInitialText));
    return st;
  }();
  return *s;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

const Logger& Default() {
  static const Logger logger;
  return logger;
}

Logger Logger::WithField(std::string key, std::string value) const {
  Logger child = *this;
  child.fields_.emplace_back(std::move(key), std::move(value));
  return child;
}

bool Logger::Enabled(Level level) const {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.capture) return level <= s.capture->level;
  return level <= s.lowest;
}

Entry::Entry(const Logger& logger, Level level, std::source_location loc)
    : level_(level), enabled_(logger.Enabled(level)), loc_(loc) {
  if (enabled_) fields_ = logger.fields_;
}

Entry& Entry::Err(const core::Error& err) {
  if (enabled_ && err) fields_.emplace_back("error", err.Text());
  return *this;
}

Entry& Entry::With(std::string key, std::string value) {
  if (enabled_) fields_.emplace_back(std::move(key), std::move(value));
  return *this;
}

void Entry::Msg(std::string_view message) {
  if (enabled_) {
    Record rec;
    rec.time = std::chrono::system_clock::now();
    rec.level = level_;
    rec.message = std::string(message);
    rec.fields = std::move(fields_);
    std::stable_sort(rec.fields.begin(), rec.fields.end(),
                     [](const Field& a, const Field& b) { return a.first < b.first; });
    // A key attached twice (by the logger and again by the entry) keeps its last value.
    auto last = std::unique(rec.fields.rbegin(), rec.fields.rend(),
                            [](const Field& a, const Field& b) { return a.first == b.first; });
    rec.fields.erase(rec.fields.begin(), last.base());
    auto& s = state();
    std::vector<std::shared_ptr<Writer>> writers;
    {
      std::lock_guard lock(s.mu);
      if (s.capture) {
        s.capture->lines.push_back(CapturedLine{rec.level, rec.message, rec.fields});
      } else {
        if (s.reportCaller) {
          rec.function = FunctionName(loc_.function_name());
          rec.file = fmt::format("{}:{}", loc_.file_name(), loc_.line());
        }
        writers = s.writers;
      }
    }
    for (const auto& w : writers) {
      if (rec.level <= w->MaxLevel()) w->Write(rec);
    }
  }
  finish();
}

void Entry::finish() {
  if (level_ == Level::kFatal) std::exit(1);
  if (level_ == Level::kPanic) std::abort();
}

void SetReportCaller(bool on) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.reportCaller = on;
}

namespace internal {

void Reconfigure(Level lowest, std::vector<std::shared_ptr<Writer>> writers) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.lowest = lowest;
  s.writers = std::move(writers);
}

void AddWriter(std::shared_ptr<Writer> writer) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.writers.push_back(std::move(writer));
}

}  // namespace internal

std::string CapturedLine::Get(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

namespace {
Capture* activeCapture() { return state().capture; }
}  // namespace

ScopedCapture::ScopedCapture(Level level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.capture = new Capture{level, {}};
}

ScopedCapture::~ScopedCapture() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  delete s.capture;
  s.capture = nullptr;
}

std::vector<CapturedLine> ScopedCapture::Lines() const {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return activeCapture() ? activeCapture()->lines : std::vector<CapturedLine>{};
}

std::vector<CapturedLine> ScopedCapture::Find(std::string_view message) const {
  std::vector<CapturedLine> out;
  for (auto& line : Lines()) {
    if (line.message == message) out.push_back(std::move(line));
  }
  return out;
}

bool ScopedCapture::Has(Level level, std::string_view message) const {
  for (const auto& line : Find(message)) {
    if (line.level == level) return true;
  }
  return false;
}

}  // namespace qlv::logging
