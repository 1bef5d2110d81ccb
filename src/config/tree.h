// The untyped key tree that the configuration layers are merged in before it is decoded into the record.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qlv::config::detail {

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMap };

  // Declared here, defined in tree.cpp where Node is complete: the members below hold Node itself, and
  // some compilers (clang 15 with libstdc++ 12) cannot form them inside the class.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  Kind kind = Kind::kNull;
  // kScalar: the text as written.
  std::string text;
  // kScalar: an unquoted scalar from a YAML file, which may stand for a number or a boolean. Text from
  // the environment and quoted YAML scalars are plain text.
  bool plain = false;
  // kSequence.
  std::vector<Node> items;
  // kMap, in the order the keys were first seen; keys are unique (compared exactly).
  std::vector<std::pair<std::string, Node>> entries;

  static Node Scalar(std::string text, bool plain = false) {
    Node n;
    n.kind = Kind::kScalar;
    n.text = std::move(text);
    n.plain = plain;
    return n;
  }
  static Node Map() {
    Node n;
    n.kind = Kind::kMap;
    return n;
  }

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsMap() const { return kind == Kind::kMap; }
  // The entry with exactly this key, or nullptr.
  Node* Find(std::string_view key);
  const Node* Find(std::string_view key) const;
};

// Parses one YAML configuration file: the first document, which must be a mapping (an empty file is an
// empty mapping). Keys that occur twice in one mapping are an error. `source` names the file in errors.
core::Expected<Node> ParseYAMLTree(std::string_view text, std::string_view source);

// Merges `src` over `dst`: mappings merge key by key, recursively; anything else replaces the earlier
// value whole.
void Merge(Node& dst, const Node& src);

// Sets the text scalar at `path` (keys from the root), creating mappings on the way and replacing any
// non-mapping that stands in the way.
void SetPath(Node& root, const std::vector<std::string>& path, std::string value);

}  // namespace qlv::config::detail
