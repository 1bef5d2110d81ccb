#include "enumerations/enumeration_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <system_error>

#include "logging/logging.h"

namespace qlv::enumerations {

namespace {

// Strict decoding of a YAML node tree into the records. Every problem is collected with its line, in the
// manner of a strict YAML decoder ("line 4: field nmae not found in type Field"), so one error names all
// problems of a file.
class StrictDecoder {
 public:
  core::Error Result() const {
    if (errs_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errs_) {
      text += "\n  ";
      text += e;
    }
    return core::Error::New(std::move(text));
  }

  void decodeEnumeration(const YAML::Node& n, EnumerationV1& out) {
    decodeMap(n, "EnumerationV1", [&](const std::string& key, const YAML::Node& v) {
      if (key == "version") return decodeString(v, out.Version), true;
      if (key == "header") return decodeHeader(v, out.Header), true;
      if (key == "metadata") return decodeMetadata(v, out.Metadata), true;
      if (key == "fields") return decodeFields(v, out.Fields), true;
      return false;
    });
  }

 private:
  void fail(const YAML::Node& n, std::string message) {
    errs_.push_back(fmt::format("line {}: {}", n.Mark().line + 1, message));
  }

  static std::string describe(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Sequence:
        return "!!seq";
      case YAML::NodeType::Map:
        return "!!map";
      case YAML::NodeType::Scalar:
        return fmt::format("!!str `{}`", n.Scalar());
      default:
        return "!!null";
    }
  }

  void decodeString(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return fail(n, fmt::format("cannot unmarshal {} into string", describe(n)));
    out = n.Scalar();
  }

  // Integers as YAML writes them: decimal with an optional sign, or 0x / 0o / 0b prefixed. Quoted text is
  // text, not a number.
  void decodeInt(const YAML::Node& n, std::int64_t& out) {
    if (n.IsNull()) return;
    if (n.IsScalar() && n.Tag() != "!") {
      std::string_view s = n.Scalar();
      bool negative = false;
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
      }
      int base = 10;
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        s.remove_prefix(2);
      }
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
      const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
      if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size() && magnitude <= limit) {
        out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return;
      }
    }
    fail(n, fmt::format("cannot unmarshal {} into int64", describe(n)));
  }

  // Walks a mapping; onKey returns false for a key the record does not define.
  template <typename OnKey>
  void decodeMap(const YAML::Node& n, std::string_view type, OnKey&& onKey) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return fail(n, fmt::format("cannot unmarshal {} into {}", describe(n), type));
    std::map<std::string, int> seen;
    for (const auto& kv : n) {
      const YAML::Node& k = kv.first;
      if (!k.IsScalar()) {
        fail(k, fmt::format("cannot unmarshal {} into a key of {}", describe(k), type));
        continue;
      }
      const std::string& key = k.Scalar();
      auto [it, inserted] = seen.emplace(key, k.Mark().line + 1);
      if (!inserted) {
        fail(k, fmt::format("mapping key \"{}\" already defined at line {}", key, it->second));
        continue;
      }
      if (!onKey(key, kv.second)) fail(k, fmt::format("field {} not found in type {}", key, type));
    }
  }

  template <typename T, typename DecodeOne>
  void decodeSeq(const YAML::Node& n, std::string_view type, std::vector<T>& out, DecodeOne&& decodeOne) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) return fail(n, fmt::format("cannot unmarshal {} into []{}", describe(n), type));
    out.clear();
    out.reserve(n.size());
    for (const auto& item : n) decodeOne(item, out.emplace_back());
  }

  void decodeHeader(const YAML::Node& n, Header& out) {
    decodeMap(n, "Header", [&](const std::string& key, const YAML::Node& v) {
      if (key == "identifier") return decodeString(v, out.Identifier), true;
      if (key == "rollingstock") return decodeString(v, out.RollingStock), true;
      if (key == "version") return decodeString(v, out.Version), true;
      return false;
    });
  }

  void decodeFields(const YAML::Node& n, std::vector<Field>& out) {
    decodeSeq(n, "Field", out, [this](const YAML::Node& item, Field& f) { decodeField(item, f); });
  }

  void decodeField(const YAML::Node& n, Field& out) {
    decodeMap(n, "Field", [&](const std::string& key, const YAML::Node& v) {
      if (key == "name") return decodeString(v, out.Name), true;
      if (key == "type") return decodeString(v, out.Type), true;
      if (key == "description") return decodeString(v, out.Description), true;
      if (key == "fields") return decodeFields(v, out.Fields), true;
      if (key == "enum") {
        decodeSeq(v, "EnumValue", out.Enum,
                  [this](const YAML::Node& item, EnumValue& e) { decodeEnumValue(item, e); });
        return true;
      }
      if (key == "metadata") return decodeMetadata(v, out.Metadata), true;
      return false;
    });
  }

  void decodeEnumValue(const YAML::Node& n, EnumValue& out) {
    decodeMap(n, "EnumValue", [&](const std::string& key, const YAML::Node& v) {
      if (key == "name") return decodeString(v, out.Name), true;
      if (key == "value") return decodeInt(v, out.Value), true;
      return false;
    });
  }

  void decodeMetadata(const YAML::Node& n, Metadata& out) {
    decodeMap(n, "map[string]interface {}", [&](const std::string& key, const YAML::Node& v) {
      out[key] = decodeAny(v);
      return true;
    });
  }

  // Any YAML value, as free-form metadata: scalars as text.
  Value decodeAny(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        return Value(n.Scalar());
      case YAML::NodeType::Sequence: {
        List list;
        list.reserve(n.size());
        for (const auto& item : n) list.push_back(decodeAny(item));
        return Value(std::move(list));
      }
      case YAML::NodeType::Map: {
        Map map;
        for (const auto& kv : n) {
          Value key = decodeAny(kv.first);
          if (map.contains(key)) {
            fail(kv.first, fmt::format("mapping key \"{}\" already defined", key));
            continue;
          }
          map.emplace(std::move(key), decodeAny(kv.second));
        }
        return Value(std::move(map));
      }
      default:
        return Value();
    }
  }

  std::vector<std::string> errs_;
};

