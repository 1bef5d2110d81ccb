// The edge of every thread the service starts: an exception that reaches it is reported and the thread
// goes on (or ends as if its work had returned), never ending the process.
//
//   std::thread([&] { core::RunGuarded("http I/O", [&] { io.run(); }); });
#pragma once

#include <exception>
#include <string_view>

namespace qlv::core {

// Receives (where, what) for an exception caught at a thread's edge. Set once by the logging module to
// an error line; until then the report goes to standard error.
using EdgeReporter = void (*)(std::string_view where, std::string_view what);
void SetEdgeReporter(EdgeReporter reporter);
void ReportAtEdge(std::string_view where, std::string_view what) noexcept;

// Runs fn; an exception it lets out is reported and swallowed. True when fn returned normally.
template <typename Fn>
bool RunGuarded(std::string_view where, Fn&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    ReportAtEdge(where, e.what());
  } catch (...) {
    ReportAtEdge(where, "unknown exception");
  }
  return false;
}

// Runs loop (e.g. an io_context's run) again after every exception it lets out, until it returns.
template <typename Fn>
void RunGuardedLoop(std::string_view where, Fn&& loop) noexcept {
  while (!RunGuarded(where, loop)) {
  }
}

}  // namespace qlv::core
