#include "logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/excerpt.h"
#include "core/thread_edge.h"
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

// Ends the process the way a fatal line must while other threads of the service may still run and log:
// the writers write each line with one write(2), so nothing of ours is buffered; stdio buffers are
// flushed, then the process ends without static destructors or atexit handlers, which would free what
// those threads still use.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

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

namespace {
// An exception that reached the edge of one of the service's threads: an error line, and the thread
// goes on.
void reportAtEdge(std::string_view where, std::string_view what) {
  Default().Error().With("error", std::string(what)).Msgf("exception caught at the edge of thread {}", where);
}
[[maybe_unused]] const bool edgeReporterSet = (core::SetEdgeReporter(&reportAtEdge), true);
}  // namespace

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

struct RepetitionScope::Kind {
  std::source_location loc;  // the call site
  Level level;
  int count;
  std::string message;  // of the first line left out
};

namespace {
// The innermost scope of this thread; only this thread touches it.
thread_local std::vector<RepetitionScope::Kind>* currentKinds = nullptr;

// True when the line may be written; false when it is one too many of its kind in the current scope.
bool admitRepeated(const std::source_location& loc, Level level, std::string_view message) {
  auto* kinds = currentKinds;
  if (kinds == nullptr || level <= Level::kFatal) return true;
  for (auto& k : *kinds) {
    if (k.loc.line() == loc.line() && k.loc.column() == loc.column() &&
        std::string_view(k.loc.file_name()) == loc.file_name()) {
      if (++k.count <= kRepeatedLinesWritten) return true;
      if (k.message.empty()) k.message = core::Excerpt(message);
      return false;
    }
  }
  kinds->push_back({loc, level, 1, {}});
  return true;
}
}  // namespace

RepetitionScope::RepetitionScope() : kinds_(new std::vector<Kind>()) {
  std::swap(currentKinds, kinds_);  // kinds_ keeps the outer scope's list
}

RepetitionScope::~RepetitionScope() {
  std::unique_ptr<std::vector<Kind>> mine(currentKinds);
  currentKinds = kinds_;
  for (const auto& k : *mine) {
    if (k.count <= kRepeatedLinesWritten) continue;
    Entry(Default(), k.level, k.loc)
        .Msgf("{} more lines like \"{}\" were not written", k.count - kRepeatedLinesWritten, k.message);
  }
}

void Entry::Msg(std::string_view message) {
  if (enabled_ && !admitRepeated(loc_, level_, message)) enabled_ = false;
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
  if (level_ == Level::kFatal) exitNow(1);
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
