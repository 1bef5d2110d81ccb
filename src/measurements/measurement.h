// Stored raw measurements and the ComStatus unit records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace qlv::measurements {

inline const core::Error ErrInvalidMeasurementData = core::Error::New("invalid measurement data");
inline const core::Error ErrUnknownComStatus = core::Error::New("comstatus dataset value unknown");
inline const core::Error ErrItemIndexOutOfRange =
    core::Error::New("dataset item byte index was out of range of measurement data");

// One raw block as received, with the time it was measured.
struct Measurement {
  core::Time MeasuredAt;
  std::vector<std::uint8_t> Data;
};

// The default textual form: "{<time> [1 2 3]}".
std::string FormatMeasurement(const Measurement& m);
// Bytes as decimal numbers between brackets, separated by blanks: "[2 6 1]".
std::string FormatBytes(std::span<const std::uint8_t> bytes);

// The unit name of one 3-byte ComStatus record ("Comstatus_HVAC11", ...). A record of another length
// gives an error matching ErrInvalidMeasurementData; an unknown (kind, unit) pair one matching
// ErrUnknownComStatus.
core::Expected<std::string> parseComStatusName(std::span<const std::uint8_t> record);

// Decodes standard Base64 with padding (RFC 4648, standard alphabet). Line breaks are skipped; any other
// character outside the alphabet and a missing or misplaced padding are errors (the error names the
// offending input byte).
core::Expected<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace qlv::measurements
