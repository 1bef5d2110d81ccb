// Destinations of log lines. Each writer serialises its own writes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/format.h"

namespace qlv::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // The least severe level this writer takes.
  virtual Level MaxLevel() const = 0;
  virtual void Write(const Record& rec) = 0;
};

// Writes each line with one write(2) to fd. The descriptor stays owned by the caller.
std::shared_ptr<Writer> NewStreamWriter(int fd, Level maxLevel, Form form);

// A size-rotated log file in the JSON form.
//
// Before an entry that would take the file past maxBytes, the file is renamed to its rotated name (see
// BackupName) and a new one is started with the old file's permissions (0600 for a file that did not exist).
// At most kMaxBackups rotated files are kept, and none older than kMaxBackupAge. Missing directories are
// created with 0755. An entry longer than maxBytes is never written. A file that cannot be created or
// written loses its entries without an error: logging must never stop the service. The file is opened at
// the first entry, and opening is retried at each entry while it fails.
inline constexpr int kMaxBackups = 3;
inline constexpr std::chrono::hours kMaxBackupAge{24};
inline constexpr long long kMebibyte = 1048576;
std::shared_ptr<Writer> NewFileWriter(std::string path, Level maxLevel, long long maxBytes);

namespace internal {
// Replaces the overall level and every writer.
void Reconfigure(Level lowest, std::vector<std::shared_ptr<Writer>> writers);
// Adds one writer after the present ones.
void AddWriter(std::shared_ptr<Writer> writer);

// The descriptor InitLogger's standard-output writer uses (STDOUT_FILENO unless a test points it
// elsewhere). Only takes effect for writers created afterwards.
void SetStdoutFd(int fd);
int StdoutFd();

// "dir/app.log" rotated at t -> "dir/app-2025-05-09T08-52-57.123.log" (UTC, milliseconds truncated).
std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t);
}  // namespace internal

}  // namespace qlv::logging
