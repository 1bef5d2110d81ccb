/*
 * Converts between Go-style duration text and signed nanosecond counts. ParseDuration reads a
 * sign, then either a bare integer or a run of number-unit pairs summed in an unsigned total.
 * FormatDuration writes the magnitude back in the largest units that fit. Both work on uint64
 * magnitudes and apply the sign last, so the most negative int64 can be handled.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace qlv::core {

namespace {

Error invalid(std::string_view text) { return Errorf("time: invalid duration \"{}\"", text); }

struct UnitEntry {
  std::string_view name;
  std::uint64_t ns;
};

// The three microsecond entries match the spellings that the header lists.
constexpr UnitEntry kUnits[] = {
    {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000},       {"\xCE\xBCs", 1000},
    {"ms", 1000000}, {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Expected<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Checked before the digit rules, so "0", "-0" and "+0" all give zero.
  if (text == "0") return Duration{0};
  if (text.empty()) return Unexpected(invalid(orig));

  // Bare integer: nanoseconds.
  bool allDigits = true;
  for (char c : text) allDigits = allDigits && isDigit(c);
  if (allDigits) {
    std::uint64_t v = 0;
    for (char c : text) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return Unexpected(invalid(orig));
      v = v * 10 + d;
    }
    // A negative magnitude may reach 2^63, because the most negative int64 has no positive
    // counterpart; 0 - v then wraps to exactly that value.
    const std::uint64_t limit = neg ? (1ULL << 63) : (1ULL << 63) - 1;
    if (v > limit) return Unexpected(invalid(orig));
    return Duration{neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v)};
  }

  std::uint64_t total = 0;
  while (!text.empty()) {
    // Integer part.
    std::uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && isDigit(text[i])) {
      const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
      if (whole > ((1ULL << 63) - d) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + d;
      ++i;
    }
    if (overflow) return Unexpected(invalid(orig));
    const bool hadWhole = i > 0;
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      const size_t start = i;
      while (i < text.size() && isDigit(text[i])) {
        // Fraction digits stop accumulating near 2^60, keeping frac and scale in step; later
        // digits are consumed but leave the value unchanged.
        if (frac < (1ULL << 60) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      hadFrac = i > start;
    }
    // A digit is needed on at least one side of the dot: ".5s" and "1.s" parse, but ".s" does not.
    if (!hadWhole && !hadFrac) return Unexpected(invalid(orig));
    // Unit.
    const size_t unitStart = i;
    while (i < text.size() && text[i] != '.' && !isDigit(text[i])) ++i;
    // The unit runs up to the next digit or dot, so "1h30m" yields the unit h and then m, for a
    // total of 5400e9 ns.
    const std::string_view unit = text.substr(unitStart, i - unitStart);
    if (unit.empty()) return Unexpected(Errorf("time: missing unit in duration \"{}\"", orig));
    std::uint64_t unitNs = 0;
    for (const auto& u : kUnits) {
      if (u.name == unit) unitNs = u.ns;
    }
    if (unitNs == 0) return Unexpected(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, orig));
    if (whole > ((1ULL << 63) - 1) / unitNs) return Unexpected(invalid(orig));
    std::uint64_t v = whole * unitNs;
    if (frac > 0)
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unitNs) / scale));
    total += v;
    // The sum may reach 2^63 only when the duration is negative.
    if (v > (1ULL << 63) || total > (1ULL << 63) || (!neg && total > (1ULL << 63) - 1)) {
      return Unexpected(invalid(orig));
    }
    text.remove_prefix(i);
  }
  return Duration{neg ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total)};
}

namespace {

// Writes v/10^prec with the fraction's trailing zeros (and a bare dot) removed.
std::string fmtFrac(std::uint64_t& v, int prec) {
  // v is taken by reference and left holding the integer part for the caller to print; for v
  // 1500000000 and prec 9 the result is ".5" and v becomes 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000000) {
      // From 1000 to 999999 ns, up to three fraction digits go before the microsecond unit, so
      // 1500 ns prints as 1.5 followed by that unit.
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fmtFrac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fmtFrac(u, 9);
    // Seconds are always written, even when zero: 90e9 ns gives "1m30s", and 3600e9 ns builds
    // "0s", then "0m0s", then "1h0m0s".
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace qlv::core
