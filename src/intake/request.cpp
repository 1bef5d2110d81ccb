#include "request.h"

#include <simdjson.h>
#include <strings.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/excerpt.h"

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
    Key(k);
    return true;
  }

  void Key(std::string_view k) {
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
  }

  bool end_object() override {
    frames_.pop_back();
    return true;
  }

  // elements: the array's length when known beforehand, else -1.
  bool start_array(std::size_t elements) override {
    const Target t = next();
    if (t == Target::kList) {
      auto& list = req_.trainSystemsMonitoringDataMeasurements;
      list.clear();
      // Room for the measurements at once, within what a body on this path can hold.
      constexpr std::size_t kMostReserved = 4096;
      if (elements != static_cast<std::size_t>(-1)) list.reserve(std::min(elements, kMostReserved));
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

// The fast way for the usual body: one JSON value and nothing after it, no escapes, at most
// kFastPathMaxBytes. simdjson parses it into a document (validating all of it), and the document is
// replayed to the same reader as the events nlohmann's parser would give, in document order. Whatever
// simdjson refuses (also a body with more after the first value, or an integer beyond 64 bits), and
// texts with escapes (nlohmann refuses lone surrogates), are left to the event parser, which decides as
// before. Memory: one parser and one padded copy per decoding thread (the HTTP I/O thread and the
// workers), bounded by kFastPathMaxBytes.
constexpr std::size_t kFastPathMaxBytes = 64 * 1024;

// The value of an element whose type the caller has checked.
template <typename T>
T valueOf(simdjson::dom::element el) {
  T v{};
  [[maybe_unused]] const simdjson::error_code err = el.get(v);
  return v;
}

class Replay {
 public:
  explicit Replay(Reader& r) : r_(r) {}

  void Run(simdjson::dom::element root) { emit(root); }

 private:
  using Type = simdjson::dom::element_type;

  void emit(simdjson::dom::element el) {
    switch (el.type()) {
      case Type::ARRAY: {
        const auto array = valueOf<simdjson::dom::array>(el);
        r_.start_array(array.size());
        for (simdjson::dom::element v : array) emit(v);
        r_.end_array();
        return;
      }
      case Type::OBJECT: {
        const auto object = valueOf<simdjson::dom::object>(el);
        r_.start_object(static_cast<std::size_t>(-1));
        for (simdjson::dom::key_value_pair kv : object) {
          r_.Key(kv.key);
          emit(kv.value);
        }
        r_.end_object();
        return;
      }
      case Type::STRING: {
        const auto view = valueOf<std::string_view>(el);
        std::string text(view);
        r_.string(text);
        return;
      }
      case Type::INT64: {
        const auto v = valueOf<std::int64_t>(el);
        // nlohmann gives a number without a minus sign as unsigned.
        if (v >= 0) {
          r_.number_unsigned(static_cast<std::uint64_t>(v));
        } else {
          r_.number_integer(v);
        }
        return;
      }
      case Type::UINT64: {
        const auto v = valueOf<std::uint64_t>(el);
        r_.number_unsigned(v);
        return;
      }
      case Type::DOUBLE: {
        const auto v = valueOf<double>(el);
        std::string raw;
        r_.number_float(v, raw);
        return;
      }
      case Type::BOOL: {
        const auto v = valueOf<bool>(el);
        r_.boolean(v);
        return;
      }
      case Type::NULL_VALUE:
        r_.null();
        return;
    }
  }

  Reader& r_;
};

// Decodes body the fast way into req, or returns false when the event parser has to decide.
bool decodeFast(std::string_view body, measurementsRequest& req, core::Error& decodeErr) {
  if (body.empty() || body.size() > kFastPathMaxBytes ||
      std::memchr(body.data(), '\\', body.size()) != nullptr)
    return false;
  thread_local simdjson::dom::parser parser(kFastPathMaxBytes);
  thread_local std::vector<char> padded;
  padded.resize(body.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(padded.data(), body.data(), body.size());
  simdjson::dom::element root;
  if (parser.parse(padded.data(), body.size(), false).get(root) != simdjson::SUCCESS) return false;
  measurementsRequest out;
  Reader reader(out);
  Replay(reader).Run(root);
  decodeErr = reader.decodeErr;
  if (!decodeErr) req = std::move(out);
  return true;
}

}  // namespace

core::Expected<measurementsRequest> DecodeMeasurementsRequest(std::string_view body) {
  measurementsRequest req;
  core::Error decodeErr;
  if (decodeFast(body, req, decodeErr)) {
    if (decodeErr) return core::Unexpected(decodeErr);
    return req;
  }
  return detail::DecodeWithEvents(body);
}

namespace detail {

core::Expected<measurementsRequest> DecodeWithEvents(std::string_view body) {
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

}  // namespace detail

std::string FormatMeasurement(const requestMeasurement& m) {
  // Every text from the request is cut (core::Excerpt): a 16 MiB block must not make a 16 MiB line.
  return fmt::format("{{{{{} {} {}}} {} {} {}}}", core::Excerpt(m.device.deviceName),
                     core::Excerpt(m.device.serialNumber), core::Excerpt(m.device.softwareConfiguration),
                     core::FormatTime(m.measurementDateTime), core::Excerpt(m.data),
                     core::Excerpt(m.measurementSetType));
}

}  // namespace qlv::intake
