/*
 * Turns a log record into one output line, either a JSON object or key=value text, and reduces a
 * compiler function signature to a bare qualified name. FormatLine writes the record's own keys
 * and its attached fields, which withoutClashes first renames where they share a key with the
 * line. In text form, appendValue leaves plain tokens bare and writes any other value as a JSON
 * string literal. Every line ends in a newline.
 */
#include "logging/format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <initializer_list>

#include "core/time.h"

namespace qlv::logging {

// Example: "void ns::Foo<int>::bar(int) const" stops at the '(' after bar, giving "void
// ns::Foo<int>::bar". The last space outside angle brackets then drops "void", so the result is
// "ns::Foo<int>::bar".
std::string FunctionName(std::string_view sig) {
  // Cut the parameter list at the parenthesis that closes the name (skip template arguments and the
  // "(anonymous namespace)" / "<lambda()>" forms), then the return type before the last top-level space.
  int depthAngle = 0;
  size_t end = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<') ++depthAngle;
    if (c == '>') --depthAngle;
    if (c == '(' && depthAngle == 0) {
      // This parenthesis belongs to a namespace name, not the parameter list. It jumps to the
      // closing ')' so the loop's increment resumes just past it.
      if (sig.substr(i).starts_with("(anonymous namespace)")) {
        i += std::string_view("(anonymous namespace)").size() - 1;
        continue;
      }
      end = i;
      break;
    }
  }
  std::string_view name = sig.substr(0, end);
  depthAngle = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') ++depthAngle;
    if (c == '>') --depthAngle;
    // Skipping a parenthesised part keeps its inner space, as in "(anonymous namespace)", from
    // being taken as the end of the return type.
    if (c == '(') {
      i = name.find(')', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == ' ' && depthAngle == 0) start = i + 1;
  }
  return std::string(name.substr(start));
}

namespace {

bool needsQuoting(std::string_view v) {
  // An empty value is written bare, so the text shows just "key=" with nothing after it.
  if (v.empty()) return false;
  for (unsigned char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuoting(v)) {
    out += v;
    return;
  }
  // A JSON string literal is a double-quoted text with escapes: one parsable unit.
  out += nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An attached field named like one of the line's own keys is renamed "fields.<key>" instead of
// replacing or duplicating that key.
std::vector<Field> withoutClashes(const std::vector<Field>& fields,
                                  std::initializer_list<std::string_view> own) {
  std::vector<Field> out = fields;
  bool renamed = false;
  for (auto& [k, v] : out) {
    if (std::find(own.begin(), own.end(), k) != own.end()) {
      k = "fields." + k;
      renamed = true;
    }
  }
  // The sort runs only after a rename, so renamed keys fall into name order. Otherwise the fields
  // keep the caller's order.
  if (renamed) {
    std::stable_sort(out.begin(), out.end(),
                     [](const Field& a, const Field& b) { return a.first < b.first; });
  }
  return out;
}

}  // namespace

std::string FormatLine(const Record& rec, Form form) {
  // Milliseconds are dropped only for kInitialText; the JSON branch always passes true.
  const bool millis = form != Form::kInitialText;
  if (form == Form::kJSON) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] :
         withoutClashes(rec.fields, {"@timestamp", "level", "message", "func", "file"})) {
      // Fields go in first and the line's own keys after them. Since withoutClashes renamed any
      // clash, no field is overwritten.
      j[k] = v;
    }
    j["@timestamp"] = core::FormatLocalRFC3339(rec.time, true);
    j["level"] = std::string(LevelName(rec.level));
    j["message"] = rec.message;
    if (!rec.function.empty()) j["func"] = rec.function;
    if (!rec.file.empty()) j["file"] = rec.file;
    std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    return out;
  }
  std::string out;
  out.reserve(128 + rec.message.size());
  out += "time=";
  appendValue(out, core::FormatLocalRFC3339(rec.time, millis));
  out += " level=";
  out += LevelName(rec.level);
  out += " msg=";
  appendValue(out, rec.message);
  if (!rec.function.empty()) {
    out += " func=";
    appendValue(out, rec.function);
  }
  if (!rec.file.empty()) {
    out += " file=";
    appendValue(out, rec.file);
  }
  for (const auto& [k, v] : withoutClashes(rec.fields, {"time", "level", "msg", "func", "file"})) {
    out += ' ';
    out += k;
    out += '=';
    appendValue(out, v);
  }
  out += '\n';
  return out;
}

}  // namespace qlv::logging
