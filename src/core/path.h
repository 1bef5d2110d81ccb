// Slash-separated paths handled as text, without asking the file system.
#pragma once

#include <string>
#include <string_view>

namespace qlv::core {

// Lexical cleaning: repeated separators collapse, "." vanishes, ".." removes the element before it (and
// vanishes at the root of a rooted path); the empty result is ".".
std::string CleanPath(std::string_view path);

// Joins base and name with "/" and cleans the result; a leading "/" in name stays under base. An empty
// part is left out; both empty give "".
std::string JoinPath(std::string_view base, std::string_view name);

}  // namespace qlv::core
