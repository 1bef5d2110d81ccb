/*
 * Writes the store's metrics and stats into two spool files on a timer, with a process-wide
 * spooler and package-level helpers on top. Configure validates the configuration and stores it
 * under mu_. Start checks it and launches run on a wait group; run sleeps on a cancellable context
 * and calls Flush each interval. Flush holds mu_ throughout and renders every Marshaler in the
 * store into one buffer per file. It writes that buffer to a temporary file, then renames or
 * copies it over the spool file. After each flush, logErrorIfNeeded keeps repeated identical
 * failures at debug level.
 */
#include "chainmonitoring/spooler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/path.h"
#include "logging/logging.h"

namespace qlv::chainmonitoring {

namespace {

// Used only to derive the spool file name from the service, e.g. "Qlv_Kwx" becomes "qlv_kwx". The
// cast to unsigned char keeps tolower defined for bytes above 127.
std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True only when a lookup of path reports that it does not exist; other failures (such as a missing
// permission) count as existing.
bool notExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Loops because write may accept fewer bytes than asked. An interrupted call is retried; any other
// failure gives up and leaves errno for the caller.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A uniquely named file in dir, readable and writable by the owner only, created for writing.
struct TempFile {
  std::string path;
  int fd = -1;
};
// mkstemp replaces the trailing six X's of pattern in place and creates the file exclusively. The
// returned path is the generated name: the given prefix followed by six generated characters.
std::optional<TempFile> createTemp(const std::string& dir, const std::string& prefix) {
  std::string pattern = core::JoinPath(dir, prefix + "XXXXXX");
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::nullopt;
  ::fchmod(fd, 0600);
  return TempFile{pattern, fd};
}

// The lines of one spool file, written to a temporary file and moved into place. The temporary file
// is gone afterwards whatever the outcome.
struct SpoolWrite {
  // Messages returned verbatim as the error text for each failing step.
  std::string_view createError;
  std::string_view writeError;
  std::string_view moveError;
  // Runtime format strings for the traces. flushedTrace takes the item count and temporary path;
  // movingTrace takes the temporary and final paths.
  std::string_view flushedTrace;
  std::string_view movingTrace;
};

// Builds the whole file in tempDir and only then moves it to finalPath, so a failed write never
// touches the existing spool file.
core::Error writeSpoolFile(const std::string& tempDir, const std::string& fileName,
                           const std::string& finalPath, const std::string& content, int count,
                           const SpoolWrite& w) {
  auto temp = createTemp(tempDir, fileName);
  if (!temp) return core::Error::New(std::string(w.createError));
  // The destructor runs on every return below. After a failure it deletes the partial file, and
  // after a copy it deletes the source. After a successful rename the unlink finds nothing and its
  // failure is ignored.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{temp->path};

  const bool written = writeAll(temp->fd, content);
  // Close runs even when the write failed, so the descriptor is not leaked. Its result counts as a
  // write failure.
  const bool closed = ::close(temp->fd) == 0;
  // A short file must not replace the last good one in the spool directory.
  if (!written || !closed) return core::Error::New(std::string(w.writeError));

  // fmt::runtime is needed because the format strings are runtime string_views, not compile-time
  // literals.
  logging::Trace().Msg(fmt::format(fmt::runtime(w.flushedTrace), count, temp->path));
  logging::Trace().Msg(fmt::format(fmt::runtime(w.movingTrace), temp->path, finalPath));
  // A non-empty Error converts to true. Its detail text is dropped and only w.moveError is
  // returned, which the tests match exactly.
  if (moveOrCopyFile(temp->path, finalPath)) return core::Error::New(std::string(w.moveError));
  return {};
}

}  // namespace

core::Error Validate(const std::optional<Config>& config) {
  if (!config) return core::Error::New("config cannot be nil");
  // IsValidName accepts the empty string, so emptiness is checked separately.
  if (config->service.empty() || !IsValidName(config->service)) {
    return core::Errorf("empty or invalid service name '{}'", config->service);
  }
  return {};
}

std::string getChainMonitoringTimestamp(std::chrono::system_clock::time_point t) {
  // localtime_r below converts with the process time zone (TZ), which is why the timestamp test
  // pins TZ to UTC.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  // The formatted text is 19 characters, well inside buf. strftime returns the written length, so
  // n bounds the copy.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

core::Error moveOrCopyFile(const std::string& source, const std::string& destination) {
  // Any rename failure, not only a cross-device one, falls through to copying.
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Errorf("open {}: {}", source, std::strerror(errno));
  // O_TRUNC makes a longer old destination shrink to the new content instead of keeping its tail.
  // Mode 0666 is reduced by the umask.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // errno is saved before close(in) can overwrite it.
    const int e = errno;
    ::close(in);
    return core::Errorf("open {}: {}", destination, std::strerror(e));
  }
  core::Error err;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    // A read interrupted before any data is retried; a result of 0 marks end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = core::Errorf("read {}: {}", source, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if (!writeAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      err = core::Errorf("write {}: {}", destination, std::strerror(errno));
      break;
    }
  }
  // The destination's close is checked because write errors can surface only there. It becomes the
  // result only when no earlier error was recorded.
  if (::close(out) != 0 && !err) err = core::Errorf("close {}: {}", destination, std::strerror(errno));
  ::close(in);
  return err;
}

