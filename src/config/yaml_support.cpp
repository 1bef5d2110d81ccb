/*
 * Wraps yaml-cpp for the configuration readers. LoadFirstDocument parses text into an optional
 * root node and turns every exception into an error. LineOf, ParseError, KindName and
 * DuplicateKeyError format positions and node kinds for messages.
 */
#include "config/yaml_support.h"

#include <fmt/format.h>

#include <yaml-cpp/eventhandler.h>

#include <sstream>

namespace qlv::config::detail {

namespace {

// Accepts every event; used only to learn whether a document exists at all.
class NullHandler : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}
};

}  // namespace

std::string LineOf(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return {};
  return fmt::format("line {}", mark.line + 1);
}

core::Error ParseError(const YAML::Exception& e) {
  if (e.mark.is_null()) return core::Errorf("yaml: {}", e.msg);
  return core::Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

core::Expected<std::optional<YAML::Node>> LoadFirstDocument(std::string_view text) {
  try {
    // YAML::Load and the probe stream both need a std::string, so the view is copied once and that
    // copy is used by both.
    const std::string copy(text);
    YAML::Node root = YAML::Load(copy);
    if (root.IsNull()) {
      // A null root is either an explicit empty document ("---", "~") or no document at all.
      std::istringstream probe(copy);
      YAML::Parser parser(probe);
      NullHandler handler;
      // HandleNextDocument returns false when the stream holds no document, which separates empty
      // or comment-only text from an explicit null document.
      if (!parser.HandleNextDocument(handler)) return std::optional<YAML::Node>{};
    }
    return std::optional<YAML::Node>{std::move(root)};
  } catch (const YAML::Exception& e) {
    return core::Unexpected(ParseError(e));
  } catch (const std::exception& e) {
    // Any other exception, such as one from the standard library, is reported without a position.
    return core::Unexpected(core::Errorf("yaml: {}", e.what()));
  }
}

std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Scalar:
      return "scalar";
    // Covers both Null and Undefined nodes.
    default:
      return "null";
  }
}

core::Error DuplicateKeyError(const YAML::Node& key, const YAML::Node& first) {
  return core::Errorf("yaml: {}: mapping key \"{}\" already defined at {}", LineOf(key.Mark()), key.Scalar(),
                      LineOf(first.Mark()));
}

}  // namespace qlv::config::detail
