/*
 * Implements the end-to-end helpers from process.h: child processes, temporary directories, free
 * ports and one-shot HTTP requests. ChildProcess forks, points the child's stdout and stderr at
 * files in its own temporary directory and execs the program with exactly the given environment.
 * Wait polls waitpid and caches the exit status; Signal, WaitForOutput and the destructor consult
 * that cache, so a child already reaped is not signalled or killed again. Stdout and Stderr reread
 * the files on every call, so callers see whatever has been written so far.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qlv::tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened, or is empty, gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp replaces the six X characters in place and creates the directory; without it no test can
// run, so failure aborts.
fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qlv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace

// dir_ is set in the initializer before fork, so parent and child agree on the output file paths;
// the argument and environment strings are built before fork so the child only collects pointers
// into them.
ChildProcess::ChildProcess(const std::string& program, Options options) : dir_(makeTempDir()) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envs;
  for (const auto& [k, v] : options.env) envs.push_back(k + "=" + v);
  const std::string out = (dir_ / "stdout").string();
  const std::string err = (dir_ / "stderr").string();

  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // A failed chdir or exec exits with 127, so Wait reports 127 in both cases.
    if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) _exit(127);
    // Truncating the files and moving them onto fds 1 and 2 makes the service write straight into
    // the files Stdout and Stderr read.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<char*> ev;
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    // The environment is only what Options::env holds; nothing of the test process's environment
    // passes through.
    execve(program.c_str(), av.data(), ev.data());
    _exit(127);
  }
}

// Only a child not yet reaped is killed and waited for, so no zombie remains; the captured output
// is deleted with the directory, errors ignored through ec.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// After the first reap the cached status is returned, as waitpid on that pid would no longer
// succeed. A timeout of 0 checks once; otherwise it polls every 10 ms. A signal death maps to 128
// plus the signal, e.g. SIGKILL (9) gives 137.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ChildProcess::Stdout() const { return readFile(dir_ / "stdout"); }
std::string ChildProcess::Stderr() const { return readFile(dir_ / "stderr"); }

// Output is searched before the exit check, so text written just before the child exits still
// counts; once the child has ended without the text the result is false.
bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) return true;
    if (Wait(0ms)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ServiceBinary() { return QLV_SERVICE_BINARY; }

// Fixed PATH, HOME and TZ=UTC keep the child independent of the developer's shell; sanitizer
// options and SSL_CERT_FILE pass through when set, and extra entries override, e.g. {"TZ", "CET"}
// replaces UTC.
std::map<std::string, std::string> BaseEnv(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}, {"TZ", "UTC"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "SSL_CERT_FILE"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Binding port 0 lets the kernel choose an unused loopback port, which getsockname reads back
// before the socket closes; the port is free at that moment but not reserved.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() : path_(makeTempDir()) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}
fs::path TempDir::Write(const std::string& name, const std::string& content) const {
  const fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

HttpResult HttpRequest(int port, const std::string& method, const std::string& target,
                       const std::string& body, std::chrono::milliseconds timeout) {
  HttpResult result;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The timeout is split into seconds and microseconds: 1500 ms gives {1, 500000}. SO_RCVTIMEO
  // bounds each recv, not the whole exchange.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return result;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // PUT and POST always get Content-Length, so an empty PUT sends "Content-Length: 0".
  if (!body.empty() || method == "PUT" || method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process; a partial
  // send counts as failure and leaves status -1.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return result;
  }
  std::string resp;
  char buf[4096];
  // Connection: close lets the loop read until the server closes, or until recv errors or times
  // out.
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The code is the three characters after "HTTP/1.x ": "HTTP/1.1 204 No Content" gives 204. The
  // body is everything after the first blank line, taken as is.
  if (resp.rfind("HTTP/1.", 0) == 0 && resp.size() >= 12)
    result.status = std::atoi(resp.substr(9, 3).c_str());
  const auto sep = resp.find("\r\n\r\n");
  if (sep != std::string::npos) result.body = resp.substr(sep + 4);
  return result;
}

}  // namespace qlv::tests
