#include "core/thread_edge.h"

#include <atomic>
#include <cstdio>

namespace qlv::core {

namespace {
// Written once at start, read by any thread.
std::atomic<EdgeReporter> reporter{nullptr};
}  // namespace

void SetEdgeReporter(EdgeReporter r) { reporter.store(r, std::memory_order_release); }

void ReportAtEdge(std::string_view where, std::string_view what) noexcept {
  if (auto r = reporter.load(std::memory_order_acquire)) {
    try {
      r(where, what);
      return;
    } catch (...) {  // fall through to standard error
    }
  }
  std::fprintf(stderr, "%.*s: exception caught at thread edge: %.*s\n", static_cast<int>(where.size()),
               where.data(), static_cast<int>(what.size()), what.data());
}

}  // namespace qlv::core
