// Values read from text and lists written as text, in the forms this service's configuration, files and
// messages use (integers and booleans as Go's strconv reads them, lists as Go's %v prints them).
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace qlv::core {

enum class NumError { kNone, kSyntax, kRange };

// "invalid syntax" or "value out of range" (empty for kNone).
std::string_view NumErrorText(NumError why) noexcept;

namespace detail {
// The unsigned digits of `s` in `base` (10, or 0 for the prefixes of ParseInteger). Every character must
// be a digit of the base; a magnitude beyond 64 bits is kRange.
NumError parseMagnitude(std::string_view s, int base, std::uint64_t& out) noexcept;
}  // namespace detail

// Reads an integer of type T. Base 10: decimal digits only. Base 0: as base 10, or base 16, 8 or 2 after
// "0x", "0o" or "0b" (either letter case), or base 8 after a leading "0". Signed types take one leading "+"
// or "-", unsigned types no sign at all; no blanks or separators anywhere. `out` is written only on kNone.
template <typename T>
requires(std::integral<T> && !std::same_as<T, bool>) NumError
    ParseInteger(std::string_view s, int base, T& out)
noexcept {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if constexpr (std::is_unsigned_v<T>) return NumError::kSyntax;
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (NumError why = detail::parseMagnitude(s, base, magnitude); why != NumError::kNone) return why;
  using U = std::make_unsigned_t<T>;
  const std::uint64_t limit = negative ? std::uint64_t{static_cast<U>(std::numeric_limits<T>::min())}
                                       : std::uint64_t{static_cast<U>(std::numeric_limits<T>::max())};
  if (magnitude > limit) return NumError::kRange;
  out = negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
  return NumError::kNone;
}

// A 64-bit integer in base 0 (see ParseInteger). Errors: parsing "<text>": invalid syntax | value out of
// range.
Expected<long long> ParseInt(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; anything else is
// nothing.
std::optional<bool> ParseBool(std::string_view text) noexcept;

// The items separated by single spaces in square brackets: "[a b]", "[]" for none.
template <typename Range>
std::string FormatList(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace qlv::core