Spooler::Spooler(Store& store, SpoolerOptions options) : store_(store), options_(std::move(options)) {}

// Stop only cancels; the task runs to its end under the wait group that was passed to Start.
Spooler::~Spooler() { Stop(); }

core::Error Spooler::Configure(std::optional<Config> config) {
  std::lock_guard lock(mu_);
  // Validation comes first, so a rejected config leaves the previous one in place. Flush reads
  // config_ under the same lock, so an accepted change applies from the next flush.
  if (auto err = Validate(config)) return err;
  config_ = std::move(config);
  return {};
}

// Validates again on each call rather than trusting that config_ was set through Configure.
bool Spooler::isConfigured() const { return config_ && !Validate(config_); }

std::string Spooler::getSpoolFileName() const {
  if (!config_) return "";
  // An invalid custom name falls back to the lowercased service here; logConfig reports that at
  // start.
  if (!config_->spool_file_name.empty() && IsValidName(config_->spool_file_name))
    return config_->spool_file_name;
  return toLower(config_->service);
}

std::string Spooler::getSpoolDirectory() const {
  // A configured path that exists but is a regular file is still used, and every move into it then
  // fails.
  if (isConfigured() && !notExists(config_->spool_directory)) return config_->spool_directory;
  return options_.defaultSpoolDirectory;
}

core::Duration Spooler::getFlushInterval() const {
  // A negative interval cannot drive a ticker; it gets the default like 0 does.
  if (isConfigured() && config_->flush_interval > core::Duration::zero()) return config_->flush_interval;
  return kDefaultFlushInterval;
}

std::string Spooler::getMetricsSpoolFilePath() const {
  // E.g. spool "/spool" and name "qlv_kwx" give "/spool/qlv_kwx.txt"; the stats path adds "_stats"
  // before the extension.
  return core::JoinPath(getSpoolDirectory(), getSpoolFileName() + ".txt");
}

std::string Spooler::getStatsSpoolFilePath() const {
  return core::JoinPath(getSpoolDirectory(), getSpoolFileName() + "_stats.txt");
}

