// Values quoted from outside input in log lines and error texts are cut, so one hostile value cannot
// make a line of megabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qlv::core {

inline constexpr std::size_t kExcerptBytes = 1024;

// value itself when it has at most limit bytes; otherwise its first limit bytes (backed off to the
// start of a UTF-8 sequence) followed by "... (N bytes)" with the full length N.
std::string Excerpt(std::string_view value, std::size_t limit = kExcerptBytes);

}  // namespace qlv::core
