// Strict reading of floating-point numbers from text and the number errors, shared by the conversions of
// this library (integers and booleans: core/text.h).
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error.h"
#include "core/text.h"

namespace qlv::enumerations::detail {

// The usual decimal form with optional sign, fraction and exponent, plus "inf", "infinity" and "nan" in
// any letter case. Rounds once, straight to T. A magnitude beyond T's largest finite value fails; a value
// too small for T becomes zero or a subnormal, as in IEEE arithmetic.
template <typename T>
bool parseFloat(std::string_view s, T& out) noexcept {
  static_assert(std::is_floating_point_v<T>);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars takes a leading "-" itself but no "+", and no sign after the one removed here.
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  // "nan(...)" is a C form, not part of the accepted syntax.
  if (s.find('(') != std::string_view::npos) return false;
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ptr != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Out of range is reported for overflow and underflow alike; only overflow is a failure.
    double wide = 0;
    auto [wptr, wec] = std::from_chars(s.data(), s.data() + s.size(), wide, std::chars_format::general);
    (void)wptr;
    if (wec == std::errc::result_out_of_range) {
      // Beyond double as well: decide by the sign of the decimal exponent.
      const auto e = s.find_first_of("eE");
      if (e == std::string_view::npos || s.substr(e + 1).starts_with('-') == false) return false;
      value = 0;
    } else if (std::fabs(wide) > static_cast<double>(std::numeric_limits<T>::max())) {
      return false;
    } else {
      value = static_cast<T>(wide);
    }
  } else if (ec != std::errc()) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

// The number reader's own error, in the form "strconv.ParseUint: parsing \"300\": value out of range".
inline core::Error numberError(std::string_view function, std::string_view text, core::NumError why) {
  return core::Error::New(
      fmt::format("strconv.{}: parsing {:?}: {}", function, text, core::NumErrorText(why)));
}

// For a value whose kind no conversion handles.
inline const core::Error& noParseFunction() {
  static const core::Error err = core::Error::New("there currently exists no function to parse this type");
  return err;
}

}  // namespace qlv::enumerations::detail
