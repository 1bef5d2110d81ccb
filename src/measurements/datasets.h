// The datasets file: for every dataset (measurement set) the length of its raw block and the named values
// (items) in it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qlv::measurements {

// How an item is stored in a block. Exactly four texts are valid: "BIT", "INT16", "UINT16", "UINT32".
class MeasurementType {
 public:
  enum class Kind { kInvalid, kBit, kInt16, kUint16, kUint32 };

  MeasurementType() = default;
  MeasurementType(std::string text);                                         // NOLINT: string-like on purpose
  MeasurementType(const char* text) : MeasurementType(std::string(text)) {}  // NOLINT

  const std::string& String() const noexcept { return text_; }
  Kind GetKind() const noexcept { return kind_; }
  // Size in bytes: BIT 1, INT16 2, UINT16 2, UINT32 4; 0 for anything else.
  int GetSize() const noexcept;
  bool Valid() const noexcept { return kind_ != Kind::kInvalid; }

  friend bool operator==(const MeasurementType& a, const MeasurementType& b) noexcept {
    return a.text_ == b.text_;
  }
  friend bool operator==(const MeasurementType& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  std::string text_;
  Kind kind_ = Kind::kInvalid;
};

inline const MeasurementType kBit{"BIT"};
inline const MeasurementType kInt16{"INT16"};
inline const MeasurementType kUint16{"UINT16"};
inline const MeasurementType kUint32{"UINT32"};

struct DatasetItem {
  std::string name;           // name
  MeasurementType type;       // type
  long long byte_offset = 0;  // byte_offset: first byte in the block, from 0
  long long bit_offset = 0;   // bit_offset: for BIT, the bit within the byte, 0 = least significant
};

struct DatasetEntry {
  std::vector<DatasetItem> items;  // items, in file order
  long long size_in_bytes = 0;     // size_in_bytes: exact block length
};

// Dataset name -> entry.
using Datasets = std::map<std::string, DatasetEntry>;

struct DatasetFile {
  std::string enumeration_version;  // enumeration_version: read, not used
  Datasets datasets;                // datasets
};

// The end-of-input error of an empty datasets file (no YAML document).
inline const core::Error ErrEOF = core::Error::New("EOF");

// Item problems, each reported by Validate(const DatasetItem&).
inline const core::Error ErrDatasetNameRequired = core::Error::New("dataset name required");
inline const core::Error ErrDatasetTypeInvalid = core::Error::New("dataset type unsupported or invalid");
inline const core::Error ErrDatasetByteOffset =
    core::Error::New("dataset byte_offset must be greater than 0");
inline const core::Error ErrDatasetBitOffset =
    core::Error::New("dataset bit_offset must be a bit index between 0 and 7");

// Reads the file and decodes its first YAML document. Unknown keys are ignored; a key that occurs twice
// in one mapping and a value of the wrong kind are errors (all of them reported, joined). An empty file:
// ErrEOF. A missing or unreadable file: the operating system's error ("open <path>: <reason>").
core::Expected<DatasetFile> LoadDatasetsFile(const std::string& path);

// Decodes datasets-file text; LoadDatasetsFile without the file.
core::Expected<DatasetFile> ParseDatasetsFile(std::string_view text);

// Every problem of every dataset (in name order), joined one per line: for each dataset first its size
// ("dataset %s has incorrectly configured dataset size of %d"), then each failing item as
// "invalid dataset at %s[%d]: <item error>". No problem: the empty error.
core::Error Validate(const Datasets& datasets);

// Every problem of one item, in this order, joined one per line: ErrDatasetNameRequired,
// ErrDatasetTypeInvalid, ErrDatasetByteOffset (negative only), ErrDatasetBitOffset (outside 0..7, for
// every type).
core::Error Validate(const DatasetItem& item);

}  // namespace qlv::measurements
