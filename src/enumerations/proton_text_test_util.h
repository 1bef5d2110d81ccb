// Test helper: the AMQP types of an encoded value as text, read back with Proton's decoder, so tests check
// what goes on the wire rather than the mapping that produced it.
#pragma once

#include <proton/codec/decoder.hpp>
#include <proton/value.hpp>

#include <sstream>
#include <string>

namespace qlv::enumerations::testing {

inline void describeNext(proton::codec::decoder& d, std::ostringstream& out) {
  const proton::type_id t = d.next_type();
  if (t == proton::LIST || t == proton::MAP) {
    proton::codec::start s;
    d >> s;
    out << (t == proton::LIST ? "list[" : "map[");
    for (std::size_t i = 0; d.more(); ++i) {
      if (i) out << (t == proton::MAP && i % 2 ? ":" : " ");
      describeNext(d, out);
    }
    d >> proton::codec::finish();
    out << "]";
    return;
  }
  proton::value x;
  d >> x;
  out << proton::type_name(t) << "(" << x << ")";
}

// "list[ubyte(3) null(null) string(abc)]", "map[string(k):ushort(7)]".
inline std::string Describe(const proton::value& v) {
  proton::codec::decoder d(v);
  std::ostringstream out;
  out << std::boolalpha;
  describeNext(d, out);
  return out.str();
}

}  // namespace qlv::enumerations::testing
