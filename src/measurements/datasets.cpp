/*
 * Decodes datasets-file YAML strictly into a DatasetFile and checks the decoded values.
 * ParseDatasetsFile loads only the first document and hands its root to StrictDecoder. The decoder
 * walks each mapping through forEachKey and appends every kind, integer and duplicate-key problem
 * to its errors list instead of stopping. Any collected errors are joined into one failure.
 * LoadDatasetsFile only adds the file read in front of parsing. Validate runs separately on
 * decoded values and reports every problem in a fixed order.
 */
#include "measurements/datasets.h"

#include <fmt/format.h>

#include "config/files.h"
#include "config/yaml_support.h"
#include "core/text.h"

namespace qlv::measurements {

// The comparisons are exact and case-sensitive. Any other text, such as "bit" or "", leaves kind_
// at kInvalid but is still kept in text_, so String() and the text-based equality still see it.
MeasurementType::MeasurementType(std::string text) : text_(std::move(text)) {
  if (text_ == "BIT") {
    kind_ = Kind::kBit;
  } else if (text_ == "INT16") {
    kind_ = Kind::kInt16;
  } else if (text_ == "UINT16") {
    kind_ = Kind::kUint16;
  } else if (text_ == "UINT32") {
    kind_ = Kind::kUint32;
  }
}

// kInvalid reaches the default branch, so an unrecognised text has size 0.
int MeasurementType::GetSize() const noexcept {
  switch (kind_) {
    case Kind::kBit:
      return 1;
    case Kind::kInt16:
    case Kind::kUint16:
      return 2;
    case Kind::kUint32:
      return 4;
    default:
      return 0;
  }
}

namespace {

// Decodes the datasets file strictly: every problem is collected, the first one does not stop it.
class StrictDecoder {
 public:
  // Filled in document order as problems are met; ParseDatasetsFile fails when any are present.
  std::vector<core::Error> errors;

  // Keys other than the two handled are ignored without an error, as are their values.
  void decode(const YAML::Node& n, DatasetFile& out) {
    forEachKey(n, "DatasetFile", [&](const std::string& key, const YAML::Node& value) {
      if (key == "enumeration_version") {
        decodeString(value, out.enumeration_version);
      } else if (key == "datasets") {
        decodeDatasets(value, out.datasets);
      }
    });
  }

 private:
  // A plain unquoted scalar carries yaml-cpp's "?" tag and a quoted one does not. The top-level
  // text hello therefore reports scalar "hello" into DatasetFile, while a quoted "8" for an int
  // reports string "8".
  void kindError(const YAML::Node& n, std::string_view into) {
    if (n.IsScalar()) {
      errors.push_back(core::Errorf("yaml: {}: cannot unmarshal {} \"{}\" into {}",
                                    config::detail::LineOf(n.Mark()), n.Tag() == "?" ? "scalar" : "string",
                                    n.Scalar(), into));
    } else {
      errors.push_back(core::Errorf("yaml: {}: cannot unmarshal {} into {}", config::detail::LineOf(n.Mark()),
                                    config::detail::KindName(n), into));
    }
  }

  // Calls f(key, value) for each key of mapping `n` once; reports repeated keys and non-scalar keys. A
  // null `n` has no keys.
  template <typename F>
  void forEachKey(const YAML::Node& n, std::string_view into, F&& f) {
    // A key written with no value, as in "datasets:", leaves the target at its default rather than
    // failing.
    if (n.IsNull()) return;
    // Returning the void call records the wrong-kind error and skips the whole mapping.
    if (!n.IsMap()) return kindError(n, into);
    config::detail::ForEachUniqueKey(
        n, /*nullKeyIsEmpty=*/true,
        [&](const std::string& name, const YAML::Node&, const YAML::Node& value) { f(name, value); },
        [&](const YAML::Node& key, const YAML::Node& first) {
          errors.push_back(config::detail::DuplicateKeyError(key, first));
        },
        [&](const YAML::Node& key) { kindError(key, "string"); });
  }

  // A null value keeps out unchanged, so the field stays at its default.
  void decodeString(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return kindError(n, "string");
    out = n.Scalar();
  }

  // On a parse failure out is not touched and decoding continues. For example,
  // 99999999999999999999 records "value out of range", and the test file's 0x4 is accepted as 4.
  void decodeInt(const YAML::Node& n, long long& out) {
    if (n.IsNull()) return;
    // Only an unquoted number is an integer; quoted text is a string even when it holds digits.
    if (!n.IsScalar() || n.Tag() != "?") return kindError(n, "int");
    auto v = core::ParseInt(n.Scalar());
    if (!v) {
      errors.push_back(core::Errorf("yaml: {}: cannot unmarshal \"{}\" into int: {}",
                                    config::detail::LineOf(n.Mark()), n.Scalar(), v.error()));
      return;
    }
    out = *v;
  }

