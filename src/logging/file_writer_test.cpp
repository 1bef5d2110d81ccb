#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/test_util.h"
#include "logging/writers.h"

namespace qlv::logging {
namespace {

using testing::Mode;
using testing::ReadFile;
using testing::ReadLines;
using testing::StdoutFile;
using testing::TempDir;

Record record(std::string message) {
  return Record{std::chrono::system_clock::now(), Level::kInfo, std::move(message), "", "", {}};
}

size_t jsonSize(const std::string& message) { return FormatLine(record(message), Form::kJSON).size(); }

// Rotated files of base (e.g. "app" + ".log") in dir, sorted by name (= by rotation time).
std::vector<std::string> backups(const std::string& dir, const std::string& stem, const std::string& ext) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (testing::HasShape(name, stem + "-####-##-##T##-##-##.###" + ext)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> messagesIn(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : ReadLines(path)) out.push_back(nlohmann::json::parse(line).at("message"));
  return out;
}

// size_limit_in_mb 1: files are rotated before the entry that would take them past 1 MiB, at most three
// rotated files stay, and files and created directories get their permissions.
TEST(FileWriterTest, RotatesAtSizeLimit) {
  TempDir tmp;
  const std::string dir = tmp / "var/log/qlv";
  const std::string path = dir + "/app.log";
  Config config;
  config.stdout_level = "info";
  config.disable_stdout = true;
  config.log_files = {{path, std::nullopt, 1}};
  InitLogger(config);
  StdoutFile resetAfterwards(tmp / "stdout");

  const std::string payload(100000, 'x');
  const size_t lineSize = jsonSize("0000 " + payload);
  const size_t perFile = kMebibyte / lineSize;
  const int total = 60;
  for (int i = 0; i < total; ++i) Info().Msg(fmt::format("{:04d} {}", i, payload));

  const auto rotated = backups(dir, "app", ".log");
  ASSERT_EQ(rotated.size(), 3u);
  for (const auto& f : rotated) {
    EXPECT_EQ(std::filesystem::file_size(f), perFile * lineSize) << f;
    EXPECT_EQ(Mode(f), 0600u) << f;
  }
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(tmp / "var"), 0755u);
  EXPECT_EQ(Mode(dir), 0755u);

  // The newest entries are all still there, in order, across the rotated files and the current one.
  std::vector<std::string> kept;
  for (const auto& f : rotated) {
    for (auto& m : messagesIn(f)) kept.push_back(m.substr(0, 4));
  }
  for (auto& m : messagesIn(path)) kept.push_back(m.substr(0, 4));
  ASSERT_FALSE(kept.empty());
  const int first = total - static_cast<int>(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], fmt::format("{:04d}", first + i));
  EXPECT_EQ(kept.size() % perFile, total % perFile);
}

// A replaced file's permissions carry over; old rotated files go, unrelated files stay.
TEST(FileWriterTest, ReplacedModeAndOldBackups) {
  TempDir tmp;
  const std::string path = tmp / "app.log";
  {
    std::ofstream(path) << "old content\n";
    ::chmod(path.c_str(), 0640);
    std::ofstream(tmp / "app-2000-01-01T00-00-00.000.log") << "ancient\n";
    std::ofstream(tmp / "app-notatime.log") << "keep\n";
    std::ofstream(tmp / "other.log") << "keep\n";
  }
  const std::string message(300, 'm');
  auto writer = NewFileWriter(path, Level::kInfo, static_cast<long long>(jsonSize(message)));
  writer->Write(record(message));  // does not fit after the old content: rotates first

  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(messagesIn(path), std::vector<std::string>{message});
  const auto rotated = backups(tmp.Path(), "app", ".log");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(rotated[0]), "old content\n");
  EXPECT_EQ(Mode(rotated[0]), 0640u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "app-2000-01-01T00-00-00.000.log"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "app-notatime.log"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "other.log"));
}

// Rotations within one millisecond never overwrite each other; an entry longer than the limit is dropped.
TEST(FileWriterTest, QuickRotationsAndOversizeEntries) {
  TempDir tmp;
  const std::string path = tmp / "quick";
  const long long limit = 1000;
  auto writer = NewFileWriter(path, Level::kInfo, limit);
  const std::string pad(600, 'p');
  for (int i = 0; i < 5; ++i) writer->Write(record(fmt::format("{} {}", i, pad)));
  writer->Write(record(std::string(limit, 'L')));  // longer than the whole file may be

  const auto rotated = backups(tmp.Path(), "quick", "");
  ASSERT_EQ(rotated.size(), 3u);
  std::vector<std::string> firsts;
  for (const auto& f : rotated) {
    const auto ms = messagesIn(f);
    ASSERT_EQ(ms.size(), 1u) << f;
    firsts.push_back(ms[0].substr(0, 1));
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"1", "2", "3"}));
  const auto current = messagesIn(path);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].substr(0, 1), "4");
}

// A log file that cannot be created loses its entries; the logger and other writers carry on.
TEST(FileWriterTest, UnwritablePath) {
  TempDir tmp;
  std::ofstream(tmp / "plainfile") << "not a directory\n";
  StdoutFile out(tmp / "stdout");
  Config config;
  config.stdout_level = "info";
  config.log_files = {{tmp / "plainfile/sub/app.log", std::nullopt, {}},
                      {tmp / "plainfile", std::nullopt, {}},  // exists but is too big to ever hold a line
                      {tmp / "good.log", std::nullopt, {}}};
  config.log_files[1].size_limit_in_mb = -1;
  InitLogger(config);
  Info().Msg("first");
  Error().Msg("second");

  EXPECT_EQ(out.Lines().size(), 2u);
  EXPECT_EQ(messagesIn(tmp / "good.log"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ReadFile(tmp / "plainfile"), "not a directory\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "plainfile/sub"));
}

// A log file that is a pipe or device is written as it is and never renamed away.
TEST(FileWriterTest, NonRegularFileIsNotRotated) {
  TempDir tmp;
  const std::string fifo = tmp / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string pad(600, 'p');
  {
    auto writer = NewFileWriter(fifo, Level::kInfo, 1000);
    for (int i = 0; i < 5; ++i) writer->Write(record(pad));
  }
  std::string got(64 * 1024, '\0');
  const ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 5);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(backups(tmp.Path(), "pipe", ".log").empty());
}

// Entries from many threads reach the file whole, each exactly once, across a rotation.
TEST(FileWriterTest, ConcurrentWriters) {
  TempDir tmp;
  const std::string path = tmp / "app.log";
  Config config;
  config.stdout_level = "info";
  config.disable_stdout = true;
  config.log_files = {{path, "debug", 1}};
  InitLogger(config);
  StdoutFile resetAfterwards(tmp / "stdout");

  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  const std::string pad(200, 'c');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kPerThread; ++i) Debug().Msg(fmt::format("{} {} {}", t, i, pad));
    });
  }
  for (auto& th : threads) th.join();

  auto files = backups(tmp.Path(), "app", ".log");
  ASSERT_GE(files.size(), 1u);
  files.push_back(path);
  std::vector<int> next(kThreads, 0);
  for (const auto& f : files) {
    EXPECT_LE(std::filesystem::file_size(f), static_cast<uintmax_t>(kMebibyte));
    for (const auto& m : messagesIn(f)) {
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(m.c_str(), "%d %d", &t, &i), 2) << m;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

}  // namespace
}  // namespace qlv::logging
