// Typed values: what a decoded measurement holds and what an enumeration message body carries. A value is
// absent or one of sixteen kinds, and each kind travels as exactly one AMQP 1.0 type (see ToProton).
#pragma once

#include <fmt/format.h>
#include <proton/codec.h>

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace proton {
class value;
namespace codec {
class encoder;
}  // namespace codec
}  // namespace proton

namespace qlv::enumerations {

class Value;

// An AMQP binary: raw bytes, printed like a Go byte slice ("[1 2 3]").
struct Binary {
  std::vector<std::uint8_t> bytes;
  friend auto operator<=>(const Binary&, const Binary&) = default;
};

// A UUID held as its 16 bytes in network order, printed in the canonical 8-4-4-4-12 form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

using List = std::vector<Value>;
using Map = std::map<Value, Value>;

// Which alternative a Value holds; the order is the order of Value::Storage.
enum class Kind : std::uint8_t {
  kAbsent,
  kBool,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kFloat,
  kDouble,
  kString,
  kBinary,
  kUuid,
  kList,
  kMap,
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::uint8_t, std::uint16_t, std::uint32_t,
                               std::uint64_t, std::int8_t, std::int16_t, std::int32_t, std::int64_t, float,
                               double, std::string, Binary, Uuid, List, Map>;

  template <typename T>
  static constexpr bool kIsAlternative = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<T, std::variant_alternative_t<I, Storage>> || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Storage>>{});

  // The absent value.
  Value() = default;

  // Only the exact kinds convert, so Value(std::uint16_t{7}) is an unsigned 16-bit value and a literal 7
  // is a signed 32-bit one; nothing narrows or widens behind the caller's back.
  template <typename T>
  requires kIsAlternative<std::remove_cvref_t<T>> Value(T&& v)
      : storage_(std::forward<T>(v)) {}                          // NOLINT(google-explicit-constructor)
  Value(const char* text) : storage_(std::string(text)) {}       // NOLINT(google-explicit-constructor)
  Value(std::string_view text) : storage_(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool IsAbsent() const noexcept { return storage_.index() == 0; }

  template <typename T>
  bool Holds() const noexcept {
    return std::holds_alternative<T>(storage_);
  }
  // Pointer to the held T, or nullptr when the value holds another kind.
  template <typename T>
  const T* If() const noexcept {
    return std::get_if<T>(&storage_);
  }
  template <typename T>
  T* If() noexcept {
    return std::get_if<T>(&storage_);
  }

  const Storage& storage() const noexcept { return storage_; }

  friend bool operator==(const Value&, const Value&) = default;
  // Orders by kind first, then by the held value; gives Map its key order.
  friend bool operator<(const Value& a, const Value& b) { return a.storage_ < b.storage_; }

 private:
  Storage storage_;
};

// Name of the value's type as a Go program would print it with %T: "bool", "uint16", "int16", "string",
// "[]uint8", "[]interface {}", ...; "<nil>" for the absent value.
std::string_view TypeName(const Value& v) noexcept;

// The value's default textual form (Go's %v): true/false, decimal integers, shortest round-trip floats
// ("1e+06", "0.1", "+Inf", "NaN"), text as it is, lists "[a b]", maps "map[k:v ...]" in key order,
// "<nil>" for absent.
void AppendValue(std::string& out, const Value& v);
std::string ToString(const Value& v);

// The AMQP encoding of the value: absent as null, bool as boolean, uint8..uint64 as ubyte/ushort/uint/
// ulong, int8..int64 as byte/short/int/long, float/double, text as string, Binary as binary, Uuid as uuid,
// List as list and Map as map (keys and values encoded by the same rules).
proton::value ToProton(const Value& v);
// The same encoding written into an encoder already in use (inside a list or map being written); throws
// proton::error when Proton's codec refuses the value.
void EncodeValue(proton::codec::encoder& e, const Value& v);
// The same encoding put into Proton's data at its position; gives 0 or the codec's first error code.
int EncodeValue(pn_data_t* data, const Value& v);

// The Proton data an encoder writes into.
pn_data_t* ProtonData(const proton::codec::encoder& e);

// A decoded measurement set: value name to typed value, built afresh for every dispatch.
using ValueMapping = std::map<std::string, Value>;

// The mapping's %v: "map[name:value ...]" in name order.
std::string FormatValueMapping(const ValueMapping& mapping);

}  // namespace qlv::enumerations

template <>
struct fmt::formatter<qlv::enumerations::Value> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qlv::enumerations::Value& v, Ctx& ctx) const {
    std::string text;
    qlv::enumerations::AppendValue(text, v);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
