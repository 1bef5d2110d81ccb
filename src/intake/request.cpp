#include "request.h"

#include <nlohmann/json.hpp>

#include <strings.h>
#include <limits>
#include <span>
#include <spanstream>

namespace qlv::intake {

namespace {

using Json = nlohmann::ordered_json;

// One decoding step; the first error stops the decoding.
class Decoder {
 public:
  core::Error err;

  // Calls fn(fieldIndex, value) for every member of obj whose key names one of `names` (exact match
  // preferred, else case-insensitive), in document order, so a later duplicate wins.
  template <size_t N, typename Fn>
  void members(const Json& obj, const std::string_view (&names)[N], std::string_view where, Fn&& fn) {
    if (err || obj.is_null()) return;
    if (!obj.is_object()) {
      fail("json: cannot unmarshal {} into Go value of type {}", obj.type_name(), where);
      return;
    }
    for (const auto& [key, value] : obj.items()) {
      int index = -1;
      for (size_t i = 0; i < N && index < 0; ++i) {
        if (key == names[i]) index = static_cast<int>(i);
      }
      for (size_t i = 0; i < N && index < 0; ++i) {
        if (key.size() == names[i].size() && strncasecmp(key.data(), names[i].data(), key.size()) == 0) {
          index = static_cast<int>(i);
        }
      }
      if (index >= 0) fn(index, value);
      if (err) return;
    }
  }

  void text(const Json& v, std::string& out, std::string_view field) {
    if (v.is_null()) return;
    if (!v.is_string())
      return fail("json: cannot unmarshal {} into field {} of type string", v.type_name(), field);
    out = v.get<std::string>();
  }

  void integer(const Json& v, std::int64_t& out, std::string_view field) {
    if (v.is_null()) return;
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("json: cannot unmarshal number {} into field {} of type int", v.dump(), field);
      }
      out = v.get<std::int64_t>();
      return;
    }
    fail("json: cannot unmarshal {} into field {} of type int",
         v.is_number() ? "number " + v.dump() : v.type_name(), field);
  }

  void time(const Json& v, core::Time& out, std::string_view field) {
    if (v.is_null()) return;
    if (!v.is_string())
      return fail("json: cannot unmarshal {} into field {} of type time.Time", v.type_name(), field);
    auto t = core::ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) {
      err = t.error();
      return;
    }
    out = *t;
  }

 private:
  template <typename... Args>
  void fail(fmt::format_string<Args...> f, Args&&... args) {
    err = core::Errorf(f, std::forward<Args>(args)...);
  }
};

constexpr std::string_view kRootKeys[] = {"header", "trainSystemsMonitoringDataMeasurements"};
constexpr std::string_view kHeaderKeys[] = {"sequenceNumber", "rollingStockNumber", "messageCreation",
                                            "messageType"};
constexpr std::string_view kMeasurementKeys[] = {"device", "measurementDateTime", "data",
                                                 "measurementSetType"};
constexpr std::string_view kDeviceKeys[] = {"deviceName", "serialNumber", "softwareConfiguration"};

void decodeDevice(Decoder& d, const Json& j, requestDevice& out) {
  d.members(j, kDeviceKeys, "api.requestDevice", [&](int i, const Json& v) {
    switch (i) {
      case 0:
        return d.text(v, out.deviceName, "deviceName");
      case 1:
        return d.text(v, out.serialNumber, "serialNumber");
      default:
        return d.text(v, out.softwareConfiguration, "softwareConfiguration");
    }
  });
}

void decodeMeasurement(Decoder& d, const Json& j, requestMeasurement& out) {
  d.members(j, kMeasurementKeys, "api.requestMeasurement", [&](int i, const Json& v) {
    switch (i) {
      case 0:
        return decodeDevice(d, v, out.device);
      case 1:
        return d.time(v, out.measurementDateTime, "measurementDateTime");
      case 2:
        return d.text(v, out.data, "data");
      default:
        return d.text(v, out.measurementSetType, "measurementSetType");
    }
  });
}

}  // namespace

core::Expected<measurementsRequest> DecodeMeasurementsRequest(std::string_view body) {
  Json root;
  try {
    std::ispanstream in{std::span<const char>(body.data(), body.size())};  // no copy of the body
    in >> root;                                                            // reads the first JSON value only
  } catch (const Json::exception& e) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return core::Unexpected(core::Error::New("EOF"));
    return core::Unexpected(core::Errorf("{}", e.what()));
  }
  measurementsRequest req;
  Decoder d;
  d.members(root, kRootKeys, "api.measurementsRequest", [&](int i, const Json& v) {
    if (i == 0) {
      d.members(v, kHeaderKeys, "api.requestHeader", [&](int h, const Json& hv) {
        switch (h) {
          case 0:
            return d.integer(hv, req.header.sequenceNumber, "sequenceNumber");
          case 1:
            return d.text(hv, req.header.rollingStockNumber, "rollingStockNumber");
          case 2:
            return d.time(hv, req.header.messageCreation, "messageCreation");
          default:
            return d.text(hv, req.header.messageType, "messageType");
        }
      });
      return;
    }
    if (v.is_null()) {
      req.trainSystemsMonitoringDataMeasurements.clear();
      return;
    }
    if (!v.is_array()) {
      d.err = core::Errorf(
          "json: cannot unmarshal {} into field trainSystemsMonitoringDataMeasurements of type "
          "[]api.requestMeasurement",
          v.type_name());
      return;
    }
    req.trainSystemsMonitoringDataMeasurements.clear();
    req.trainSystemsMonitoringDataMeasurements.reserve(v.size());
    for (const auto& item : v) {
      requestMeasurement m;
      decodeMeasurement(d, item, m);
      if (d.err) return;
      req.trainSystemsMonitoringDataMeasurements.push_back(std::move(m));
    }
  });
  if (d.err) return core::Unexpected(d.err);
  return req;
}

std::string FormatMeasurement(const requestMeasurement& m) {
  return fmt::format("{{{{{} {} {}}} {} {} {}}}", m.device.deviceName, m.device.serialNumber,
                     m.device.softwareConfiguration, core::FormatTime(m.measurementDateTime), m.data,
                     m.measurementSetType);
}

}  // namespace qlv::intake
