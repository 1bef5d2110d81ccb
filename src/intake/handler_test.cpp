/*
 * Tests the request decoder and the intake handler. The decode tests check the decoded field
 * values, case-insensitive keys, which JSON kinds each field accepts, the exact error texts, and
 * that the fast and event parsers describe the same outcome for a wide set of edge bodies. The
 * handler tests send requests through ServeHTTP to a FakeService that records added datasets and
 * send calls and fails on chosen names. They check the statuses, the logged lines and the health
 * endpoints as readiness changes.
 */
#include "intake/handler.h"

#include <gtest/gtest.h>

#include "intake/request.h"
#include "logging/logging.h"

namespace qlv::intake {
namespace {

using logging::Level;

// The second measurement uses differently cased keys, an offset time and no device, so it
// exercises folded key matching and zero device fields.
constexpr char kValid[] = R"({
  "header": {"sequenceNumber": 7, "rollingStockNumber": "4711", "messageCreation": "2025-05-09T08:52:57Z",
             "messageType": "TrainSystemsMonitoringDataMeasurements"},
  "trainSystemsMonitoringDataMeasurements": [
    {"device": {"deviceName": "HVAC", "serialNumber": "S1", "softwareConfiguration": "2.1"},
     "measurementDateTime": "2025-05-09T08:52:57.1Z", "data": "AQID", "measurementSetType": "HVAC11"},
    {"measurementdatetime": "2025-05-09T10:52:58+02:00", "DATA": "BAUG", "measurementSetType": "Doors"}
  ]
})";

TEST(DecodeTest, ReadsTheMessage) {
  auto req = DecodeMeasurementsRequest(kValid);
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  EXPECT_EQ(req->header.sequenceNumber, 7);
  EXPECT_EQ(req->header.messageType, "TrainSystemsMonitoringDataMeasurements");
  ASSERT_EQ(req->trainSystemsMonitoringDataMeasurements.size(), 2u);
  const auto& first = req->trainSystemsMonitoringDataMeasurements[0];
  // The formatted shape is the device fields in braces, then the time, the data and the set type;
  // the second measurement's empty device prints as "{  }".
  EXPECT_EQ(FormatMeasurement(first), "{{HVAC S1 2.1} 2025-05-09 08:52:57.1 +0000 UTC AQID HVAC11}");
  const auto& second = req->trainSystemsMonitoringDataMeasurements[1];
  EXPECT_EQ(second.data, "BAUG");  // keys matched case-insensitively
  EXPECT_EQ(FormatMeasurement(second), "{{  } 2025-05-09 10:52:58 +0200 +0200 BAUG Doors}");
}

// Each case checks only whether decoding succeeds, not the decoded values.
TEST(DecodeTest, KeyAndValueRules) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"exact key wins over folded one", R"({"header": {"messageType": "a", "MESSAGETYPE": "b"}})", true},
      {"nulls leave zero values", R"({"header": null, "trainSystemsMonitoringDataMeasurements": null})",
       true},
      {"first value only", std::string(R"({"header": {"messageType": "x"}} {"garbage")"), true},
      {"unknown keys ignored", R"({"other": [1, 2], "header": {"extra": true}})", true},
      {"empty body", "", false},
      {"not json", "hello", false},
      {"time without zone",
       R"({"trainSystemsMonitoringDataMeasurements": [{"measurementDateTime": "2025-05-09T08:52:57"}]})",
       false},
      {"string as number", R"({"header": {"sequenceNumber": "7"}})", false},
      {"fraction as integer", R"({"header": {"sequenceNumber": 1.5}})", false},
      {"number as string", R"({"trainSystemsMonitoringDataMeasurements": [{"data": 5}]})", false},
      {"object as list", R"({"trainSystemsMonitoringDataMeasurements": {}})", false},
      {"array as root", "[]", false},
  };
  for (const auto& c : cases) {
    auto req = DecodeMeasurementsRequest(c.body);
    EXPECT_EQ(req.has_value(), c.ok) << c.name;
  }
  auto exact = DecodeMeasurementsRequest(R"({"header": {"messageType": "a", "MESSAGETYPE": "b"}})");
  // Both keys name the field; the later one in the document wins, as the source's own decoder does.
  EXPECT_EQ(exact->header.messageType, "b");
}

