/*
 * Holds the out-of-line parts of reading numbers and booleans. These are the digit loop that
 * ParseInteger calls once it has taken off the sign, the texts of its error kinds, the wrapping of
 * those into ParseInt's errors, and the fixed word list of ParseBool.
 */
#include "core/text.h"

namespace qlv::core {

std::string_view NumErrorText(NumError why) noexcept {
  switch (why) {
    case NumError::kSyntax:
      return "invalid syntax";
    case NumError::kRange:
      return "value out of range";
    default:
      return {};
  }
}

namespace detail {

NumError parseMagnitude(std::string_view s, int base, std::uint64_t& out) noexcept {
  // Base 0 picks the base from a prefix, which needs at least two characters, so a lone "0" stays
  // base 10. "017" drops only the '0' and reads "17" in base 8, which is 15.
  if (base == 0) {
    base = 10;
    if (s.size() >= 2 && s[0] == '0') {
      // OR-ing with 0x20 lowercases an ASCII letter, so "0X", "0O" and "0B" match too.
      const char p = static_cast<char>(s[1] | 0x20);
      if (p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // A prefix with no digits after it, such as "0x", is a syntax error.
  if (s.empty()) return NumError::kSyntax;
  const auto b = static_cast<std::uint64_t>(base);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    std::uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    // Letters stand for 10 to 35, and any digit not below the base is a syntax error: the '8' in
    // "08" after the octal prefix, or the 'e' in "1e3" in base 10.
    if (d >= b) return NumError::kSyntax;
    // Overflow is only noted and the loop goes on, so a bad character later in the text still
    // gives kSyntax rather than kRange.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / b) overflow = true;
    if (!overflow) v = v * b + d;
  }
  if (overflow) return NumError::kRange;
  out = v;
  return NumError::kNone;
}

}  // namespace detail

Expected<long long> ParseInt(std::string_view text) {
  long long v = 0;
  // T is deduced as long long from v, so the range is that of a signed 64-bit value.
  if (NumError why = ParseInteger(text, 0, v); why != NumError::kNone)
    return Unexpected(Errorf("parsing \"{}\": {}", text, NumErrorText(why)));
  return v;
}

std::optional<bool> ParseBool(std::string_view s) noexcept {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace qlv::core
