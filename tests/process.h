// Runs the real service binary as a child process for end-to-end tests: its own environment, output
// captured to files, signals, and waiting with deadlines.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlv::tests {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args{};           // without the program name
    std::map<std::string, std::string> env{};  // the whole environment of the child
    std::filesystem::path workdir{};           // empty: the current directory
  };

  // Starts `program`; stdout and stderr go to files under a fresh temporary directory.
  ChildProcess(const std::string& program, Options options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig);
  // The exit status (or 128 + signal), or nothing when the child still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `text` appears in stdout or stderr, or the child ends, or the time runs out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
};

// The service binary built with the tests.
std::string ServiceBinary();

// A minimal environment for the child: PATH, HOME, TZ=UTC, plus the given variables.
std::map<std::string, std::string> BaseEnv(std::map<std::string, std::string> extra = {});

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// One HTTP/1.1 request over a fresh connection: the status code, or -1 when nothing answered.
struct HttpResult {
  int status = -1;
  std::string body;
};
HttpResult HttpRequest(int port, const std::string& method, const std::string& target,
                       const std::string& body = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qlv::tests
