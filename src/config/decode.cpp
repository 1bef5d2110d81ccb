/*
 * Turns a parsed YAML tree into a ServiceConfig and lists every key the configuration accepts.
 * Both rest on one fields overload per section that pairs each key with its member: Decoder walks
 * those lists alongside the tree using a case-insensitive key lookup, while KeyCollector walks
 * them over default values to record each leaf's dotted path and type. Decoder does not stop at
 * the first bad value; each failure is appended to errors and Decode joins them into one Error. A
 * key absent from the tree, or given a null value, leaves its member as it was.
 */
#include "config/decode.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/text.h"

namespace qlv::config::detail {

namespace {

// The fields of each section with their key names. Lists here are the only place a key is named.
template <typename F>
void fields(ServerConfig& c, F&& f) {
  f("port", c.port);
  f("max_body_bytes", c.max_body_bytes);
  f("handler_threads", c.handler_threads);
  f("max_inflight_body_bytes", c.max_inflight_body_bytes);
}
template <typename F>
void fields(PrometheusConfig& c, F&& f) {
  f("port", c.port);
  f("enabled", c.enabled);
}
template <typename F>
void fields(MetricsConfig& c, F&& f) {
  f("chainmonitoring", c.chainmonitoring);
  f("prometheus", c.prometheus);
}
template <typename F>
void fields(logging::LogFile& c, F&& f) {
  f("filename", c.filename);
  f("level_filter", c.level_filter);
  f("size_limit_in_mb", c.size_limit_in_mb);
}
template <typename F>
void fields(logging::Config& c, F&& f) {
  f("stdout_level", c.stdout_level);
  f("disable_stdout", c.disable_stdout);
  f("stdout_formatter", c.stdout_formatter);
  f("log_files", c.log_files);
}
template <typename F>
void fields(ChainMonitoringConfig& c, F&& f) {
  f("service", c.service);
  f("spool_directory", c.spool_directory);
  f("spool_file_name", c.spool_file_name);
  f("flush_interval", c.flush_interval);
  f("aggregation_interval", c.aggregation_interval);
  f("is_disabled", c.is_disabled);
}
template <typename F>
void fields(AMQPConfig& c, F&& f) {
  f("url", c.url);
  f("authentication", c.authentication);
  f("credential", c.credential);
  f("secret", c.secret);
  f("send_timeout", c.send_timeout);
  f("receive_timeout", c.receive_timeout);
  f("accept_message_timeout", c.accept_message_timeout);
  f("max_failures_until_reconnect", c.max_failures_until_reconnect);
  f("max_timeouts_until_reconnect", c.max_timeouts_until_reconnect);
  f("identifier", c.identifier);
  f("debug_tls", c.debug_tls);
}
template <typename F>
void fields(EnumerationFile& c, F&& f) {
  f("name", c.name);
  f("qlv_type", c.qlv_type);
  f("frequency", c.frequency);
}
template <typename F>
void fields(Enumerations& c, F&& f) {
  f("base_directory", c.base_directory);
  f("files", c.files);
}
template <typename F>
void fields(DatasetsConfig& c, F&& f) {
  f("filepath", c.filepath);
}
template <typename F>
void fields(ServiceConfig& c, F&& f) {
  // The top-level keys differ from the member names; the key is what the file uses and what error
  // paths show.
  f("server", c.Server);
  f("metrics", c.Metrics);
  f("logging", c.LoggingConfig);
  f("chainmonitoring", c.ChainMonitoringConfig);
  f("amqp", c.AMQP);
  f("enumerations", c.Enumerations);
  f("datasets", c.Datasets);
  f("hvacs", c.HVACs);
}

// Compares byte by byte after std::tolower on unsigned char values; strings of different length
// never match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The value for `key` in `map`: keys that differ from it only in case (in file order), then the exact
// key, merged in that order so that the exact key wins where they disagree.
std::optional<Node> lookup(const Node& map, std::string_view key) {
  std::optional<Node> result;
  for (const auto& [k, v] : map.entries) {
    // The exact key is skipped here so it is merged last: with both "Port" and "port" present,
    // lookup("port") starts from the "Port" value and the "port" value wins where they disagree.
    if (k != key && equalFold(k, key)) {
      if (!result) {
        result = v;
      } else {
        Merge(*result, v);
      }
    }
  }
  if (const Node* exact = map.Find(key)) {
    if (!result) {
      result = *exact;
    } else {
      Merge(*result, *exact);
    }
  }
  // Empty when no key matches in any case, and the caller then leaves the member untouched.
  return result;
}

std::string_view kindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kMap:
      return "map";
    case Node::Kind::kSequence:
      return "list";
    case Node::Kind::kScalar:
      return "scalar";
    // Any other kind, null included, is named "null" in messages.
    default:
      return "null";
  }
}

class Decoder {
 public:
  std::vector<core::Error> errors;

  // A null value (for example "key: ~") leaves every kind of field as it was.

  void decode(const Node& n, const std::string& path, std::string& out) {
    if (n.IsNull()) return;
    // A map or list for a string field is an error; any scalar is taken as its text.
    if (!scalar(n, path, "string")) return;
    out = n.text;
  }

  void decode(const Node& n, const std::string& path, long long& out) {
    if (n.IsNull()) return;
    if (!scalar(n, path, "int")) return;
    // An empty scalar sets zero instead of failing the integer parse.
    if (n.text.empty()) {
      out = 0;
      return;
    }
    auto v = core::ParseInt(n.text);
    // On a parse failure the field keeps its old value and the error is recorded.
    if (!v) return fail("cannot parse '{}' as int: {}", path, v.error());
    out = *v;
  }

