/*
 * Loads enumeration definition files. Each configured file of the requested kind is read whole
 * into memory, decoded from YAML into an EnumerationV1 by a strict decoder, checked by Validate,
 * and shared as a read-only record. StrictDecoder walks the node tree with one decode method per
 * record type; instead of stopping at the first problem, it collects every error with its line
 * number, and Result joins them into one error. Parse turns those errors and any yaml-cpp
 * exception into an "unmarshalling error", readFile adds opening and validation, and
 * RetrieveByType applies this to each selected file in configuration order, failing if any file
 * fails. AppendField renders a Field as text for log lines.
 */
#include "enumerations/enumeration_files.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "config/files.h"
#include "config/yaml_support.h"
#include "core/path.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qlv::enumerations {

namespace {

// Strict decoding of a YAML node tree into the records. Every problem is collected with its line, in the
// manner of a strict YAML decoder ("line 4: field nmae not found in type Field"), so one error names all
// problems of a file.
class StrictDecoder {
 public:
  // Returns no error when nothing was collected. Otherwise it returns one indented line per
  // problem under a common heading, in the order the problems were found.
  core::Error Result() const {
    if (errs_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errs_) {
      text += "\n  ";
      text += e;
    }
    return core::Error::New(std::move(text));
  }

  // Each key handler returns true after decoding into its member; false makes decodeMap report the
  // key as unknown. A null document leaves out untouched.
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

  // Names a node's kind in error messages. Scalars include their text, e.g. !!str `abc`; any kind
  // other than sequence, map or scalar is reported as !!null.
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
    // A null value, such as "version:" with nothing after it, leaves the member as it was instead
    // of failing.
    if (n.IsNull()) return;
    // Sequences and maps are refused. Any scalar is kept as its text, including one that YAML
    // would read as a number.
    if (!n.IsScalar()) return fail(n, fmt::format("cannot unmarshal {} into string", describe(n)));
    out = n.Scalar();
  }

  // Integers as YAML writes them (see core::ParseInteger, base 0). Quoted text is text, not a number.
  void decodeInt(const YAML::Node& n, std::int64_t& out) {
    if (n.IsNull()) return;
    // A non-plain scalar carries the tag "!", so a quoted "5" fails even though its text is
    // numeric. Base 0 lets the prefix choose the base: 0x10 gives 16 and +7 gives 7. Text beyond
    // the int64 range fails.
    if (n.IsScalar() && n.Tag() != "!" && core::ParseInteger(n.Scalar(), 0, out) == core::NumError::kNone)
      return;
    // On failure, out keeps its previous value; the problem is only recorded.
    fail(n, fmt::format("cannot unmarshal {} into int64", describe(n)));
  }

  // Walks a mapping; onKey returns false for a key the record does not define.
  template <typename OnKey>
  void decodeMap(const YAML::Node& n, std::string_view type, OnKey&& onKey) {
    if (n.IsNull()) return;
    // Anything other than a mapping, including a scalar, is refused with the record's type name in
    // the message.
    if (!n.IsMap()) return fail(n, fmt::format("cannot unmarshal {} into {}", describe(n), type));
    // The three callbacks report, in order, an unknown key, a repeated key with the line of its
    // first occurrence, and a key that cannot be used as a key of the record.
    config::detail::ForEachUniqueKey(
        n, /*nullKeyIsEmpty=*/false,
        [&](const std::string& key, const YAML::Node& k, const YAML::Node& v) {
          // The error is placed at the key's line, not at the value's.
          if (!onKey(key, v)) fail(k, fmt::format("field {} not found in type {}", key, type));
        },
        [&](const YAML::Node& k, const YAML::Node& first) {
          fail(k, fmt::format("mapping key \"{}\" already defined at line {}", k.Scalar(),
                              first.Mark().line + 1));
        },
        [&](const YAML::Node& k) {
          fail(k, fmt::format("cannot unmarshal {} into a key of {}", describe(k), type));
        });
  }

  template <typename T, typename DecodeOne>
  void decodeSeq(const YAML::Node& n, std::string_view type, std::vector<T>& out, DecodeOne&& decodeOne) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) return fail(n, fmt::format("cannot unmarshal {} into []{}", describe(n), type));
    // The output is cleared, so the decoded list holds exactly the sequence's items.
    out.clear();
    out.reserve(n.size());
    // Each item is decoded into a fresh default element appended first. A faulty item therefore
    // still leaves a placeholder, and decoding continues with the next item.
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
    // Shared by the top-level field list and by each bitfield's members, which recurse through
    // decodeField.
    decodeSeq(n, "Field", out, [this](const YAML::Node& item, Field& f) { decodeField(item, f); });
  }

  void decodeField(const YAML::Node& n, Field& out) {
    decodeMap(n, "Field", [&](const std::string& key, const YAML::Node& v) {
      if (key == "name") return decodeString(v, out.Name), true;
      if (key == "type") return decodeString(v, out.Type), true;
      if (key == "description") return decodeString(v, out.Description), true;
      if (key == "fields") return decodeFields(v, out.Fields), true;
      // Enum values are a sequence of EnumValue mappings, decoded with the same strictness as
      // fields.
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
    // Metadata accepts any key, so onKey never reports one as unknown; only repeated keys and
    // wrong kinds are errors.
    decodeMap(n, "map[string]interface {}", [&](const std::string& key, const YAML::Node& v) {
      out[key] = decodeAny(v);
      return true;
    });
  }

  // Any YAML value, as free-form metadata: scalars as text.
  Value decodeAny(const YAML::Node& n) {
    // Scalars stay as text, so 1 in metadata becomes the string "1". Nulls and any other node kind
    // become absent values.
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
        // Keys are decoded as values too, so a nested key may be of any YAML kind. For a repeated
        // key the first value is kept, the later one is dropped, and the repetition is recorded as
        // a problem.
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

  // Collected problem texts, each already prefixed with its line.
  std::vector<std::string> errs_;
};

}  // namespace

core::Expected<std::unique_ptr<std::istream>> defaultReader(const std::string& path) {
  // The file is read whole here, so no descriptor stays open while the document is decoded.
  auto data = config::ReadFile(path);
  // Errors from config::ReadFile are passed on unchanged.
  if (!data) return core::Unexpected(data.error());
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(*data)));
}

