/*
 * Tests the spooler against real directories. Each test makes its own Store and Spooler with fresh
 * spool and temp directories and configures it. It then either calls Flush directly, or starts the
 * task on a wait group and polls until the expected files or log lines appear. Log output is
 * checked through logging::ScopedCapture. Tests that start the task cancel it and wait on the wait
 * group before checking the final state. The last tests use the process-wide spooler and store and
 * the TZ variable.
 */
#include "chainmonitoring/spooler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/logging.h"

namespace qlv::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates a uniquely named directory under base with mkdtemp, throwing if that fails, and removes
// the directory with all its content on destruction.
class TempDir {
 public:
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string pattern = (base / "cm_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Reads the whole file; a missing file yields an empty string rather than an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool isEmptyDir(const fs::path& p) { return fs::is_empty(p); }

// Polls pred every 2 ms until it holds or limit passes, so timing-dependent checks wait on the
// task instead of sleeping a fixed time.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The 10 ms default interval keeps the first flush of a started task quick.
Config makeConfig(std::string service, std::string dir, core::Duration interval = 10ms) {
  Config c;
  c.service = std::move(service);
  c.spool_directory = std::move(dir);
  c.flush_interval = interval;
  return c;
}

TEST(SpoolerConfigTest, ValidationErrors) {
  Store store;
  Spooler spooler(store);
  EXPECT_EQ(spooler.Configure(std::nullopt).Text(), "config cannot be nil");
  EXPECT_EQ(spooler.Configure(makeConfig("qlv kwx", "/tmp")).Text(),
            "empty or invalid service name 'qlv kwx'");
  EXPECT_EQ(spooler.Configure(makeConfig("", "/tmp")).Text(), "empty or invalid service name ''");
  EXPECT_EQ(spooler.GetService(), kServicePlaceholder);  // a rejected config leaves it unconfigured

  core::WaitGroup wg;
  EXPECT_EQ(spooler.Start(core::Context::Background(), &wg).Text(), "configuration not set");
  ASSERT_FALSE(spooler.Configure(makeConfig("qlv_kwx", "/tmp")));
  EXPECT_EQ(spooler.GetService(), "qlv_kwx");
  // The waitgroup check comes after validation, so a valid config is needed to reach it.
  EXPECT_EQ(spooler.Start(core::Context::Background(), nullptr).Text(), "waitgroup not provided");
}

// File names, placeholder replacement, header lines and the removal of the temporary files.
TEST(SpoolerFlushTest, WritesBothFiles) {
  struct Case {
    std::string service, fileName, wantBase;
    bool wantDebug;
  };
  // The second file name is invalid, so the lowercased service is used and a debug line says so.
  const Case cases[] = {
      {"qlv_kwx", "", "qlv_kwx", false},
      {"Qlv_Kwx", "my file", "qlv_kwx", true},
      {"qlv_kwx", "Custom-Name.x1", "Custom-Name.x1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    TempDir spool, tmp;
    Store store;
    Spooler spooler(store, {.tempDirectory = tmp.str()});
    Config cfg = makeConfig(c.service, spool.str());
    cfg.spool_file_name = c.fileName;
    ASSERT_FALSE(spooler.Configure(cfg));

    // Filed under the placeholder; the flush writes it under c.service exactly as configured, not
    // lowercased.
    store.Rate(kServicePlaceholder, "FromRS_VOZ", "kwx_measurements")->IncrementBy(12);
    store.Gauge("qlv_kwx", "FromRS_VOZ_hvac1", "trainmode_Normal")->SetValue(1);
    store.Rate("qlv_kwx", "ToVORA_AMQP", "measurements_sent_ok")->IncrementBy(36);
    store.Rate("qlv_kwx", "ToVORA_AMQP", "measurements_sent_nok");  // no value yet: no line

    logging::ScopedCapture cap;
    core::WaitGroup wg;
    auto ctx = core::Context::WithCancel(core::Context::Background());
    ASSERT_FALSE(spooler.Start(ctx, &wg));
    // logConfig runs synchronously inside Start, so these debug lines are already captured when
    // Start returns.
    EXPECT_EQ(cap.Has(logging::Level::kDebug, "Using service name qlv_kwx as spool file name"), c.wantDebug);
    EXPECT_TRUE(cap.Has(logging::Level::kDebug, "Using default value 1m0s as aggregation interval"));

    const fs::path metrics = spool.path() / (c.wantBase + ".txt");
    const fs::path stats = spool.path() / (c.wantBase + "_stats.txt");
    // Waits for the task's own first flush rather than calling Flush directly.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(metrics) && fs::exists(stats); }));
    ctx->Cancel();
    ASSERT_TRUE(wg.WaitFor(5s));

    // Checks come in no defined order; within one check the lines are sorted by title.
    const std::string content = readFile(metrics);
    EXPECT_TRUE(content.starts_with("<<<zq_generic_metrics>>>\n")) << content;
    EXPECT_NE(content.find("\nqlv_kwx multi,gauge FromRS_VOZ_hvac1,trainmode_Normal 1.0\n"
                           "qlv_kwx multi,rate ToVORA_AMQP,measurements_sent_ok 36\n"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("\n" + c.service + " multi,rate FromRS_VOZ,kwx_measurements 12\n"),
              std::string::npos)
        << content;
    // Header plus three lines, because the rate that never got a value adds none.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4) << content;
    EXPECT_EQ(readFile(stats), "<<<stats>>>\nFORMAT=MLF1\n");
    // Every temporary file was removed after the move.
    EXPECT_TRUE(isEmptyDir(tmp.path()));
    EXPECT_TRUE(cap.Has(logging::Level::kDebug, "Stopping Chain Monitoring spooler"));
    // The task has ended: the files stay as the last flush left them.
    EXPECT_TRUE(fs::exists(metrics));
  }
}

TEST(SpoolerFlushTest, EmptyStoreAndMissingDirectoryFallsBackToDefault) {
  TempDir fallback, tmp;
  Store store;
  Spooler spooler(store, {.tempDirectory = tmp.str(), .defaultSpoolDirectory = fallback.str()});
  // The configured directory does not exist, so the file lands in the fallback directory.
  ASSERT_FALSE(spooler.Configure(makeConfig("qlv_kwx", (fallback.path() / "missing").string())));
  ASSERT_FALSE(spooler.Flush());
  EXPECT_EQ(readFile(fallback.path() / "qlv_kwx.txt"), "<<<zq_generic_metrics>>>\n");
  EXPECT_FALSE(fs::exists(fallback.path() / "missing"));  // never created
}

// A temporary directory on another file system cannot be renamed from: the bytes are copied and the
// temporary file is removed.
TEST(SpoolerFlushTest, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // Spool goes under the working directory and temp under /dev/shm, which usually sit on different
  // devices.
  TempDir spool(fs::current_path()), tmp("/dev/shm");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(spool.str().c_str(), &a), 0);
  ASSERT_EQ(::stat(tmp.str().c_str(), &b), 0);
  // Rename works only within one file system, so with a shared device the copy path cannot be
  // exercised.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "work directory and /dev/shm share a file system";

  Store store;
  store.Rate("qlv_kwx", "FromRS_VOZ", "kwx_measurements")->Increment();
  Spooler spooler(store, {.tempDirectory = tmp.str()});
  ASSERT_FALSE(spooler.Configure(makeConfig("qlv_kwx", spool.str())));
  // An older file is replaced, not appended to.
  std::ofstream(spool.path() / "qlv_kwx.txt") << "old content that is longer than the new one\n"
                                              << std::string(200, 'x');
  ASSERT_FALSE(spooler.Flush());
  EXPECT_EQ(readFile(spool.path() / "qlv_kwx.txt"),
            "<<<zq_generic_metrics>>>\nqlv_kwx multi,rate FromRS_VOZ,kwx_measurements 1\n");
  EXPECT_EQ(readFile(spool.path() / "qlv_kwx_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  // The copy path also leaves no temporary file behind.
  EXPECT_TRUE(isEmptyDir(tmp.path()));
}

// A failure repeated on every flush reaches the error level once, and again after a success.
TEST(SpoolerFlushTest, RepeatedFailureLoggedOnce) {
  TempDir base, tmp;
  const fs::path notADir = base.path() / "file";
  // A regular file used as the spool directory exists, so no fallback applies and every move
  // fails.
  std::ofstream(notADir) << "x";
  Store store;
  Spooler spooler(store, {.tempDirectory = tmp.str()});
  ASSERT_FALSE(spooler.Configure(makeConfig("qlv_kwx", notADir.string(), 2ms)));

  logging::ScopedCapture cap;
  core::WaitGroup wg;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ASSERT_FALSE(spooler.Start(ctx, &wg));
  const std::string moveError =
      "failed to move or copy temporary generic metrics spool file to spool directory";
  auto count = [&](logging::Level level, const std::string& msg) {
    int n = 0;
    for (const auto& l : cap.Find(msg)) n += l.level == level;
    return n;
  };
  // Three debug repeats show the task kept failing after the first error-level entry.
  ASSERT_TRUE(waitUntil([&] { return count(logging::Level::kDebug, moveError) >= 3; }));
  EXPECT_EQ(count(logging::Level::kError, "Failed to flush Chain Monitoring data"), 1);
  // The error field carries only the fixed move message, not the underlying system error.
  EXPECT_EQ(cap.Find("Failed to flush Chain Monitoring data")[0].Get("error"), moveError);

  // Repair, then break again: a second error-level line.
  ASSERT_FALSE(spooler.Configure(makeConfig("qlv_kwx", base.str(), 2ms)));
  // The stats file is written after the metrics file, so its presence proves a whole flush
  // succeeded.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(base.path() / "qlv_kwx_stats.txt"); }));
  ASSERT_FALSE(spooler.Configure(makeConfig("qlv_kwx", notADir.string(), 2ms)));
  ASSERT_TRUE(
      waitUntil([&] { return count(logging::Level::kError, "Failed to flush Chain Monitoring data") == 2; }));
  spooler.Stop();
  ASSERT_TRUE(wg.WaitFor(5s));
  EXPECT_TRUE(isEmptyDir(tmp.path()));
}

TEST(SpoolerStartTest, DisabledStartsNothing) {
  TempDir spool;
  Store store;
  store.Rate("qlv_kwx", "a", "")->Increment();
  Spooler spooler(store);
  Config cfg = makeConfig("qlv_kwx", spool.str(), 1ms);
  cfg.is_disabled = true;
  ASSERT_FALSE(spooler.Configure(cfg));
  core::WaitGroup wg;
  EXPECT_FALSE(spooler.Start(core::Context::Background(), &wg));
  // WaitFor(0s) succeeds at once only when no task was registered.
  EXPECT_TRUE(wg.WaitFor(0s));  // no task registered
  EXPECT_TRUE(isEmptyDir(spool.path()));
}

TEST(SpoolerStartTest, DefaultsLoggedAtStart) {
  Store store;
  Spooler spooler(store);
  // A 0s interval and a missing directory both trigger default messages; only what Start logs is
  // checked, not any flush.
  Config cfg = makeConfig("qlv_kwx", "/nonexistent/spool", 0s);
  ASSERT_FALSE(spooler.Configure(cfg));
  logging::ScopedCapture cap;
  core::WaitGroup wg;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ASSERT_FALSE(spooler.Start(ctx, &wg));
  // Cancelled right away, so the task ends before its first 5 s tick.
  ctx->Cancel();
  ASSERT_TRUE(wg.WaitFor(5s));
  EXPECT_TRUE(cap.Has(logging::Level::kDebug, "Starting Chain Monitoring spooler"));
  EXPECT_TRUE(cap.Has(logging::Level::kDebug, "Using default value 5s as flush interval"));
  EXPECT_TRUE(cap.Has(logging::Level::kDebug, "Using default spool directory /var/lib/check_mk_agent/spool"));
}

TEST(SpoolerTest, TimestampFormat) {
  // Pins the zone to UTC so local-time formatting is predictable, restoring the previous TZ
  // afterwards.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(
      getChainMonitoringTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1746787977))),
      "2025-05-09 10:52:57");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The package-level lookups file metrics under the placeholder until the spooler is configured.
TEST(SpoolerTest, PackageLevelRateFollowsConfiguration) {
  // Before any configuration, the spooler files lookups under the placeholder.
  auto before = Rate("FromRS_VOZ", "kwx_measurements");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(StoreInstance().Rate(kServicePlaceholder, "FromRS_VOZ", "kwx_measurements"), before);
  // A space in the title makes the lookup fail with nullptr.
  EXPECT_EQ(Gauge("FromRS_VOZ_hvac 1", "trainmode_Normal"), nullptr);

  ASSERT_FALSE(Configure(makeConfig("qlv_kwx", "/tmp")));
  auto after = Rate("FromRS_VOZ", "kwx_measurements");
  ASSERT_NE(after, nullptr);
  // After Configure, the same title resolves under the new service to a different metric; the
  // earlier one stays under the placeholder.
  EXPECT_NE(after, before);
  EXPECT_EQ(StoreInstance().Rate("qlv_kwx", "FromRS_VOZ", "kwx_measurements"), after);
  EXPECT_EQ(Gauge("g", "x"), StoreInstance().Gauge("qlv_kwx", "g", "x"));
  Stop();  // nothing running: harmless
}

}  // namespace
}  // namespace qlv::chainmonitoring
