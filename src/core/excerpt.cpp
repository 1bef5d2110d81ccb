/*
 * Cuts a value to limit bytes, backs the cut off over UTF-8 continuation bytes, and appends the
 * full length.
 */
#include "core/excerpt.h"

#include <fmt/format.h>

namespace qlv::core {

std::string Excerpt(std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return std::string(value);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", value.substr(0, cut), value.size());
}

}  // namespace qlv::core
