#include "measurement.h"

#include <array>

#include "core/text.h"

namespace qlv::measurements {

std::string FormatBytes(std::span<const std::uint8_t> bytes) { return core::FormatList(bytes); }

std::string FormatMeasurement(const Measurement& m) {
  return "{" + core::FormatTime(m.MeasuredAt) + " " + FormatBytes(m.Data) + "}";
}

namespace {

struct ComStatusUnit {
  std::uint8_t kind;
  std::uint8_t unit;
  const char* name;
};

constexpr ComStatusUnit kComStatusUnits[] = {
    {1, 1, "Comstatus_Powerconverter"}, {2, 1, "Comstatus_HVAC12"},      {2, 2, "Comstatus_HVAC22"},
    {2, 3, "Comstatus_HVAC32"},         {2, 4, "Comstatus_HVAC42"},      {2, 5, "Comstatus_HVAC52"},
    {2, 7, "Comstatus_HVAC11"},         {2, 8, "Comstatus_HVAC21"},      {2, 9, "Comstatus_HVAC31"},
    {2, 10, "Comstatus_HVAC41"},        {2, 11, "Comstatus_HVAC51"},     {2, 12, "Comstatus_HVAC61"},
    {3, 2, "Comstatus_Toilet2"},        {3, 9, "Comstatus_Toilet3"},     {3, 11, "Comstatus_Toilet5"},
    {4, 2, "Comstatus_Bioreactor2"},    {4, 9, "Comstatus_Bioreactor3"}, {4, 11, "Comstatus_Bioreactor5"},
};

}  // namespace

core::Expected<std::string> parseComStatusName(std::span<const std::uint8_t> record) {
  if (record.size() != 3) {
    return core::Unexpected(
        core::Join({ErrInvalidMeasurementData,
                    core::Errorf("comstatus data byte string unexpected length {} != 3 bytes, cannot process",
                                 record.size())}));
  }
  for (const auto& u : kComStatusUnits) {
    if (u.kind == record[0] && u.unit == record[1]) return std::string(u.name);
  }
  return core::Unexpected(core::Errorf("{}: data={}", ErrUnknownComStatus, FormatBytes(record)));
}

core::Expected<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  auto illegal = [](size_t pos) {
    return core::Unexpected(core::Errorf("illegal base64 data at input byte {}", pos));
  };

  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::uint8_t* o = out.data();
  size_t i = 0;
  // The usual block: whole quanta of alphabet symbols, four at a time, up to the last quantum (which may
  // hold padding). The first quantum that is not plain (a line break, padding, a foreign byte) and
  // everything after it go through the general loop below, which also names the offending byte.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (; i + 4 < text.size(); i += 4) {
    const std::int32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    if ((a | b | c | d) < 0) break;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }

  std::uint32_t quantum[4];
  size_t filled = 0;
  size_t padding = 0;
  size_t firstPad = 0;
  const auto finish = [&] {
    out.resize(static_cast<size_t>(o - out.data()));
    return std::move(out);
  };
  for (; i < text.size(); ++i) {
    const unsigned char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete the last quantum, after at least two symbols.
      if (filled < 2) return illegal(i);
      if (padding == 0) firstPad = i;
      ++padding;
      ++filled;
    } else {
      if (padding > 0 || kTable[c] < 0) return illegal(i);
      quantum[filled++] = static_cast<std::uint32_t>(kTable[c]);
    }
    if (filled == 4) {
      const size_t symbols = 4 - padding;
      for (size_t k = symbols; k < 4; ++k) quantum[k] = 0;
      const std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      // At most three bytes per four symbols read: out has room, line breaks only leave more.
      *o++ = static_cast<std::uint8_t>(v >> 16);
      if (symbols >= 3) *o++ = static_cast<std::uint8_t>(v >> 8);
      if (symbols == 4) *o++ = static_cast<std::uint8_t>(v);
      filled = 0;
      if (padding > 0) {
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return illegal(j);
        }
        return finish();
      }
    }
  }
  if (filled != 0) return illegal(padding > 0 ? firstPad : text.size());
  return finish();
}

}  // namespace qlv::measurements
