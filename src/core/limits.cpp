/*
 * Reads the open-file limits and raises the soft one to the hard one. It turns a failed system
 * call into an error with the errno text and returns the limits in force afterwards.
 */
#include "core/limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace qlv::core {

Expected<FileLimit> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Unexpected(Errorf("getrlimit RLIMIT_NOFILE: {}", std::strerror(errno)));
  }
  // When the soft limit already equals the hard one, nothing is set.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Unexpected(Errorf("setrlimit RLIMIT_NOFILE: {}", std::strerror(errno)));
    }
    lim = raised;
  }
  return FileLimit{static_cast<std::uint64_t>(lim.rlim_cur), static_cast<std::uint64_t>(lim.rlim_max)};
}

}  // namespace qlv::core