// The decoding error texts: the field and the JSON kind for a value of the wrong kind; a syntax error in
// the first value wins over a decoding error before it.
TEST(DecodeTest, ErrorTexts) {
  // Each body must fail with exactly this text. 9223372036854775808 is one above the int64 maximum
  // 9223372036854775807, so it takes the overflowing unsigned branch instead of being stored.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"header": {"sequenceNumber": 1.5}})",
       "json: cannot unmarshal number 1.5 into field sequenceNumber of type int"},
      {R"({"header": {"sequenceNumber": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into field sequenceNumber of type int"},
      {R"({"header": 5})", "json: cannot unmarshal number into Go value of type api.requestHeader"},
      {R"({"trainSystemsMonitoringDataMeasurements": ["x"]})",
       "json: cannot unmarshal string into Go value of type api.requestMeasurement"},
      {R"({"trainSystemsMonitoringDataMeasurements": [{"device": {"deviceName": true}}]})",
       "json: cannot unmarshal boolean into field deviceName of type string"},
      {R"({"header": {"messageCreation": []}})",
       "json: cannot unmarshal array into field messageCreation of type time.Time"},
  };
  for (const auto& c : cases) {
    auto req = DecodeMeasurementsRequest(c.body);
    ASSERT_FALSE(req.has_value()) << c.body;
    EXPECT_EQ(req.error().Text(), c.want);
  }
  // "header": 5 is a decode error, but the body is cut off later, and the syntax error text is the
  // one reported.
  auto syntax = DecodeMeasurementsRequest(R"({"header": 5, "other": [1,})");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().Text().starts_with("[json.exception.parse_error")) << syntax.error().Text();
  // A body holding only whitespace reports "EOF" rather than a parser message.
  EXPECT_EQ(DecodeMeasurementsRequest(" \n").error().Text(), "EOF");
}

// The whole outcome of a decoding as text: the error, or every field of the record.
std::string describe(const core::Expected<measurementsRequest>& r) {
  // Errors compare by text, and successes by every field, so two decodings match only if both
  // agree on the whole outcome.
  if (!r) return "error: " + r.error().Text();
  std::string out = fmt::format("{} {} {} {}\n", r->header.sequenceNumber, r->header.rollingStockNumber,
                                core::FormatTime(r->header.messageCreation), r->header.messageType);
  for (const auto& m : r->trainSystemsMonitoringDataMeasurements) out += FormatMeasurement(m) + "\n";
  return out;
}

// The usual bodies take a faster parser than the rest; both ways must give the same outcome for every
// body, whichever of them decides.
TEST(DecodeTest, BothParsersAgree) {
  // The bodies cover duplicate and folded keys, nulls, integer limits and floats in integer
  // fields, escapes and invalid bytes, a byte order mark, content after the first value,
  // non-object roots, empty input and deep nesting. This mixes bodies that the fast path accepts
  // with ones it leaves to the event parser.
  const std::string bodies[] = {
      kValid,
      R"({"header": {"messageType": "a", "MESSAGETYPE": "b", "messagetype": "c"}})",
      R"({"header": {"sequenceNumber": 1}, "header": {"messageType": "x"}})",
      R"({"header": null, "trainSystemsMonitoringDataMeasurements": [null, {"data": null}]})",
      R"({"trainSystemsMonitoringDataMeasurements": [{"data": "a"}], "trainSystemsMonitoringDataMeasurements": []})",
      R"({"other": [1, -2, 3.5, -0, -0.0, 1e5, true, false, null, {"x": [[]]}, "s"], "header": {}})",
      R"({"header": {"sequenceNumber": -0}})",
      R"({"header": {"sequenceNumber": -0.0}})",
      R"({"header": {"sequenceNumber": -9223372036854775808}})",
      R"({"header": {"sequenceNumber": -9223372036854775809}})",
      R"({"header": {"sequenceNumber": 18446744073709551615}})",
      R"({"header": {"sequenceNumber": 18446744073709551616}})",
      R"({"header": {"sequenceNumber": 1e400}})",
      R"({"header": {"sequenceNumber": 2.5e3}})",
      R"({"header": {"rollingStockNumber": "\u00e9\ud83d\ude00"}})",
      R"({"header": {"rollingStockNumber": "\udc00"}})",
      "{\"header\": {\"rollingStockNumber\": \"\x01\"}}",
      "{\"header\": {\"rollingStockNumber\": \"\xff\"}}",
      "\xef\xbb\xbf{\"header\": {}}",
      R"({"header": {}} {"garbage")",
      R"({"header": {}} trailing)",
      R"({"header": {}},)",
      R"({"header": 5, "other": [1,})",
      R"({"header": {"messageCreation": "2025-05-09T08:52:57Z"}, "header": {"messageCreation": "x"}})",
      R"("text")",
      "5",
      "[]",
      "null",
      " \t\r\n ",
      "",
      std::string(2000, '[') + std::string(2000, ']'),
      R"({"trainSystemsMonitoringDataMeasurements": [{"device": {"deviceName": "D", "DEVICENAME": 1}}]})",
  };
  for (const auto& body : bodies) {
    // DecodeMeasurementsRequest may use either path for a body, while DecodeWithEvents always uses
    // the event parser.
    EXPECT_EQ(describe(DecodeMeasurementsRequest(body)), describe(detail::DecodeWithEvents(body))) << body;
  }
}

// Records calls; fails as told.
class FakeService : public measurements::MeasurementsService {
 public:
  // The dataset is recorded before failing. "bad" wraps ErrInvalidMeasurementData, so the handler
  // answers 400; "broken" is a plain error, so it answers 500.
  core::Error AddMeasurement(const std::string& dataset, std::string_view, const core::Time&) override {
    added.push_back(dataset);
    if (dataset == "bad") return core::Errorf("x: {}", measurements::ErrInvalidMeasurementData);
    if (dataset == "broken") return core::Error::New("illegal base64 data at input byte 3");
    return {};
  }
  // Counts every call and returns whatever sendErr the test has set; an empty sendErr means
  // success.
  core::Error SendMeasurements(const core::ContextPtr&) override {
    ++sends;
    return sendErr;
  }
  std::vector<std::string> added;
  int sends = 0;
  core::Error sendErr;
};