  void decode(const Node& n, const std::string& path, bool& out) {
    if (n.IsNull()) return;
    if (!scalar(n, path, "bool")) return;
    if (n.text.empty()) {
      out = false;
      return;
    }
    std::optional<bool> v = core::ParseBool(n.text);
    // Only a plain scalar gets the number fallback: plain 2 gives true and 0 gives false, while a
    // non-plain "2" fails.
    if (!v && n.plain) {
      // A YAML number stands for its truth value.
      if (auto i = core::ParseInt(n.text)) v = *i != 0;
    }
    if (!v) return fail("cannot parse '{}' as bool: parsing \"{}\": invalid syntax", path, n.text);
    out = *v;
  }

  void decode(const Node& n, const std::string& path, core::Duration& out) {
    if (n.IsNull()) return;
    if (!scalar(n, path, "duration")) return;
    auto v = core::ParseDuration(n.text);
    if (!v) return fail("cannot parse '{}' as duration: {}", path, v.error());
    out = *v;
  }

  // Optional values and sections become present when their key has a non-null value.
  template <typename T>
  void decode(const Node& n, const std::string& path, std::optional<T>& out) {
    if (n.IsNull()) return;
    // Decodes into a copy seeded from the present value, or T{} when absent, and stores it only if
    // no new error was recorded; a failed decode leaves out as it was.
    T value = out.value_or(T{});
    const size_t before = errors.size();
    decode(n, path, value);
    if (errors.size() == before) out = std::move(value);
  }

  // A list replaces the field whole. A single value stands for a list of one; an empty map for an empty
  // list.
  template <typename T>
  void decode(const Node& n, const std::string& path, std::vector<T>& out) {
    if (n.IsNull()) return;
    std::vector<T> result;
    const size_t before = errors.size();
    // Each item gets its index in error paths, for example "enumerations.files[1].frequency".
    if (n.kind == Node::Kind::kSequence) {
      for (size_t i = 0; i < n.items.size(); ++i)
        decode(n.items[i], fmt::format("{}[{}]", path, i), result.emplace_back());
    } else if (!(n.IsMap() && n.entries.empty())) {
      decode(n, fmt::format("{}[0]", path), result.emplace_back());
    }
    // An error in any item drops the whole new list and keeps the old one.
    if (errors.size() == before) out = std::move(result);
  }

  template <typename T>
  requires std::is_class_v<T>
  void decode(const Node& n, const std::string& path, T& out) {
    if (n.IsNull()) return;
    // Input that is not a map gives a single error and none of the section's fields is read.
    if (!n.IsMap()) return fail("'{}' expected a map, got '{}'", path, kindName(n));
    fields(out, [&](std::string_view key, auto& member) {
      // The root path is empty, so top-level keys appear without a leading dot.
      if (auto v = lookup(n, key))
        decode(*v, path.empty() ? std::string(key) : fmt::format("{}.{}", path, key), member);
    });
  }

 private:
  template <typename... Args>
  void fail(fmt::format_string<Args...> format, Args&&... args) {
    errors.push_back(core::Errorf(format, std::forward<Args>(args)...));
  }

  // Reports a non-scalar with the wanted type and returns false so the caller stops decoding that
  // field.
  bool scalar(const Node& n, const std::string& path, std::string_view type) {
    if (n.kind == Node::Kind::kScalar) return true;
    fail("'{}' expected type '{}', got unconvertible type '{}'", path, type, kindName(n));
    return false;
  }
};

}  // namespace

core::Error Decode(const Node& tree, ServiceConfig& config) {
  Decoder d;
  // Starts at the root with an empty path; config keeps whatever it held for keys the tree lacks.
  d.decode(tree, "", config);
  return core::Join(std::move(d.errors));
}

namespace {

// Walks the field lists the way the decoder does, writing down the leaves.
struct KeyCollector {
  std::vector<KeyInfo> keys;

  void leaf(const std::string& path, std::string kind) { keys.push_back({path, std::move(kind)}); }
  void walk(const std::string& path, std::string&) { leaf(path, "string"); }
  void walk(const std::string& path, long long&) { leaf(path, "int"); }
  void walk(const std::string& path, bool&) { leaf(path, "bool"); }
  void walk(const std::string& path, core::Duration&) { leaf(path, "duration"); }
  // This non-template overload beats the class-element template for a vector of strings, so a
  // string list is one leaf instead of a "path[]" entry.
  void walk(const std::string& path, std::vector<std::string>&) { leaf(path, "list of string"); }
  template <typename T>
  void walk(const std::string& path, std::optional<T>&) {
    // An optional field is listed under its own path with the type of its inner T.
    T value{};
    walk(path, value);
  }
  template <typename T>
  requires std::is_class_v<T>
  void walk(const std::string& path, std::vector<T>&) {
    T value{};
    // Fields of a list's class-type elements are listed under "path[]", for example
    // "logging.log_files[].filename".
    walk(path + "[]", value);
  }
  template <typename T>
  requires std::is_class_v<T>
  void walk(const std::string& path, T& value) {
    fields(value, [&](std::string_view key, auto& member) {
      walk(path.empty() ? std::string(key) : fmt::format("{}.{}", path, key), member);
    });
  }
};

}  // namespace

// Walks a default ServiceConfig; only the keys and member types shape the result, not the values.
std::vector<KeyInfo> KeyPaths() {
  KeyCollector c;
  ServiceConfig config;
  c.walk("", config);
  return std::move(c.keys);
}

}  // namespace qlv::config::detail