// Lexical cleaning of a slash-separated path: repeated separators collapse, "." vanishes, ".." removes the
// element before it (and vanishes at the root of a rooted path); the empty result is ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingDotDots = 0;  // only for relative paths
  std::size_t pos = 0;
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
    out += "..";
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i || leadingDotDots) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  out += ']';
  return out;
}

}  // namespace

std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty() && name.empty()) return "";
  if (base.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(base);
  std::string joined;
  joined.reserve(base.size() + 1 + name.size());
  joined.append(base);
  joined += '/';
  joined.append(name);
  return cleanPath(joined);
}

core::Expected<std::unique_ptr<std::istream>> defaultReader(const std::string& path) {
  // The file is read whole here, so the operating system's read errors (a directory, an I/O error) keep
  // their own text, and no descriptor stays open while the document is decoded.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return core::Unexpected(core::Error::New(fmt::format("open {}: {}", path, std::strerror(err))));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return core::Unexpected(core::Error::New(fmt::format("read {}: {}", path, std::strerror(err))));
    }
    break;
  }
  ::close(fd);
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(data)));
}

core::Expected<EnumerationV1> Parse(std::istream& r) {
  std::string data;
  char buf[8192];
  while (r) {
    r.read(buf, sizeof buf);
    data.append(buf, static_cast<std::size_t>(r.gcount()));
  }
  if (r.bad()) return core::Unexpected(core::Error::New("read error: the stream failed"));

  EnumerationV1 v1;
  try {
    const YAML::Node root = YAML::Load(data);
    StrictDecoder decoder;
    decoder.decodeEnumeration(root, v1);
    if (core::Error err = decoder.Result()) {
      return core::Unexpected(core::Errorf("unmarshalling error: {}", err.Text()));
    }
  } catch (const YAML::Exception& e) {
    return core::Unexpected(core::Errorf("unmarshalling error: {}", e.what()));
  }
  return v1;
}

core::Error Validate(const EnumerationV1& v1) {
  if (v1.Version != "1.0.0") return core::Error::New("validation failure, only version 1.0.0 is supported");
  if (v1.Header.Identifier.empty()) return core::Error::New("validation failure, identifier missing");
  if (v1.Header.RollingStock.empty()) return core::Error::New("validation failure, rollingstock missing");
  if (v1.Header.Version.empty()) return core::Error::New("validation failure, version metadata missing");
  return {};
}

core::Expected<std::shared_ptr<const EnumerationV1>> EnumerationFilesReader::readFile(
    const std::string& filePath) const {
  core::Expected<std::unique_ptr<std::istream>> stream =
      Reader ? Reader(filePath) : core::Unexpected(core::Error::New("no file reader configured"));
  if (!stream) return core::Unexpected(stream.error());
  if (!*stream) return core::Unexpected(core::Error::New(fmt::format("open {}: no stream", filePath)));
  core::Expected<EnumerationV1> v1 = Parse(**stream);
  stream->reset();  // the file is not kept open after it has been read
  if (!v1) return core::Unexpected(v1.error());
  if (core::Error err = Validate(*v1)) return core::Unexpected(err);
  return std::make_shared<const EnumerationV1>(std::move(*v1));
}

core::Expected<EnumerationList> EnumerationFilesReader::RetrieveByType(const Enumerations& config,
                                                                       std::string_view enumType) const {
  EnumerationList loaded;
  std::vector<std::string> failed;
  for (const File& file : config.files) {
    if (file.qlv_type != enumType) continue;
    // A leading "/" in the name is joined, not taken as an absolute path, so the file stays under the base.
    auto v1 = readFile(joinPath(config.base_directory, file.name));
    if (!v1) {
      logging::Error().Err(v1.error()).Msgf("failed to read file '{}'", file.name);
      failed.push_back(file.name);
      continue;
    }
    loaded.push_back(std::move(*v1));
  }
  if (!failed.empty()) {
    return core::Unexpected(core::Errorf("{}: {}", ErrEnumerationReadFailed, joinNames(failed)));
  }
  if (loaded.empty())
    return core::Unexpected(core::Errorf("{}: type {}", ErrNoEnumerationFilesFound, enumType));
  return loaded;
}

core::Expected<EnumerationList> LoadEnumerationTypeFiles(const Enumerations& enumerations,
                                                         std::string_view enumType) {
  const EnumerationFilesReader reader{.Reader = defaultReader};
  auto loaded = reader.RetrieveByType(enumerations, enumType);
  if (!loaded) {
    return core::Unexpected(
        core::Errorf("failed to parse enumeration files for {}: {}", enumType, loaded.error()));
  }
  return loaded;
}

void AppendField(std::string& out, const Field& field) {
  out += '{';
  out += field.Name;
  out += ' ';
  out += field.Type;
  out += ' ';
  out += field.Description;
  out += " [";
  for (std::size_t i = 0; i < field.Fields.size(); ++i) {
    if (i) out += ' ';
    AppendField(out, field.Fields[i]);
  }
  out += "] [";
  for (std::size_t i = 0; i < field.Enum.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{}", field.Enum[i]);
  }
  out += "] map[";
  bool first = true;
  for (const auto& [key, value] : field.Metadata) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    AppendValue(out, value);
  }
  out += "]}";
}

}  // namespace qlv::enumerations
