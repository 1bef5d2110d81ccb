#include "enumerations/value.h"

#include <proton/binary.hpp>
#include <proton/codec/encoder.hpp>
#include <proton/null.hpp>
#include <proton/uuid.hpp>
#include <proton/value.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace qlv::enumerations {

namespace {

template <typename>
inline constexpr bool kAlwaysFalse = false;

// Go's %v for floating point: the shortest text that reads back as the same value, in %e form when the
// decimal exponent is below -4 or at least 6 (strconv's 'g' with the shortest precision).
template <typename F>
void appendFloat(std::string& out, F f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

void appendUuid(std::string& out, const Uuid& u) {
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u.bytes[i] >> 4];
    out += kHex[u.bytes[i] & 0xf];
  }
}

template <typename I>
void appendInt(std::string& out, I i) {
  char buf[24];
  auto r =
      std::to_chars(buf, buf + sizeof buf,
                    static_cast<std::conditional_t<std::is_signed_v<I>, long long, unsigned long long>>(i));
  out.append(buf, r.ptr);
}

void encode(proton::codec::encoder& e, const Value& v) {
  std::visit(
      [&e](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          e << proton::null();
        } else if constexpr (std::is_same_v<T, Binary>) {
          e << proton::binary(x.bytes.begin(), x.bytes.end());
        } else if constexpr (std::is_same_v<T, Uuid>) {
          proton::uuid u;
          std::memcpy(u.begin(), x.bytes.data(), x.bytes.size());
          e << u;
        } else if constexpr (std::is_same_v<T, List>) {
          e << proton::codec::start::list();
          for (const Value& item : x) encode(e, item);
          e << proton::codec::finish();
        } else if constexpr (std::is_same_v<T, Map>) {
          e << proton::codec::start::map();
          for (const auto& [key, item] : x) {
            encode(e, key);
            encode(e, item);
          }
          e << proton::codec::finish();
        } else {
          // bool, the eight integer widths, float, double and std::string have exact encoder overloads.
          e << x;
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
          out += x;
        } else if constexpr (std::is_same_v<T, Binary>) {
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

void EncodeValue(proton::codec::encoder& e, const Value& v) { encode(e, v); }

proton::value ToProton(const Value& v) {
  proton::value result;
  proton::codec::encoder e(result);
  encode(e, v);
  return result;
}

}  // namespace qlv::enumerations