class HandlerTest : public ::testing::Test {
 protected:
  // New is dereferenced unchecked: a failed construction would make every test here invalid.
  HandlerTest() : service_(std::make_shared<FakeService>()), handler_(*New("qlv_kwx", service_)) {}

  http::Response Serve(const std::string& method, const std::string& body,
                       const std::string& target = kMeasurementsPath) {
    http::Request req;
    req.method = method;
    req.target = target;
    // The router matches on path, so the query string is stripped here while target keeps it.
    req.path = target.substr(0, target.find('?'));
    req.body = body;
    http::Response resp;
    handler_->ServeHTTP(req, resp);
    return resp;
  }

  // Builds a body with the given message type and one measurement per set name; all measurements
  // share the same time and data.
  static std::string message(const std::string& type, const std::vector<std::string>& sets) {
    std::string list;
    for (const auto& s : sets) {
      if (!list.empty()) list += ",";
      list += R"({"measurementDateTime": "2025-05-09T08:52:57Z", "data": "AQID", "measurementSetType": ")" +
              s + "\"}";
    }
    return R"({"header": {"messageType": ")" + type + R"("}, "trainSystemsMonitoringDataMeasurements": [)" +
           list + "]}";
  }

  std::shared_ptr<FakeService> service_;
  std::shared_ptr<IntakeHandler> handler_;
};

TEST_F(HandlerTest, AnswersByOutcome) {
  logging::ScopedCapture cap;
  EXPECT_EQ(Serve("PUT", message(kMessageType, {"a", "b"})).status, 204);
  EXPECT_EQ(Serve("POST", message(kMessageType, {})).status, 204);
  // The empty list in the POST still leads to a send, so two requests give two sends.
  EXPECT_EQ(service_->sends, 2);
  EXPECT_EQ(service_->added, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(Serve("PUT", "{").status, 400);
  EXPECT_TRUE(cap.Has(Level::kWarning, "failed to decode measurements request"));
  EXPECT_EQ(Serve("PUT", message("trainSystemsMonitoringDataMeasurements", {"a"})).status, 400);
  EXPECT_TRUE(cap.Has(
      Level::kDebug,
      "received measurement request with unsupported message type 'trainSystemsMonitoringDataMeasurements'"));
  // Bodies that fail to decode or carry the wrong type never reach the service, so the send count
  // stays at 2.
  EXPECT_EQ(service_->sends, 2);

  // Invalid data: 400 and no dispatch; the measurements before it stay added.
  EXPECT_EQ(Serve("PUT", message(kMessageType, {"c", "bad", "d"})).status, 400);
  // The logged measurement is the one at the failing index. "c" before it was still added.
  EXPECT_TRUE(
      cap.Has(Level::kWarning, "Received invalid measurement {{  } 2025-05-09 08:52:57 +0000 UTC AQID bad}"));
  // The broken add returns an error that is not the invalid-data sentinel, so it maps to 500.
  EXPECT_EQ(Serve("PUT", message(kMessageType, {"broken"})).status, 500);
  EXPECT_TRUE(
      cap.Has(Level::kError, "Failed to add measurement {{  } 2025-05-09 08:52:57 +0000 UTC AQID broken}"));
  // Add failures stop the request before any send.
  EXPECT_EQ(service_->sends, 2);

  service_->sendErr = core::Error::New("failed to send amqp message for enumeration 'x'");
  EXPECT_EQ(Serve("PUT", message(kMessageType, {"e"})).status, 500);
  const auto failed = cap.Find("Failed to send measurements");
  ASSERT_EQ(failed.size(), 1u);
  // The error is logged as a structured "error" field, not inside the message text.
  EXPECT_EQ(failed[0].Get("error"), "failed to send amqp message for enumeration 'x'");

  // A query string does not change the route; other methods are the router's.
  service_->sendErr = {};
  EXPECT_EQ(Serve("PUT", message(kMessageType, {}), std::string(kMeasurementsPath) + "?x=1").status, 204);
  // GET on the measurements path is refused by the router with 405, since only PUT and POST are
  // registered.
  EXPECT_EQ(Serve("GET", "").status, 405);
  // Both the empty body and a non-JSON body get an error status with an empty response body.
  for (const char* text : {"", "x"}) EXPECT_TRUE(Serve("PUT", text).body.empty());
}

TEST_F(HandlerTest, HealthEndpointsFollowReadiness) {
  auto service = handler_->NewReadinessCondition("service");
  EXPECT_EQ(Serve("GET", "", "/livez").status, 200);
  // /livez answers 200 regardless, while /readyz stays 500 until every condition created is set
  // ready.
  EXPECT_EQ(Serve("GET", "", "/readyz").status, 500);
  service->SetConditionState(true);
  EXPECT_EQ(Serve("GET", "", "/readyz").status, 200);
}

}  // namespace
}  // namespace qlv::intake
