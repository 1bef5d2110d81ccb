// Process resource limits the service sets for itself at start.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace qlv::core {

struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft limit on open file descriptors (RLIMIT_NOFILE) to the hard limit, so that many idle
// kept-alive connections cannot use up the descriptors the service needs. Gives the limits in force
// afterwards.
Expected<FileLimit> RaiseOpenFileLimit();

}  // namespace qlv::core
