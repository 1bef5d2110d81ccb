#include "request.h"

#include <nlohmann/json.hpp>

#include "core/excerpt.h"

#include <strings.h>
#include <limits>

namespace qlv::intake {

namespace {

using Json = nlohmann::json;

// What the next JSON value is decoded into.
enum class Target : std::uint8_t {
  kSkip,  // an unknown key, or the inside of a value already refused: read and dropped
  kRoot,
  kHeader,
  kList,
  kMeasurement,
  kDevice,
  kSequenceNumber,
  kRollingStockNumber,
  kMessageCreation,
  kMessageType,
  kMeasurementDateTime,
  kData,
  kMeasurementSetType,
  kDeviceName,
  kSerialNumber,
  kSoftwareConfiguration,
};

struct Key {
  std::string_view name;
  Target target;
};

constexpr Key kRootKeys[] = {{"header", Target::kHeader},
                             {"trainSystemsMonitoringDataMeasurements", Target::kList}};
constexpr Key kHeaderKeys[] = {{"sequenceNumber", Target::kSequenceNumber},
                               {"rollingStockNumber", Target::kRollingStockNumber},
                               {"messageCreation", Target::kMessageCreation},
                               {"messageType", Target::kMessageType}};
constexpr Key kMeasurementKeys[] = {{"device", Target::kDevice},
                                    {"measurementDateTime", Target::kMeasurementDateTime},
                                    {"data", Target::kData},
                                    {"measurementSetType", Target::kMeasurementSetType}};
constexpr Key kDeviceKeys[] = {{"deviceName", Target::kDeviceName},
                               {"serialNumber", Target::kSerialNumber},
                               {"softwareConfiguration", Target::kSoftwareConfiguration}};

// The field a key names: an exact match first, else a case-insensitive one; kSkip for unknown keys.
template <size_t N>
Target match(std::string_view key, const Key (&keys)[N]) {
  for (const Key& k : keys) {
    if (key == k.name) return k.target;
  }
  for (const Key& k : keys) {
    if (key.size() == k.name.size() && strncasecmp(key.data(), k.name.data(), key.size()) == 0)
      return k.target;
  }
  return Target::kSkip;
}

// Decodes the events of one JSON value straight into the request record, without a tree. The reader
// checks the syntax of the whole first value; the first decoding error is kept and reported only when the
// value was well-formed, as a decoder that reads the value before it decodes it would.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(measurementsRequest& out) : req_(out) {}

  core::Error syntaxErr;
  core::Error decodeErr;

  bool null() override {
    switch (next()) {
      case Target::kList:
        req_.trainSystemsMonitoringDataMeasurements.clear();
        break;
      case Target::kMeasurement:
        req_.trainSystemsMonitoringDataMeasurements.emplace_back();
        break;
      default:  // null leaves a field as it is
        break;
    }
    return true;
  }

  bool boolean(bool) override { return scalarKind("boolean"); }

  bool number_integer(number_integer_t v) override {
    if (pending_ == Target::kSequenceNumber && inObject()) {
      req_.header.sequenceNumber = v;
      pending_ = Target::kSkip;
      return true;
    }
    return scalarKind("number");
  }

  bool number_unsigned(number_unsigned_t v) override {
    if (pending_ == Target::kSequenceNumber && inObject()) {
      pending_ = Target::kSkip;
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail("json: cannot unmarshal number {} into field sequenceNumber of type int", Json(v).dump());
      } else {
        req_.header.sequenceNumber = static_cast<std::int64_t>(v);
      }
      return true;
    }
    return scalarKind("number");
  }

  bool number_float(number_float_t v, const string_t&) override {
    if (pending_ == Target::kSequenceNumber && inObject()) {
      pending_ = Target::kSkip;
      fail("json: cannot unmarshal {} into field sequenceNumber of type int", "number " + Json(v).dump());
      return true;
    }
    return scalarKind("number");
  }

  bool string(string_t& v) override {
    const Target t = next();
    switch (t) {
      case Target::kRollingStockNumber:
        req_.header.rollingStockNumber = std::move(v);
        break;
      case Target::kMessageType:
        req_.header.messageType = std::move(v);
        break;
      case Target::kData:
        current().data = std::move(v);
        break;
      case Target::kMeasurementSetType:
        current().measurementSetType = std::move(v);
        break;
      case Target::kDeviceName:
        current().device.deviceName = std::move(v);
        break;
      case Target::kSerialNumber:
        current().device.serialNumber = std::move(v);
        break;
      case Target::kSoftwareConfiguration:
        current().device.softwareConfiguration = std::move(v);
        break;
      case Target::kMessageCreation:
        time(v, req_.header.messageCreation);
        break;
      case Target::kMeasurementDateTime:
        time(v, current().measurementDateTime);
        break;
      default:
        wrongKind(t, "string");
        break;
    }
    return true;
  }

  bool binary(binary_t&) override { return scalarKind("binary"); }

  bool start_object(std::size_t) override {
    const Target t = next();
    switch (t) {
      case Target::kRoot:
      case Target::kHeader:
      case Target::kDevice:
        frames_.push_back({t, false});
        break;
      case Target::kMeasurement:
        req_.trainSystemsMonitoringDataMeasurements.emplace_back();
        frames_.push_back({t, false});
        break;
      default:
        wrongKind(t, "object");
        frames_.push_back({Target::kSkip, false});
        break;
    }
    return true;
  }

