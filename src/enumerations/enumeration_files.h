// Enumeration files: the YAML documents that declare the body of each enumeration message, their loader,
// and the conversion of looked-up values into the message's ordered value list.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/service_config.h"
#include "core/error.h"
#include "enumerations/value.h"

namespace qlv::enumerations {

using Enumerations = config::Enumerations;
using File = config::EnumerationFile;

inline const core::Error ErrEnumerationReadFailed = core::Error::New("failed to read enumeration files");
inline const core::Error ErrNoEnumerationFilesFound =
    core::Error::New("no valid enumeration files were found");

// Free-form metadata of a file or field: kept, never interpreted. YAML scalars are kept as their text,
// sequences as lists, mappings as maps, nulls as absent.
using Metadata = std::map<std::string, Value>;

// One named value of an enum field; documentation for the receiver only.
struct EnumValue {
  std::string Name{};
  std::int64_t Value = 0;
};

struct Field {
  std::string Name{};
  std::string Type{};
  std::string Description{};
  std::vector<Field> Fields{};  // members of a bitfield, most significant first
  std::vector<EnumValue> Enum{};
  enumerations::Metadata Metadata{};

  // True when Type is one of the 24 AMQP 1.0 primitive type names (compared byte for byte).
  bool HasPrimitiveType() const noexcept;
};

struct Header {
  std::string Identifier{};
  std::string RollingStock{};
  std::string Version{};
};

// One loaded enumeration file. Shared read-only after loading: any thread may read it without a lock.
struct EnumerationV1 {
  std::string Version{};
  enumerations::Header Header{};
  enumerations::Metadata Metadata{};
  std::vector<Field> Fields{};
};

using EnumerationList = std::vector<std::shared_ptr<const EnumerationV1>>;

// Opens a file for reading; the stream is read whole and then dropped.
using ReaderFunc = std::function<core::Expected<std::unique_ptr<std::istream>>(const std::string& path)>;

// Opens the named file read-only; the error text carries the path and the system's reason.
core::Expected<std::unique_ptr<std::istream>> defaultReader(const std::string& path);

// File access of the loader, replaceable in tests.
struct EnumerationFilesReader {
  ReaderFunc Reader = defaultReader;

  // Reads every file of `config` whose qlv_type is exactly `enumType`, in configuration order. All or
  // nothing: each failing file is logged and named in an error matching ErrEnumerationReadFailed; no
  // selected file gives an error matching ErrNoEnumerationFilesFound.
  core::Expected<EnumerationList> RetrieveByType(const Enumerations& config, std::string_view enumType) const;

  // Opens, parses and validates one file.
  core::Expected<std::shared_ptr<const EnumerationV1>> readFile(const std::string& filePath) const;
};

// Reads the stream whole and decodes it strictly: unknown keys (outside metadata), repeated keys and
// values of the wrong kind are errors ("unmarshalling error: ...").
core::Expected<EnumerationV1> Parse(std::istream& r);

// The first failed check of a decoded record, or no error.
core::Error Validate(const EnumerationV1& v1);

// Loads the enumerations of kind `enumType` with the default reader; start-up treats an error as fatal.
core::Expected<EnumerationList> LoadEnumerationTypeFiles(const Enumerations& enumerations,
                                                         std::string_view enumType);

// ---- Building the value list of one enumeration message ----

// A non-owning reference to the caller's lookup: name to value, absent when there is none, or an error.
// Pass a callable directly as the argument; do not keep a ValueLookup beyond the call it was made for.
class ValueLookup {
 public:
  template <typename F>
  requires(
      !std::is_same_v<std::remove_cvref_t<F>, ValueLookup> &&
      std::is_invocable_r_v<core::Expected<Value>, const std::remove_reference_t<F>&, const std::string&>)
      ValueLookup(F&& f)
  noexcept  // NOLINT(google-explicit-constructor)
      : object_(static_cast<const void*>(std::addressof(f))),
        call_([](const void* object, const std::string& name) -> core::Expected<Value> {
          return (*static_cast<const std::remove_reference_t<F>*>(object))(name);
        }) {}

  core::Expected<Value> operator()(const std::string& name) const { return call_(object_, name); }

 private:
  const void* object_;
  core::Expected<Value> (*call_)(const void*, const std::string&);
};

// The body list of one enumeration message and the join of all field errors (empty when none failed).
struct EnumerationListResult {
  List values;  // one element per top-level field, absent where the value was absent or the field failed
  core::Error err;
};

// Builds one element per top-level field of `definition`, in order. A failing field becomes absent and
// its error is recorded; it never stops the other fields.
EnumerationListResult MakeEnumerationList(const EnumerationV1& definition, ValueLookup retrieveValue);

// The number of elements that are not absent.
std::size_t CountEnumeratedValues(const List& values) noexcept;

// ---- Bitfields: up to eight booleans or four antivalents packed into one unsigned byte ----

// The byte of one "booleans" or "antivalents" field: uint8, or absent when a member's value is absent.
core::Expected<Value> CalculateBitfield(const Field& field, ValueLookup retrieveValue);

}  // namespace qlv::enumerations

// Go's %v of the records: "{name type description [members] [enum values] map[k:v]}".
template <>
struct fmt::formatter<qlv::enumerations::EnumValue> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qlv::enumerations::EnumValue& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {}}}", v.Name, v.Value);
  }
};

namespace qlv::enumerations {
void AppendField(std::string& out, const Field& field);
}  // namespace qlv::enumerations

template <>
struct fmt::formatter<qlv::enumerations::Field> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qlv::enumerations::Field& f, Ctx& ctx) const {
    std::string text;
    qlv::enumerations::AppendField(text, f);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