std::string Spooler::tempDirectory() const {
  if (!options_.tempDirectory.empty()) return options_.tempDirectory;
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// Dereferences config_ unchecked, because Start calls it only after confirming config_ is present.
// Logs only the settings that fall back to defaults.
void Spooler::logConfig() const {
  if (!config_->spool_file_name.empty() && !IsValidName(config_->spool_file_name)) {
    logging::Debug().Msgf("Using service name {} as spool file name", toLower(config_->service));
  }
  if (config_->flush_interval == core::Duration::zero()) {
    logging::Debug().Msgf("Using default value {} as flush interval",
                          core::FormatDuration(kDefaultFlushInterval));
  }
  // The default shown for aggregation is the per-minute window, printed as "1m0s".
  if (config_->aggregation_interval == core::Duration::zero()) {
    logging::Debug().Msgf("Using default value {} as aggregation interval",
                          core::FormatDuration(Duration(UnitRate::kPerMinute)));
  }
  if (notExists(config_->spool_directory)) {
    logging::Debug().Msgf("Using default spool directory {}", options_.defaultSpoolDirectory);
  }
}

core::Error Spooler::Start(const core::ContextPtr& ctx, core::WaitGroup* wg) {
  std::lock_guard lock(mu_);
  if (!config_) return core::Error::New("configuration not set");
  // is_disabled is checked before Validate, so a disabled config returns success without
  // revalidation and without registering anything on wg.
  if (config_->is_disabled) return {};
  if (auto err = Validate(config_)) return err;
  if (wg == nullptr) return core::Error::New("waitgroup not provided");
  logging::Debug().Msg("Starting Chain Monitoring spooler");
  logConfig();
  // A second Start replaces the first task rather than leaving it running unreachable.
  if (cancel_) cancel_->Cancel();
  // The new context derives from ctx, so cancelling either the caller's context or cancel_ ends
  // the task.
  cancel_ = core::Context::WithCancel(ctx);
  // The task keeps its own copy of the context pointer, so a later replacement of cancel_ does not
  // change what it waits on. It captures this, so the spooler must outlive the task.
  wg->Go([this, taskCtx = cancel_] { run(taskCtx); });
  return {};
}

void Spooler::run(const core::ContextPtr& ctx) {
  using Clock = core::Context::Clock;
  core::Duration interval;
  {
    std::lock_guard lock(mu_);
    // The interval is read once, so a later Configure changes the paths a running task writes to
    // but not its cadence.
    interval = getFlushInterval();
  }
  auto next = Clock::now() + interval;
  // The loop runs while the wait times out and ends once it reports cancellation. The first flush
  // therefore comes one full interval after start.
  while (!ctx->WaitFor(next - Clock::now())) {
    logErrorIfNeeded(Flush());
    // Like a ticker: keep the cadence, drop ticks that a long flush overran.
    const auto now = Clock::now();
    next += interval;
    // Example: interval 10 ms, next was 10, and a flush ends at 35. next becomes 20, which is
    // already past, so it moves to 45 instead of firing at 20 and 30 back to back.
    if (next <= now) next = now + interval;
  }
  logging::Debug().Msg("Stopping Chain Monitoring spooler");
}

void Spooler::Stop() {
  std::lock_guard lock(mu_);
  // A spooler never started has no cancel_, so Stop is then a no-op.
  if (cancel_) cancel_->Cancel();
}

std::string Spooler::GetService() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so callers can use it after the lock is released.
  if (isConfigured()) return config_->service;
  return std::string(kServicePlaceholder);
}

core::Error Spooler::Flush() {
  std::lock_guard lock(mu_);
  // Stats are written only when the metrics file succeeded. The lock is held for both, so
  // Configure and GetService wait until the flush finishes.
  if (!isConfigured()) return core::Error::New("configuration not set");
  if (auto err = flushMetrics()) return err;
  return flushStats();
}

