/*
 * Converts between Time values and text. A strict fixed-position RFC 3339 reader keeps the written
 * offset, a Go-style default printer shows the instant at that offset, and two RFC 3339 printers
 * format system clock points, one in UTC with milliseconds and one in the local zone through
 * localtime_r. Parsing stores UTC seconds and nanoseconds apart from the offset, so comparison
 * ignores the offset while printing restores the written wall clock.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <ctime>

namespace qlv::core {

namespace {

// Reads exactly n decimal digits starting at pos. A span past the end fails before any character
// is read, and out is left alone on any failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// This is the shared prefix of every parse error; the input is quoted in full.
Error parseError(std::string_view text, std::string_view why) {
  return Errorf("parsing time \"{}\" as RFC 3339: {}", text, why);
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(tp);
  // Flooring rather than truncating keeps nanos in 0..999999999 before the epoch: -0.5 s becomes
  // second -1 with nanos 500000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return Time{secs, static_cast<std::int32_t>((ns - secs).count()), 0, false};
}

Expected<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size check after the year guards the separator reads at fixed positions 4 to 16. The date
  // and time then run exactly to index 19.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se)) {
    return Unexpected(parseError(s, "cannot parse date and time"));
  }
  size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    std::int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    // Digits past the ninth are dropped (truncated to the nanosecond).
    if (n == 0) return Unexpected(parseError(s, "invalid fraction of a second"));
    // This scales the digits read to nanoseconds: ".1" gives frac 1 with n 1, times 10^8, which is
    // 100000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = static_cast<std::int32_t>(frac);
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // An offset needs a sign, two digits, ':' and two more digits. "+02:00" is six characters,
    // which is why pos then moves by 6.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Unexpected(parseError(s, "invalid time zone offset"));
    }
    // The sign applies to the whole offset: "-05:30" gives -(5*3600 + 30*60) = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Unexpected(parseError(s, "missing time zone"));
  }
  if (pos != s.size()) return Unexpected(parseError(s, "extra text after the time"));

  // year_month_day::ok rejects dates that do not exist, such as February 30, which the digit
  // checks let through. The time checks reject a 60th second.
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return Unexpected(parseError(s, "value out of range"));
  const auto local = std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                     std::chrono::seconds{se};
  // Subtracting the offset turns the written wall clock into UTC: 10:52:57+02:00 is stored as
  // 08:52:57 with offset 7200.
  return Time{local - std::chrono::seconds{offset}, nanos, offset, false};
}

std::string FormatTime(const Time& t) {
  // The zero time's seconds field holds the epoch, not year 1, so its text is fixed here.
  if (t.zero) return "0001-01-01 00:00:00 +0000 UTC";
  // Adding the offset back gives the wall clock as it was written, which the fields below print.
  const auto local = t.seconds + std::chrono::seconds{t.offset};
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{local - days};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.nanos != 0) {
    // Nanos are padded to nine digits and then trailing zeros are trimmed: 100000000 prints as
    // ".1" and 5000 as ".000005".
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  const int a = t.offset < 0 ? -t.offset : t.offset;
  // The sign is printed apart from the absolute value, so -19800 gives "-0530" and not a negative
  // hour and minute.
  const std::string off = fmt::format("{}{:02d}{:02d}", t.offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  // A nonzero offset is printed twice, as in "+0200 +0200", while zero prints "+0000 UTC".
  out += ' ' + off + ' ' + (t.offset == 0 ? std::string("UTC") : off);
  return out;
}

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point tp) {
  // Flooring to milliseconds makes times before the epoch round down, and it leaves subseconds in
  // milliseconds for the three-digit field.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(tp);
  const auto days = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{ms - days};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string FormatLocalRFC3339(std::chrono::system_clock::time_point tp, bool millis) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(tp);
  // Milliseconds come from the remainder after flooring to seconds, so they are truncated and
  // never negative.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(tp - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (millis) out += fmt::format(".{:03d}", ms);
  // tm_gmtoff is the zone's offset east of UTC in seconds at that instant, so daylight saving is
  // already counted.
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace qlv::core
