/*
 * Prints and encodes Value: TypeName and AppendValue give Go-style %T and %v text, and encode
 * walks the variant into Proton's pn_data, recursing into lists and maps. AppendValue and encode
 * each dispatch on the held alternative with if constexpr, and a static_assert stops compilation
 * when an alternative has no branch. The proton::encoder overload of EncodeValue and ToProton
 * reach the same pn_data through ProtonData and turn a nonzero codec code into a proton::error.
 */
#include "enumerations/value.h"

#include <fmt/format.h>
#include <proton/error.h>
#include <proton/codec/encoder.hpp>
#include <proton/error.hpp>
#include <proton/value.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace qlv::enumerations {

namespace {

// Depends on its type parameter, so the static_asserts in the final else branches fire only when a
// variant alternative is instantiated without a branch of its own, not on every instantiation.
template <typename>
inline constexpr bool kAlwaysFalse = false;

// Go's %v for floating point: the shortest text that reads back as the same value, in %e form when the
// decimal exponent is below -4 or at least 6 (strconv's 'g' with the shortest precision).
template <typename F>
void appendFloat(std::string& out, F f) {
  // NaN and infinities are handled first because to_chars would spell them "nan" and "inf", not
  // "NaN", "+Inf" and "-Inf".
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  // 64 bytes is ample: the scientific text is about two dozen characters at most, and fixed form
  // is used only for exponents -4 to 5.
  char buf[64];
  // With no precision, to_chars gives the shortest digits that read back exactly; this pass serves
  // to find the decimal exponent, e.g. 1234567.0 gives "1.234567e+06".
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = s.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped while '-' is kept: "e+06" parses as 6 and
  // "e-05" as -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // 1e-05 (exponent -5) and 1e+06 (exponent 6) stay scientific, while 0.0001 (exponent -4) and
  // 123456 (exponent 5) are reprinted in fixed form below.
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  // Fixed form also keeps the shortest round-trip digits, so 0.0001 prints as "0.0001" and
  // 123456.0 as "123456", with no trailing zeros.
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

// Each byte gives two hex digits, high nibble first; dashes before bytes 4, 6, 8 and 10 give
// groups of 8-4-4-4-12 digits, e.g. bytes 0x00, 0x11, ... give "00112233-4455-...".
void appendUuid(std::string& out, const Uuid& u) {
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u.bytes[i] >> 4];
    out += kHex[u.bytes[i] & 0xf];
  }
}

template <typename I>
void appendInt(std::string& out, I i) {
  // 24 bytes fit the longest 64-bit text, 20 characters as in "-9223372036854775808" or
  // "18446744073709551615".
  char buf[24];
  // Widening to long long or unsigned long long keeps the sign and prints int8 and uint8 values as
  // decimal numbers.
  auto r =
      std::to_chars(buf, buf + sizeof buf,
                    static_cast<std::conditional_t<std::is_signed_v<I>, long long, unsigned long long>>(i));
  out.append(buf, r.ptr);
}