core::Error Spooler::flushMetrics() {
  const std::string service = config_ ? config_->service : std::string(kServicePlaceholder);
  std::string content = "<<<zq_generic_metrics>>>\n";
  int count = 0;
  store_.ForEachMetric(
      [&](const std::string& check, const std::shared_ptr<Identifiable>& item) -> core::Error {
        // Items that are not Marshalers are skipped and not counted. Every other item adds to the
        // traced count, even when it has no lines yet.
        const auto* marshaler = dynamic_cast<const Marshaler*>(item.get());
        if (marshaler == nullptr) return {};
        // Metrics filed under the placeholder before configuration are written under the current
        // service, so early lookups still report under the right name.
        const std::string& prefix = check == kServicePlaceholder ? service : check;
        for (const std::string& line : marshaler->MarshalLines()) {
          content += prefix;
          content += ' ';
          content += line;
          content += '\n';
        }
        ++count;
        return {};
      });
  // The temporary file's prefix is the final file name, so leftover temporary files are
  // recognizable.
  const std::string fileName = getSpoolFileName() + ".txt";
  return writeSpoolFile(tempDirectory(), fileName, getMetricsSpoolFilePath(), content, count,
                        {"failed to create temporary generic metrics spool file",
                         "failed to write temporary generic metrics spool file",
                         "failed to move or copy temporary generic metrics spool file to spool directory",
                         "Flushed {} Chain Monitoring generic metrics to {}",
                         "Moving temporary generic metrics spool file from {} to {}"});
}

core::Error Spooler::flushStats() {
  const std::string service = config_ ? config_->service : std::string(kServicePlaceholder);
  std::string content = "<<<stats>>>\nFORMAT=MLF1\n";
  // One timestamp is taken per flush and shared by all stats lines, from the injectable clock in
  // options_.
  const std::string timestamp = getChainMonitoringTimestamp(options_.now());
  int count = 0;
  store_.ForEachStat([&](const std::string& check, const std::shared_ptr<Identifiable>& item) -> core::Error {
    const auto* marshaler = dynamic_cast<const Marshaler*>(item.get());
    if (marshaler == nullptr) return {};
    const std::string& name = check == kServicePlaceholder ? service : check;
    for (const std::string& line : marshaler->MarshalLines()) {
      // Each stats line is "<timestamp> <name> <line>", where name has the placeholder already
      // replaced.
      content += fmt::format("{} {} {}\n", timestamp, name, line);
    }
    ++count;
    return {};
  });
  const std::string fileName = getSpoolFileName() + "_stats.txt";
  return writeSpoolFile(
      tempDirectory(), fileName, getStatsSpoolFilePath(), content, count,
      {"failed to create temporary stats spool file", "failed to write temporary stats spool file",
       "failed to move or copy temporary stats spool file to spool directory",
       "Flushed {} Chain Monitoring stats to {}", "Moving temporary stats spool file from {} to {}"});
}

void Spooler::logErrorIfNeeded(const core::Error& err) {
  // A success resets the memory, so the next failure is logged at error level again even with the
  // same text.
  if (!err) {
    previousError_.clear();
    return;
  }
  // The same failure as last time goes only to debug, so a flush that fails every interval yields
  // one error-level entry.
  if (err.Text() == previousError_) {
    logging::Debug().Msg(err.Text());
    return;
  }
  previousError_ = err.Text();
  logging::Error().Err(err).Msg("Failed to flush Chain Monitoring data");
}

Spooler& SpoolerInstance() {
  // Function-local static, built on first use with thread-safe initialization and bound to the
  // process-wide store.
  static Spooler spooler(StoreInstance());
  return spooler;
}

core::Error Configure(std::optional<Config> config) { return SpoolerInstance().Configure(std::move(config)); }

core::Error Start(const core::ContextPtr& ctx, core::WaitGroup* wg) {
  return SpoolerInstance().Start(ctx, wg);
}

void Stop() { SpoolerInstance().Stop(); }

std::shared_ptr<RateMetric> Rate(std::string_view title, std::string_view subtitle) {
  // The spooler's lock is released before the store's lock is taken.
  const std::string check = SpoolerInstance().GetService();
  return RateWithCheck(check, title, subtitle);
}

std::shared_ptr<GaugeMetric> Gauge(std::string_view title, std::string_view subtitle) {
  // Same ordering as Rate: the service is copied out before the store is locked, so the two locks
  // are never held together.
  const std::string check = SpoolerInstance().GetService();
  return GaugeWithCheck(check, title, subtitle);
}

}  // namespace qlv::chainmonitoring
