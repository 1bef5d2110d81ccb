// Helpers shared by the logging tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "logging/writers.h"

namespace qlv::logging::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlv-logging-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether s has the shape of pattern: '#' stands for one digit, every other character for itself.
inline bool HasShape(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (pattern[i] == '#' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return false;
  }
  return true;
}

// Whether t is an RFC 3339 time with ("####-##-##T##:##:##.###") or without fractional digits, followed
// by "Z" or a numeric offset.
inline bool IsLogTime(std::string_view t, bool millis) {
  const std::string_view base = millis ? "####-##-##T##:##:##.###" : "####-##-##T##:##:##";
  if (t.size() <= base.size() || !HasShape(t.substr(0, base.size()), base)) return false;
  const std::string_view zone = t.substr(base.size());
  return zone == "Z" || HasShape(zone, "+##:##") || HasShape(zone, "-##:##");
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Points the standard-output writer at a file for the life of a test and leaves the logger silent
// afterwards.
class StdoutFile {
 public:
  explicit StdoutFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    internal::SetStdoutFd(fd_);
  }
  ~StdoutFile() {
    Config silent;
    silent.disable_stdout = true;
    InitLogger(silent);
    internal::SetStdoutFd(STDOUT_FILENO);
    ::close(fd_);
  }
  std::vector<std::string> Lines() const { return ReadLines(path_); }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace qlv::logging::testing