core::Expected<EnumerationV1> Parse(std::istream& r) {
  // The stream is drained in 8192-byte chunks until a read fails. The last partial chunk still
  // counts, because gcount gives the bytes actually read.
  std::string data;
  char buf[8192];
  while (r) {
    r.read(buf, sizeof buf);
    data.append(buf, static_cast<std::size_t>(r.gcount()));
  }
  // Reaching the end sets eofbit and failbit, which is the normal stop; only badbit is treated as
  // a read error.
  if (r.bad()) return core::Unexpected(core::Error::New("read error: the stream failed"));

  EnumerationV1 v1;
  try {
    // yaml-cpp throws on malformed text; the catch below turns that into the same unmarshalling
    // form as the decoder's findings. An empty stream loads as a null node and decodes to an empty
    // record, which Validate then rejects.
    const YAML::Node root = YAML::Load(data);
    StrictDecoder decoder;
    decoder.decodeEnumeration(root, v1);
    // Any collected problem fails the whole file, and the partly decoded record is discarded.
    if (core::Error err = decoder.Result()) {
      return core::Unexpected(core::Errorf("unmarshalling error: {}", err.Text()));
    }
  } catch (const YAML::Exception& e) {
    return core::Unexpected(core::Errorf("unmarshalling error: {}", e.what()));
  }
  return v1;
}

core::Error Validate(const EnumerationV1& v1) {
  // The checks run in this order and the first failure wins. The version must be exactly the text
  // 1.0.0, so 1.0 fails.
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
  // A reader may succeed yet return a null stream; that case is refused before the stream is
  // dereferenced.
  if (!*stream) return core::Unexpected(core::Error::New(fmt::format("open {}: no stream", filePath)));
  core::Expected<EnumerationV1> v1 = Parse(**stream);
  // Dropping the stream here closes it before validation, whatever the outcome of parsing.
  stream->reset();  // the file is not kept open after it has been read
  if (!v1) return core::Unexpected(v1.error());
  if (core::Error err = Validate(*v1)) return core::Unexpected(err);
  // The record becomes const and shared, so every holder sees one unchanging copy.
  return std::make_shared<const EnumerationV1>(std::move(*v1));
}

core::Expected<EnumerationList> EnumerationFilesReader::RetrieveByType(const Enumerations& config,
                                                                       std::string_view enumType) const {
  EnumerationList loaded;
  std::vector<std::string> failed;
  for (const File& file : config.files) {
    // The kind is compared exactly, so "Measurements" is not selected for "measurements".
    if (file.qlv_type != enumType) continue;
    // A leading "/" in the name is joined, not taken as an absolute path, so the file stays under the base.
    auto v1 = readFile(core::JoinPath(config.base_directory, file.name));
    // A failing file is logged and remembered, but the loop goes on, so one error names every
    // failed entry by its configured name.
    if (!v1) {
      logging::Error().Err(v1.error()).Msgf("failed to read file '{}'", file.name);
      failed.push_back(file.name);
      continue;
    }
    loaded.push_back(std::move(*v1));
  }
  if (!failed.empty()) {
    // The names are listed in brackets in configuration order, e.g. [second.yml third.yml]. The
    // tests check that core::Is on the result still matches ErrEnumerationReadFailed.
    return core::Unexpected(core::Errorf("{}: {}", ErrEnumerationReadFailed, core::FormatList(failed)));
  }
  // This is checked only after failures, so a load with failed files reports the read failure
  // rather than the empty selection.
  if (loaded.empty())
    return core::Unexpected(core::Errorf("{}: type {}", ErrNoEnumerationFilesFound, enumType));
  return loaded;
}

core::Expected<EnumerationList> LoadEnumerationTypeFiles(const Enumerations& enumerations,
                                                         std::string_view enumType) {
  // The default reader opens real files; tests swap it out through EnumerationFilesReader.
  const EnumerationFilesReader reader{.Reader = defaultReader};
  auto loaded = reader.RetrieveByType(enumerations, enumType);
  if (!loaded) {
    // The type name is put in front, while the underlying error, and the sentinel it matches, is
    // kept.
    return core::Unexpected(
        core::Errorf("failed to parse enumeration files for {}: {}", enumType, loaded.error()));
  }
  return loaded;
}

// Writes the name, type and description separated by spaces, then the members (recursively), the
// enum values and the metadata, each in brackets. An empty description leaves two adjacent spaces,
// e.g. {mode enum  [] ...}.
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
  // Metadata is a std::map, so its keys appear in sorted order.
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