  // out[name] creates the entry on first sight, so a dataset with no keys still appears with
  // default values.
  void decodeDatasets(const YAML::Node& n, Datasets& out) {
    forEachKey(n, "Datasets",
               [&](const std::string& name, const YAML::Node& value) { decodeEntry(value, out[name]); });
  }

  void decodeEntry(const YAML::Node& n, DatasetEntry& out) {
    forEachKey(n, "DatasetEntry", [&](const std::string& key, const YAML::Node& value) {
      if (key == "items") {
        decodeItems(value, out.items);
      } else if (key == "size_in_bytes") {
        decodeInt(value, out.size_in_bytes);
      }
    });
  }

  // emplace_back runs before decoding, so even an element that fails to decode leaves a default
  // item, and items stay in file order.
  void decodeItems(const YAML::Node& n, std::vector<DatasetItem>& out) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) return kindError(n, "[]DatasetItem");
    for (const auto& element : n) decodeItem(element, out.emplace_back());
  }

  void decodeItem(const YAML::Node& n, DatasetItem& out) {
    forEachKey(n, "DatasetItem", [&](const std::string& key, const YAML::Node& value) {
      if (key == "name") {
        decodeString(value, out.name);
      } else if (key == "type") {
        // The text goes through a temporary. A null or wrong-kind type therefore yields
        // MeasurementType(""), which is invalid and left for Validate to report.
        std::string text;
        decodeString(value, text);
        out.type = MeasurementType(std::move(text));
      } else if (key == "byte_offset") {
        decodeInt(value, out.byte_offset);
      } else if (key == "bit_offset") {
        decodeInt(value, out.bit_offset);
      }
    });
  }
};

}  // namespace

// The outer error comes from loading, such as a syntax error. An empty inner value means no
// document at all, as with "" or a comment-only text, and gives ErrEOF. An exception thrown while
// walking the nodes is converted by ParseError.
core::Expected<DatasetFile> ParseDatasetsFile(std::string_view text) {
  auto doc = config::detail::LoadFirstDocument(text);
  if (!doc) return core::Unexpected(doc.error());
  if (!doc->has_value()) return core::Unexpected(ErrEOF);
  DatasetFile file;
  StrictDecoder decoder;
  try {
    decoder.decode(**doc, file);
  } catch (const YAML::Exception& e) {
    return core::Unexpected(config::detail::ParseError(e));
  }
  // All decode problems are joined one per line, so a file with two bad ints reports both.
  if (!decoder.errors.empty()) return core::Unexpected(core::Join(std::move(decoder.errors)));
  return file;
}

// Read errors, such as a missing file or a directory, are returned as they are, without parsing.
core::Expected<DatasetFile> LoadDatasetsFile(const std::string& path) {
  auto text = config::ReadFile(path);
  if (!text) return core::Unexpected(text.error());
  return ParseDatasetsFile(*text);
}

// The checks are independent, so one item can collect all four problems. byte_offset 0 passes, and
// bit_offset is limited to 0..7 whatever the type.
core::Error Validate(const DatasetItem& item) {
  std::vector<core::Error> problems;
  if (item.name.empty()) problems.push_back(ErrDatasetNameRequired);
  if (!item.type.Valid()) problems.push_back(ErrDatasetTypeInvalid);
  if (item.byte_offset < 0) problems.push_back(ErrDatasetByteOffset);
  if (item.bit_offset < 0 || item.bit_offset > 7) problems.push_back(ErrDatasetBitOffset);
  return core::Join(std::move(problems));
}

// std::map iterates in name order. For each dataset its size problem comes before its items, and i
// is the item's index, as in "invalid dataset at A[2]: ...". Item offsets are not compared with
// size_in_bytes here.
core::Error Validate(const Datasets& datasets) {
  std::vector<core::Error> problems;
  for (const auto& [name, entry] : datasets) {
    if (entry.size_in_bytes <= 0) {
      problems.push_back(core::Errorf("dataset {} has incorrectly configured dataset size of {}", name,
                                      entry.size_in_bytes));
    }
    for (size_t i = 0; i < entry.items.size(); ++i) {
      if (core::Error err = Validate(entry.items[i])) {
        problems.push_back(core::Errorf("invalid dataset at {}[{}]: {}", name, i, err));
      }
    }
  }
  return core::Join(std::move(problems));
}

}  // namespace qlv::measurements
