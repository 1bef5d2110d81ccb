#include "logging/writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

namespace qlv::logging {

namespace {

// Writes all of data, retrying after interruptions and short writes. Returns the bytes written.
long long writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  long long written = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    written += n;
  }
  return written;
}

class StreamWriter : public Writer {
 public:
  StreamWriter(int fd, Level maxLevel, Form form) : fd_(fd), maxLevel_(maxLevel), form_(form) {}
  Level MaxLevel() const override { return maxLevel_; }
  void Write(const Record& rec) override {
    const std::string line = FormatLine(rec, form_);
    std::lock_guard lock(mu_);
    writeAll(fd_, line);
  }

 private:
  const int fd_;
  const Level maxLevel_;
  const Form form_;
  std::mutex mu_;
};

// "dir/app.log" -> {"dir/", "app", ".log"}; the extension is the base name's last dot onwards.
struct PathParts {
  std::string dir;  // with its trailing slash; empty for a bare file name
  std::string stem;
  std::string ext;
};

PathParts splitPath(std::string_view path) {
  PathParts parts;
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  parts.dir = std::string(path.substr(0, path.size() - base.size()));
  const size_t dot = base.rfind('.');
  parts.ext = dot == std::string_view::npos ? "" : std::string(base.substr(dot));
  parts.stem = std::string(base.substr(0, base.size() - parts.ext.size()));
  return parts;
}

constexpr size_t kStampLength = 23;  // 2025-05-09T08-52-57.123

std::string formatStamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}.{:03d}", buf, (ms - secs).count());
}

// The rotation time encoded in a rotated file's name, or nothing when the text is not such a time.
std::optional<std::chrono::system_clock::time_point> parseStamp(std::string_view s) {
  if (s.size() != kStampLength) return std::nullopt;
  constexpr std::string_view kPattern = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLength; ++i) {
    if (kPattern[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kPattern[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(20, 3));
}

// Creates every missing directory of dir (which ends with '/' or is empty) with permissions 0755.
bool makeDirs(const std::string& dir) {
  for (size_t i = dir.find('/', 1); i != std::string::npos; i = dir.find('/', i + 1)) {
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) == 0) {
      ::chmod(part.c_str(), 0755);  // not narrowed by the umask
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

class FileWriter : public Writer {
 public:
  FileWriter(std::string path, Level maxLevel, long long maxBytes)
      : path_(std::move(path)), parts_(splitPath(path_)), maxLevel_(maxLevel), maxBytes_(maxBytes) {}

  ~FileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Level MaxLevel() const override { return maxLevel_; }

  void Write(const Record& rec) override {
    const std::string line = FormatLine(rec, Form::kJSON);
    std::lock_guard lock(mu_);
    writeLocked(line);
  }

 private:
  void writeLocked(std::string_view line) {
    const auto n = static_cast<long long>(line.size());
    if (n > maxBytes_) return;
    if (fd_ < 0 && !openExistingOrNew(n)) return;
    if (rotatable_ && size_ + n > maxBytes_ && !rotate()) return;
    size_ += writeAll(fd_, line);
  }

  bool openExistingOrNew(long long nextWrite) {
    removeOldBackups();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return openNew();
    if (!S_ISREG(st.st_mode)) {
      // A device or pipe (for example /dev/stdout) is written as it is and never renamed.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      rotatable_ = false;
      size_ = 0;
      return fd_ >= 0;
    }
    if (st.st_size + nextWrite > maxBytes_) return rotate();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) return openNew();
    rotatable_ = true;
    size_ = st.st_size;
    return true;
  }

  bool rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!openNew()) return false;
    removeOldBackups();
    return true;
  }

  // Moves a present file to its rotated name and starts an empty one.
  bool openNew() {
    if (!makeDirs(parts_.dir)) return false;
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return false;
      mode = st.st_mode & 07777;
      if (::rename(path_.c_str(), nextBackupName().c_str()) != 0) return false;
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd_ < 0) return false;
    ::fchmod(fd_, mode);  // exactly the old file's permissions, whatever the umask
    rotatable_ = true;
    size_ = 0;
    return true;
  }

  // Rotated names carry milliseconds; two rotations within one millisecond must not overwrite each
  // other's file, so the time moves on past the previous rotation and any file already there.
  std::string nextBackupName() {
    auto t = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    if (lastBackup_ && t <= *lastBackup_) t = *lastBackup_ + std::chrono::milliseconds(1);
    std::string name = internal::BackupName(path_, t);
    for (int i = 0; i < 1000 && ::access(name.c_str(), F_OK) == 0; ++i) {
      t += std::chrono::milliseconds(1);
      name = internal::BackupName(path_, t);
    }
    lastBackup_ = t;
    return name;
  }

  // Keeps the newest kMaxBackups rotated files and, of those, none older than kMaxBackupAge.
  void removeOldBackups() {
    namespace fs = std::filesystem;
    const std::string prefix = parts_.stem + "-";
    std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> backups;
    std::error_code ec;
    fs::directory_iterator it(parts_.dir.empty() ? fs::path(".") : fs::path(parts_.dir), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      if (name.size() != prefix.size() + kStampLength + parts_.ext.size() || !name.starts_with(prefix) ||
          !name.ends_with(parts_.ext)) {
        continue;
      }
      const auto stamp = parseStamp(std::string_view(name).substr(prefix.size(), kStampLength));
      if (stamp) backups.emplace_back(*stamp, it->path());
    }
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto cutoff = std::chrono::system_clock::now() - kMaxBackupAge;
    for (size_t i = 0; i < backups.size(); ++i) {
      if (i >= static_cast<size_t>(kMaxBackups) || backups[i].first < cutoff)
        fs::remove(backups[i].second, ec);
    }
  }

  // Invariant
  const std::string path_;
  const PathParts parts_;
  const Level maxLevel_;
  const long long maxBytes_;

  // Guarded by mu_
  std::mutex mu_;
  int fd_ = -1;
  long long size_ = 0;
  bool rotatable_ = true;
  std::optional<std::chrono::sys_time<std::chrono::milliseconds>> lastBackup_;
};

std::atomic<int> stdoutFd{STDOUT_FILENO};

}  // namespace

std::shared_ptr<Writer> NewStreamWriter(int fd, Level maxLevel, Form form) {
  return std::make_shared<StreamWriter>(fd, maxLevel, form);
}

std::shared_ptr<Writer> NewFileWriter(std::string path, Level maxLevel, long long maxBytes) {
  return std::make_shared<FileWriter>(std::move(path), maxLevel, maxBytes);
}

namespace internal {

void SetStdoutFd(int fd) { stdoutFd.store(fd); }
int StdoutFd() { return stdoutFd.load(); }

std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t) {
  const PathParts parts = splitPath(path);
  return parts.dir + parts.stem + "-" + formatStamp(t) + parts.ext;
}

}  // namespace internal

}  // namespace qlv::logging
