/*
 * Runs a captured intake body offline through the service's own measurement service and intake
 * handler, and reports what would have been sent. DecodeMessage builds the service over a
 * KeepingConnection, makes one PUT to the measurements path, then takes the kept messages and
 * describes each one, matching its enumeration identifier to a loaded file so that field positions
 * get names. Warning and error log lines are captured for the whole run. FormatText and FormatJSON
 * render the same DecodeResult, one for a person and one for a program.
 */
#include "tools/decode.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <proton/message.hpp>
#include <proton/scalar.hpp>
#include <proton/type_id.hpp>
#include <proton/types.hpp>
#include <proton/value.hpp>

#include "amqp/connection.h"
#include "http/http.h"
#include "intake/handler.h"
#include "logging/logging.h"
#include "measurements/operational_mode.h"
#include "measurements/service.h"

namespace qlv::tools {

namespace {

constexpr char kServiceName[] = "qlv_kwx";

// Accepts every message and keeps it: the dispatch sees a broker that takes everything.
class KeepingConnection final : public amqp::Connection {
 public:
  // Keeps the address and the message under mu_ and reports success, so the dispatch never sees a
  // failed send; the context, the other string and the options are not used.
  core::Error SendWithOpts(const core::ContextPtr&, const std::string&, const std::string& address,
                           proton::message& message, const amqp::SenderOptions*) override {
    std::lock_guard lock(mu_);
    sent_.push_back({address, message});
    return {};
  }
  core::Error Close() override { return {}; }

  struct Sent {
    std::string address;
    proton::message message;
  };
  // Hands over everything kept so far by moving the list out under the lock.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::move(sent_);
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
};

// Null gives empty text; the formatters decide how to show null by the type name, not by this
// text.
std::string text(const proton::value& v) {
  if (v.type() == proton::NULL_TYPE) return "";
  return proton::to_string(v);
}

std::string text(const proton::scalar& v) {
  if (v.type() == proton::NULL_TYPE) return "";
  return proton::to_string(v);
}

// The "measurements" list of the body's enumeration map, or an empty list when the body has another
// shape.
std::vector<proton::value> measurementsOf(const proton::message& m) {
  // The body must be a list of maps; the first map with a "measurements" key gives the list, and
  // any proton conversion failure on the way is caught and gives an empty list.
  try {
    const auto maps = proton::get<std::vector<proton::value>>(m.body());
    for (const auto& entry : maps) {
      const auto map = proton::get<std::map<std::string, proton::value>>(entry);
      if (auto it = map.find("measurements"); it != map.end()) {
        return proton::get<std::vector<proton::value>>(it->second);
      }
    }
  } catch (const std::exception&) {
  }
  return {};
}

// Same walk as measurementsOf for the "enumeration" key; any other shape gives an empty
// identifier.
std::string enumerationOf(const proton::message& m) {
  try {
    const auto maps = proton::get<std::vector<proton::value>>(m.body());
    for (const auto& entry : maps) {
      const auto map = proton::get<std::map<std::string, proton::value>>(entry);
      if (auto it = map.find("enumeration"); it != map.end()) return proton::get<std::string>(it->second);
    }
  } catch (const std::exception&) {
  }
  return "";
}

// `e` is null when no loaded file has the message's identifier; then `file` stays empty and every
// field is named by its position.
DecodedMessage describe(const proton::message& m, const std::string& address, const LoadedEnumeration* e) {
  DecodedMessage out;
  out.address = address;
  out.enumeration = enumerationOf(m);
  if (e) out.file = e->path;
  try {
    // Properties are read as a string-to-scalar map; if that conversion throws, properties stay
    // empty while the fields below are still described.
    if (!m.properties().empty()) {
      for (const auto& [k, v] : proton::get<std::map<std::string, proton::scalar>>(m.properties().value()))
        out.properties.push_back({k, proton::type_name(v.type()), text(v)});
    }
  } catch (const std::exception&) {
  }
  const auto values = measurementsOf(m);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Names come from the enumeration's fields by position; e.g. with three fields and five
    // values, values 3 and 4 are named "[3]" and "[4]".
    std::string name = e && i < e->file->Fields.size() ? e->file->Fields[i].Name : fmt::format("[{}]", i);
    out.fields.push_back({std::move(name), proton::type_name(values[i].type()), text(values[i])});
  }
  return out;
}

}  // namespace

