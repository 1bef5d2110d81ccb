// The intake message: JSON decoding with the key rules of the source system's messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace qlv::intake {

struct requestDevice {
  std::string deviceName;
  std::string serialNumber;
  std::string softwareConfiguration;
};

struct requestMeasurement {
  requestDevice device;
  core::Time measurementDateTime;
  std::string data;
  std::string measurementSetType;
};

struct requestHeader {
  std::int64_t sequenceNumber = 0;
  std::string rollingStockNumber;
  core::Time messageCreation;
  std::string messageType;
};

struct measurementsRequest {
  requestHeader header;
  std::vector<requestMeasurement> trainSystemsMonitoringDataMeasurements;
};

// Decodes the first JSON value of body; anything after it is ignored. Keys match exactly or, failing
// that, case-insensitively; unknown keys are ignored; null and absent keys leave the zero value. Values
// of the wrong JSON kind, integers out of range and times that are not RFC 3339 are errors.
core::Expected<measurementsRequest> DecodeMeasurementsRequest(std::string_view body);

namespace detail {
// The same decoding through nlohmann's event parser alone, for every input. DecodeMeasurementsRequest
// takes a faster way for the usual bodies; both give the same result for every body.
core::Expected<measurementsRequest> DecodeWithEvents(std::string_view body);
}  // namespace detail

// The default textual form of a record: its fields in order inside braces.
std::string FormatMeasurement(const requestMeasurement& m);

}  // namespace qlv::intake
