// Points in time as the intake messages carry them: an instant plus the UTC offset it was written with,
// so that log lines can print it the way it came in.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qlv::core {

struct Time {
  std::chrono::sys_seconds seconds{};  // whole seconds since the Unix epoch (UTC)
  std::int32_t nanos = 0;              // 0..999999999
  std::int32_t offset = 0;             // UTC offset in seconds of the written form
  bool zero = true;                    // the zero time (no time given): earlier than every real time

  // The zero time, printed as "0001-01-01 00:00:00 +0000 UTC".
  static Time Zero() { return Time{}; }
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return zero; }
  // The instant in nanoseconds since the epoch (meaningless for the zero time).
  std::chrono::sys_time<std::chrono::nanoseconds> Instant() const {
    return seconds + std::chrono::nanoseconds(nanos);
  }

  // Instants compare; the written offset plays no part. The zero time is earlier than every other.
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.zero || b.zero) return b.zero <=> a.zero;
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  friend bool operator==(const Time& a, const Time& b) { return (a <=> b) == 0; }
};

// Parses RFC 3339 ("2025-05-09T08:52:57.1Z", "2025-05-09T10:52:57+02:00"): date, "T", time, optional
// fraction of up to nine digits, then "Z" or a numeric offset. Nothing may follow.
Expected<Time> ParseRFC3339(std::string_view text);

// The default textual form of a time: "2025-05-09 08:52:57.1 +0000 UTC" (fraction without trailing
// zeros; offset written as +hhmm, followed by "UTC" for offset zero and by the offset again otherwise).
std::string FormatTime(const Time& t);

// UTC RFC 3339 with exactly three fractional digits and "Z": "2025-05-09T08:52:57.100Z".
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point tp);

// RFC 3339 in the process's local time zone (TZ): "2025-05-09T10:52:57+02:00", "Z" for a zero offset;
// with millis three fractional digits, truncated: "2025-05-09T10:52:57.005+02:00".
std::string FormatLocalRFC3339(std::chrono::system_clock::time_point tp, bool millis = false);

}  // namespace qlv::core