DecodeResult DecodeMessage(const LoadedSet& set, const std::string& body,
                           const std::string& rollingStockNumber) {
  DecodeResult result;
  // Shared so that the service and this function hold the same connection, and Take reads what the
  // service sent.
  auto conn = std::make_shared<KeepingConnection>();
  enumerations::EnumerationList list;
  for (const auto& e : set.enumerations) list.push_back(e.file);

  // The capture is live from before the service is built until the function returns, so lines from
  // construction, the request and the dispatch are all collected.
  const logging::ScopedCapture capture(logging::Level::kWarning);
  auto service = measurements::NewService(conn, list, set.datasets, rollingStockNumber,
                                          measurements::TrainModeMetricRecorder(set.config.HVACs));
  auto handler = intake::New(kServiceName, std::move(service));
  // When the handler cannot be built, the answer is status 500 with one log line carrying the
  // error, and no messages.
  if (!handler) {
    result.status = 500;
    result.log.push_back({"error", "Cannot initialize health http router", handler.error().Text()});
    return result;
  }
  http::Request request;
  request.method = "PUT";
  request.target = intake::kMeasurementsPath;
  request.path = intake::kMeasurementsPath;
  request.remote_addr = "capture";
  request.body = body;
  http::Response response;
  (*handler)->handleMeasurements(request, response);
  // The status comes from the response, while the messages come only from what the connection
  // kept.
  result.status = response.status;

  // Messages go out in enumeration order, one per enumeration that produced a payload.
  for (const auto& sent : conn->Take()) {
    // Each kept message is matched to the first loaded file whose header identifier equals the
    // message's; messages keep the order they were sent in.
    const std::string id = enumerationOf(sent.message);
    const LoadedEnumeration* match = nullptr;
    for (const auto& e : set.enumerations) {
      if (e.file->Header.Identifier == id) {
        match = &e;
        break;
      }
    }
    result.messages.push_back(describe(sent.message, sent.address, match));
  }
  // The "error" attribute of each captured line fills LogLine::error, which FormatText shows only
  // when it is not empty.
  for (const auto& line : capture.Lines()) {
    result.log.push_back({std::string(logging::LevelName(line.level)), line.message, line.Get("error")});
  }
  return result;
}

// The field column is padded to the longest name within each message, so widths can differ between
// messages; a null field prints "-" instead of its empty text.
std::string FormatText(const DecodeResult& r) {
  std::string out = fmt::format("intake answer: {}\n", r.status);
  for (const auto& m : r.messages) {
    out += fmt::format("\nenumeration {} ({})\n", m.enumeration, m.file);
    out += fmt::format("  address: {}\n", m.address);
    out += "  application properties:\n";
    for (const auto& p : m.properties) out += fmt::format("    {} {} {}\n", p.name, p.type, p.text);
    out += "  fields:\n";
    std::size_t width = 0;
    for (const auto& f : m.fields) width = std::max(width, f.name.size());
    for (const auto& f : m.fields) {
      out += fmt::format("    {:<{}}  {:<8} {}\n", f.name, width, f.type, f.type == "null" ? "-" : f.text);
    }
  }
  // An empty message list is stated explicitly, so a decode that sends nothing is visible in the
  // output.
  if (r.messages.empty()) out += "\nno message would be sent\n";
  out += fmt::format("\nlog lines ({}):\n", r.log.size());
  for (const auto& l : r.log) {
    if (l.error.empty()) {
      out += fmt::format("  {}: {}\n", l.level, l.message);
    } else {
      out += fmt::format("  {}: {} (error: {})\n", l.level, l.message, l.error);
    }
  }
  return out;
}

// Every value is a JSON string by default; null types become JSON null, and non-text types become
// numbers or booleans when their text parses as one.
std::string FormatJSON(const DecodeResult& r) {
  auto values = [](const std::vector<DecodedValue>& list) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& v : list) {
      nlohmann::json value = v.text;
      if (v.type == "null") {
        value = nullptr;
      } else if (v.type != "string" && v.type != "symbol" && v.type != "timestamp" && v.type != "uuid") {
        // Booleans and numbers as JSON numbers where their text is one.
        auto parsed = nlohmann::json::parse(v.text, nullptr, false);
        if (!parsed.is_discarded() && (parsed.is_number() || parsed.is_boolean())) value = std::move(parsed);
      }
      a.push_back({{"name", v.name}, {"type", v.type}, {"value", value}});
    }
    return a;
  };
  nlohmann::json j;
  j["status"] = r.status;
  j["messages"] = nlohmann::json::array();
  for (const auto& m : r.messages) {
    j["messages"].push_back({{"enumeration", m.enumeration},
                             {"file", m.file},
                             {"address", m.address},
                             {"application_properties", values(m.properties)},
                             {"fields", values(m.fields)}});
  }
  j["log"] = nlohmann::json::array();
  for (const auto& l : r.log)
    j["log"].push_back({{"level", l.level}, {"message", l.message}, {"error", l.error}});
  // Two-space indentation with a trailing newline, matching FormatText's line ending.
  return j.dump(2) + "\n";
}

}  // namespace qlv::tools
