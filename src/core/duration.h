// Durations in Go's syntax: "500ms", "1m30s", "2h", "1.5s"; a bare number counts nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qlv::core {

using Duration = std::chrono::nanoseconds;

// Parses a duration. Units: ns, us (µs, μs), ms, s, m, h; an optional leading sign; "0" alone is zero;
// a text of digits only (and optional sign) is a count of nanoseconds.
Expected<Duration> ParseDuration(std::string_view text);

// Formats like Go's time.Duration.String(): "0s", "1.5s", "1m30s", "1m0s", "500ms", "2h0m0s".
std::string FormatDuration(Duration d);

}  // namespace qlv::core
