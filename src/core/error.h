// Error values: fixed sentinels compared by identity through a chain of causes, wrapping that keeps the
// causes reachable, and joined errors whose text is one line per error.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qlv::core {

class Error {
 public:
  // The empty error: "no error". Converts to false.
  Error() = default;

  // A new distinct error value with a fixed text. Two calls with the same text give two errors that
  // Is() tells apart; sentinels are made once and compared by identity.
  static Error New(std::string text);

  // An error with its own text that keeps `causes` reachable for Is()/As-style walks.
  static Error Wrap(std::string text, std::vector<Error> causes);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool Ok() const noexcept { return node_ == nullptr; }

  // The error's text; empty for the empty error.
  const std::string& Text() const noexcept;

  // Direct causes (wrapped or joined errors), in order.
  const std::vector<Error>& Causes() const noexcept;

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when err is target or target is reachable through err's causes. Is(x, Error{}) is x.Ok().
bool Is(const Error& err, const Error& target);

// Joins the non-empty errors; the text is their texts on separate lines in order. No non-empty error:
// the empty error. The joined errors stay reachable for Is().
Error Join(std::vector<Error> errs);

// Like Join but for accumulation: appends err to list when it is an error.
inline void Append(std::vector<Error>& list, Error err) {
  if (err) list.push_back(std::move(err));
}

namespace detail {
template <typename T>
void collectCause(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (v) out.push_back(v);
  }
}
}  // namespace detail

// Formats a new error in the manner of Go's fmt.Errorf with %w: every Error argument is printed as its
// text and kept as a cause, so Is() finds it through the new error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (causes.empty()) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), std::move(causes));
}

template <typename T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace qlv::core

template <>
struct fmt::formatter<qlv::core::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qlv::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
