/*
 * Cleans a path by splitting it on '/', keeping a stack of surviving elements and a count of '..'
 * that climb above a relative start, and then rebuilding the text. JoinPath puts one slash between
 * base and name and cleans the whole.
 */
#include "core/path.h"

#include <vector>

namespace qlv::core {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingDotDots = 0;  // only for relative paths
  std::size_t pos = 0;
  // Looping while pos <= size reads the element after the last slash. A trailing slash or an empty
  // path yields an empty part, which is skipped.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out += '/';
  for (std::size_t i = 0; i < leadingDotDots; ++i) {
    if (i) out += '/';
    out.append(2, '.');
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A slash goes between elements and also after a run of leading '..'.
    if (i || leadingDotDots) out += '/';
    out.append(parts[i]);
  }
  // An empty result can only come from a relative path with no elements left, and it becomes ".";
  // a rooted one keeps its "/".
  if (out.empty()) out.push_back('.');
  return out;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty() && name.empty()) return "";
  if (base.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(base);
  std::string joined;
  joined.reserve(base.size() + 1 + name.size());
  joined.append(base);
  joined += '/';
  joined.append(name);
  return CleanPath(joined);
}

}  // namespace qlv::core
