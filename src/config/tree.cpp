/*
 * Builds the untyped Node tree from a yaml-cpp parse and edits it. ParseYAMLTree converts one
 * file's root mapping through the recursive convert, collecting every problem before it fails.
 * Merge and SetPath then layer further trees or single text values over the result. Map entries
 * live in a vector, so lookups scan linearly and keep the order in which keys were first seen.
 */
#include "config/tree.h"

#include "config/yaml_support.h"

namespace qlv::config::detail {

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

Node* Node::Find(std::string_view key) {
  for (auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Node* Node::Find(std::string_view key) const { return const_cast<Node*>(this)->Find(key); }

namespace {

// Converts a yaml-cpp node; appends problems to errs and returns what could be converted.
Node convert(const YAML::Node& in, int depth, std::vector<core::Error>& errs) {
  // Checked before the kind switch, so an alias cycle ends here with an error and an empty node
  // instead of recursing forever.
  if (depth > kMaxDepth) {
    errs.push_back(core::Errorf("yaml: {}: nesting deeper than {} levels", LineOf(in.Mark()), kMaxDepth));
    return {};
  }
  Node out;
  switch (in.Type()) {
    case YAML::NodeType::Scalar:
      // yaml-cpp tags plain scalars "?" and quoted ones "!".
      return Node::Scalar(in.Scalar(), in.Tag() == "?");
    case YAML::NodeType::Sequence:
      out.kind = Node::Kind::kSequence;
      for (const auto& item : in) out.items.push_back(convert(item, depth + 1, errs));
      return out;
    case YAML::NodeType::Map: {
      out.kind = Node::Kind::kMap;
      ForEachUniqueKey(
          in, /*nullKeyIsEmpty=*/true,
          [&](const std::string& name, const YAML::Node&, const YAML::Node& value) {
            out.entries.emplace_back(name, convert(value, depth + 1, errs));
          },
          [&](const YAML::Node& key, const YAML::Node& first) {
            errs.push_back(DuplicateKeyError(key, first));
          },
          [&](const YAML::Node& key) {
            errs.push_back(core::Errorf("yaml: {}: mapping key must be a scalar, not a {}",
                                        LineOf(key.Mark()), KindName(key)));
          });
      return out;
    }
    // Null and undefined yaml-cpp nodes both become a kNull Node.
    default:
      return out;
  }
}

}  // namespace

core::Expected<Node> ParseYAMLTree(std::string_view text, std::string_view source) {
  auto doc = LoadFirstDocument(text);
  if (!doc) return core::Unexpected(core::Errorf("parse {}: {}", source, doc.error()));
  // Both a missing document and an explicit null document become an empty mapping, so an empty
  // file merges as a no-op.
  if (!doc->has_value() || (*doc)->IsNull()) return Node::Map();
  const YAML::Node& root = **doc;
  if (!root.IsMap()) {
    return core::Unexpected(core::Errorf("parse {}: yaml: {}: the document must be a mapping, not a {}",
                                         source, LineOf(root.Mark()), KindName(root)));
  }
  std::vector<core::Error> errs;
  Node tree = convert(root, 0, errs);
  // All conversion errors are joined into one, so a file with two duplicate keys reports both of
  // them.
  if (!errs.empty())
    return core::Unexpected(core::Errorf("parse {}: {}", source, core::Join(std::move(errs))));
  return tree;
}

void Merge(Node& dst, const Node& src) {
  // Example: dst {a: {b: 1, c: 2}} merged with src {a: {b: 3}, s: [x]} gives {a: {b: 3, c: 2}, s:
  // [x]}; a sequence in src replaces the one in dst instead of being appended to it.
  if (!dst.IsMap() || !src.IsMap()) {
    dst = src;
    return;
  }
  for (const auto& [key, value] : src.entries) {
    if (Node* existing = dst.Find(key)) {
      Merge(*existing, value);
    } else {
      dst.entries.emplace_back(key, value);
    }
  }
}

void SetPath(Node& root, const std::vector<std::string>& path, std::string value) {
  Node* cur = &root;
  for (const auto& key : path) {
    // For the path {server, port} where server holds the scalar x, server becomes an empty mapping
    // before port is added; an empty path turns root itself into the scalar.
    if (!cur->IsMap()) *cur = Node::Map();
    Node* next = cur->Find(key);
    if (!next) {
      cur->entries.emplace_back(key, Node{});
      // Taken after emplace_back, because growing entries may move the earlier elements.
      next = &cur->entries.back().second;
    }
    cur = next;
  }
  *cur = Node::Scalar(std::move(value));
}

}  // namespace qlv::config::detail