// Proton's codec writes every kind of value through pn_data_put_*; each returns 0 or an error code, and
// the first error is given.
int encode(pn_data_t* d, const Value& v) {
  return std::visit(
      [d](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return pn_data_put_null(d);
        } else if constexpr (std::is_same_v<T, bool>) {
          return pn_data_put_bool(d, x);
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          return pn_data_put_ubyte(d, x);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          return pn_data_put_ushort(d, x);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          return pn_data_put_uint(d, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return pn_data_put_ulong(d, x);
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          return pn_data_put_byte(d, x);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          return pn_data_put_short(d, x);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return pn_data_put_int(d, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return pn_data_put_long(d, x);
        } else if constexpr (std::is_same_v<T, float>) {
          return pn_data_put_float(d, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return pn_data_put_double(d, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return pn_data_put_string(d, pn_bytes(x.size(), x.data()));
        } else if constexpr (std::is_same_v<T, Binary>) {
          return pn_data_put_binary(d,
                                    pn_bytes(x.bytes.size(), reinterpret_cast<const char*>(x.bytes.data())));
        } else if constexpr (std::is_same_v<T, Uuid>) {
          // The 16 bytes are copied byte for byte, in the order Uuid holds them.
          pn_uuid_t u;
          std::memcpy(u.bytes, x.bytes.data(), sizeof u.bytes);
          return pn_data_put_uuid(d, u);
        } else if constexpr (std::is_same_v<T, List>) {
          // Entering the list makes the items put next its children; exiting moves back to the
          // list so that later values become its siblings.
          if (int err = pn_data_put_list(d)) return err;
          pn_data_enter(d);
          for (const Value& item : x) {
            if (int err = encode(d, item)) return err;
          }
          pn_data_exit(d);
          return 0;
        } else if constexpr (std::is_same_v<T, Map>) {
          if (int err = pn_data_put_map(d)) return err;
          pn_data_enter(d);
          // Keys and values alternate as the map's children, in the std::map order that Value's
          // operator< sets, kind first.
          for (const auto& [key, item] : x) {
            if (int err = encode(d, key)) return err;
            if (int err = encode(d, item)) return err;
          }
          pn_data_exit(d);
          return 0;
        } else {
          static_assert(kAlwaysFalse<T>);
        }
      },
      v.storage());
}

}  // namespace

std::string_view TypeName(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::kAbsent:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kFloat:
      return "float32";
    case Kind::kDouble:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBinary:
      return "[]uint8";
    case Kind::kUuid:
      return "amqp.UUID";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[interface {}]interface {}";
  }
  // Reached only for a Kind outside the listed enumerators; with no default case, compilers can
  // warn when a new Kind lacks a case.
  return "<nil>";
}

void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          appendInt(out, x);
        } else if constexpr (std::is_floating_point_v<T>) {
          appendFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text is appended as it is, without quotes or escaping.
          out += x;
        } else if constexpr (std::is_same_v<T, Binary>) {
          // Bytes print as decimal numbers separated by spaces: {1, 2, 255} gives "[1 2 255]".
          out += '[';
          for (std::size_t i = 0; i < x.bytes.size(); ++i) {
            if (i) out += ' ';
            appendInt(out, x.bytes[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Uuid>) {
          appendUuid(out, x);
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            AppendValue(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out += "map[";
          bool first = true;
          // std::map iterates in key order, so entries appear in Value's ordering, not in
          // insertion order.
          for (const auto& [key, item] : x) {
            if (!first) out += ' ';
            first = false;
            AppendValue(out, key);
            out += ':';
            AppendValue(out, item);
          }
          out += ']';
        } else {
          static_assert(kAlwaysFalse<T>);
        }
      },
      v.storage());
}

std::string ToString(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

// Same shape as a Map's text, but keys are plain names, in the std::map's name order: {b:-1,
// a:true} gives "map[a:true b:-1]".
std::string FormatValueMapping(const ValueMapping& mapping) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : mapping) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    AppendValue(out, value);
  }
  out += ']';
  return out;
}

pn_data_t* ProtonData(const proton::codec::encoder& e) {
  // Deriving from encoder gives access to its pn_object() accessor; the temporary is built from e
  // only to read the data pointer.
  struct Access : proton::codec::encoder {
    explicit Access(const proton::codec::encoder& e) : proton::codec::encoder(e) {}
    pn_data_t* get() const { return pn_object(); }
  };
  return Access(e).get();
}

int EncodeValue(pn_data_t* data, const Value& v) { return encode(data, v); }

void EncodeValue(proton::codec::encoder& e, const Value& v) {
  // pn_code turns the codec's error number into its name for the message.
  if (int err = encode(ProtonData(e), v))
    throw proton::error(fmt::format("encoding a value: {}", pn_code(err)));
}

// The encoder writes into result, so once EncodeValue returns the value holds the encoding; a
// codec failure propagates as proton::error.
proton::value ToProton(const Value& v) {
  proton::value result;
  proton::codec::encoder e(result);
  EncodeValue(e, v);
  return result;
}

}  // namespace qlv::enumerations