  bool key(string_t& k) override {
    switch (frames_.back().target) {
      case Target::kRoot:
        pending_ = match(k, kRootKeys);
        break;
      case Target::kHeader:
        pending_ = match(k, kHeaderKeys);
        break;
      case Target::kMeasurement:
        pending_ = match(k, kMeasurementKeys);
        break;
      case Target::kDevice:
        pending_ = match(k, kDeviceKeys);
        break;
      default:
        pending_ = Target::kSkip;
        break;
    }
    return true;
  }

  bool end_object() override {
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    const Target t = next();
    if (t == Target::kList) {
      req_.trainSystemsMonitoringDataMeasurements.clear();
      frames_.push_back({Target::kList, true});
    } else {
      wrongKind(t, "array");
      frames_.push_back({Target::kSkip, true});
    }
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxErr = core::Error::New(ex.what());
    return false;
  }

 private:
  struct Frame {
    Target target;  // what the container decodes into (kSkip: nothing)
    bool array;
  };

  bool inObject() const { return !frames_.empty() && !frames_.back().array; }

  // The target of the value that starts now; consumes the pending key.
  Target next() {
    if (frames_.empty()) return Target::kRoot;
    const Frame& f = frames_.back();
    if (f.array) return f.target == Target::kList ? Target::kMeasurement : Target::kSkip;
    const Target t = pending_;
    pending_ = Target::kSkip;
    return t;
  }

  requestMeasurement& current() { return req_.trainSystemsMonitoringDataMeasurements.back(); }

  bool scalarKind(std::string_view kind) {
    wrongKind(next(), kind);
    return true;
  }

  void time(const std::string& text, core::Time& out) {
    if (decodeErr) return;
    auto t = core::ParseRFC3339(text);
    if (!t) {
      decodeErr = t.error();
      return;
    }
    out = *t;
  }

  // A value of the wrong JSON kind for its target.
  void wrongKind(Target t, std::string_view kind) {
    switch (t) {
      case Target::kSkip:
        return;
      case Target::kRoot:
        return fail("json: cannot unmarshal {} into Go value of type api.measurementsRequest", kind);
      case Target::kHeader:
        return fail("json: cannot unmarshal {} into Go value of type api.requestHeader", kind);
      case Target::kMeasurement:
        return fail("json: cannot unmarshal {} into Go value of type api.requestMeasurement", kind);
      case Target::kDevice:
        return fail("json: cannot unmarshal {} into Go value of type api.requestDevice", kind);
      case Target::kList:
        return fail(
            "json: cannot unmarshal {} into field trainSystemsMonitoringDataMeasurements of type "
            "[]api.requestMeasurement",
            kind);
      case Target::kSequenceNumber:
        return fail("json: cannot unmarshal {} into field sequenceNumber of type int", kind);
      case Target::kMessageCreation:
        return fail("json: cannot unmarshal {} into field messageCreation of type time.Time", kind);
      case Target::kMeasurementDateTime:
        return fail("json: cannot unmarshal {} into field measurementDateTime of type time.Time", kind);
      case Target::kRollingStockNumber:
        return fail("json: cannot unmarshal {} into field rollingStockNumber of type string", kind);
      case Target::kMessageType:
        return fail("json: cannot unmarshal {} into field messageType of type string", kind);
      case Target::kData:
        return fail("json: cannot unmarshal {} into field data of type string", kind);
      case Target::kMeasurementSetType:
        return fail("json: cannot unmarshal {} into field measurementSetType of type string", kind);
      case Target::kDeviceName:
        return fail("json: cannot unmarshal {} into field deviceName of type string", kind);
      case Target::kSerialNumber:
        return fail("json: cannot unmarshal {} into field serialNumber of type string", kind);
      case Target::kSoftwareConfiguration:
        return fail("json: cannot unmarshal {} into field softwareConfiguration of type string", kind);
    }
  }

  template <typename... Args>
  void fail(fmt::format_string<Args...> f, Args&&... args) {
    if (!decodeErr) decodeErr = core::Errorf(f, std::forward<Args>(args)...);
  }

  measurementsRequest& req_;
  std::vector<Frame> frames_;
  Target pending_ = Target::kSkip;
};

}  // namespace

core::Expected<measurementsRequest> DecodeMeasurementsRequest(std::string_view body) {
  measurementsRequest req;
  Reader reader(req);
  bool ok = false;
  try {
    // Reads the first JSON value only (not strict: whatever follows it is not looked at).
    ok = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, false);
  } catch (const Json::exception& e) {
    reader.syntaxErr = core::Error::New(e.what());
  }
  if (!ok || reader.syntaxErr) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return core::Unexpected(core::Error::New("EOF"));
    return core::Unexpected(reader.syntaxErr ? reader.syntaxErr : core::Error::New("invalid JSON"));
  }
  if (reader.decodeErr) return core::Unexpected(reader.decodeErr);
  return req;
}

std::string FormatMeasurement(const requestMeasurement& m) {
  // Every text from the request is cut (core::Excerpt): a 16 MiB block must not make a 16 MiB line.
  return fmt::format("{{{{{} {} {}}} {} {} {}}}", core::Excerpt(m.device.deviceName),
                     core::Excerpt(m.device.serialNumber), core::Excerpt(m.device.softwareConfiguration),
                     core::FormatTime(m.measurementDateTime), core::Excerpt(m.data),
                     core::Excerpt(m.measurementSetType));
}

}  // namespace qlv::intake
