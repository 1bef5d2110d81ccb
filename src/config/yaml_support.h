// yaml-cpp helpers shared by the configuration and datasets readers. Internal to this module: yaml-cpp
// stays out of the public headers.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qlv::config::detail {

// Deeper nesting than this is refused; it also stops alias cycles such as "&a [*a]", which yaml-cpp
// builds as a cyclic graph.
inline constexpr int kMaxDepth = 200;

// "line 3" (one-based) or empty when yaml-cpp has no position.
std::string LineOf(const YAML::Mark& mark);

// "yaml: line 3, column 5: illegal map value".
core::Error ParseError(const YAML::Exception& e);

// Parses the first document of `text`. No document at all (empty text or only comments): nullopt.
// Never throws: parser errors come back as ParseError.
core::Expected<std::optional<YAML::Node>> LoadFirstDocument(std::string_view text);

// "mapping", "sequence", "scalar" or "null", for kind errors.
std::string_view KindName(const YAML::Node& node);

// The error for a key that occurs twice in one mapping: yaml: line 7: mapping key "x" already defined
// at line 5.
core::Error DuplicateKeyError(const YAML::Node& key, const YAML::Node& first);

// Walks the mapping `map` in document order, calling onKey(name, key, value) once per distinct key name. A
// key whose name was seen before goes to onRepeated(key, firstKey) instead. A key that is not a scalar goes
// to onBadKey(key); a null key counts as the name "" when nullKeyIsEmpty, else as a bad key.
template <typename OnKey, typename OnRepeated, typename OnBadKey>
void ForEachUniqueKey(const YAML::Node& map, bool nullKeyIsEmpty, OnKey&& onKey, OnRepeated&& onRepeated,
                      OnBadKey&& onBadKey) {
  std::map<std::string, YAML::Node, std::less<>> seen;
  for (const auto& kv : map) {
    const YAML::Node& key = kv.first;
    std::string name;
    if (key.IsScalar()) {
      name = key.Scalar();
    } else if (!(nullKeyIsEmpty && key.IsNull())) {
      onBadKey(key);
      continue;
    }
    if (auto it = seen.find(name); it != seen.end()) {
      onRepeated(key, it->second);
      continue;
    }
    seen.emplace(name, key);
    onKey(name, key, kv.second);
  }
}

}  // namespace qlv::config::detail
