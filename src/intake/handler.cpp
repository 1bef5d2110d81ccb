/*
 * Builds the HTTP entry point of the service and answers measurement uploads. New makes a health
 * router for the service name, wraps it in a handler, and registers a route group with a stats
 * middleware so that PUT and POST on the measurements path reach handleMeasurements. ServeHTTP
 * hands every request to that router. handleMeasurements decodes the body, checks the message type
 * and passes the measurements to the service, answering at once or later through a deferred reply.
 * answerMeasurements turns the service result into 204, 400 or 500.
 */
#include "handler.h"

#include "chainmonitoring/spooler.h"
#include "chainmonitoring/store.h"
#include "intake/request.h"
#include "logging/logging.h"
#include "metrics/metrics.h"

namespace qlv::intake {

IntakeHandler::IntakeHandler(Private, std::shared_ptr<health::Router> router,
                             std::shared_ptr<measurements::MeasurementsService> service)
    : router_(std::move(router)), service_(std::move(service)) {}

core::Expected<std::shared_ptr<IntakeHandler>> New(
    const std::string& serviceName, std::shared_ptr<measurements::MeasurementsService> service) {
  auto router = health::NewRouter(serviceName);
  if (!router) return core::Unexpected(router.error());
  auto handler = std::make_shared<IntakeHandler>(IntakeHandler::Private{}, *router, std::move(service));

  // The handler owns the router and the router holds this lambda, so capturing a shared_ptr would
  // form a cycle. Once the handler is gone, the route leaves the response untouched.
  std::weak_ptr<IntakeHandler> weak = handler;
  auto handle = [weak](http::Request& req, http::Response& resp) {
    if (auto h = weak.lock()) h->handleMeasurements(req, resp);
  };
  auto group = health::NewRouteGroup();
  // Stats for the measurements path are recorded under the name "measurements_v1".
  group->WithMiddleware(metrics::RecordStatsMiddleware({{kMeasurementsPath, "measurements_v1"}}, {}, "VOZ"))
      .WithHandlerFunc(kMeasurementsPath, "PUT", kMeasurementsRouteName, handle)
      .WithHandlerFunc(kMeasurementsPath, "POST", kMeasurementsRouteName, handle);
  // A non-empty error means registration failed; the handler just built is then dropped with the
  // router.
  if (auto err = (*router)->RegisterGroup(group)) {
    logging::Error().Err(err).Msg("kwx route group failed to register");
    return core::Unexpected(err);
  }
  return handler;
}

std::shared_ptr<health::ReadinessCondition> IntakeHandler::NewReadinessCondition(const std::string& name) {
  return router_->NewReadinessCondition(name);
}

void IntakeHandler::ServeHTTP(http::Request& request, http::Response& response) {
  // One request cannot flood the log: repeated lines of a kind are counted after the first ones.
  logging::RepetitionScope repetitions;
  logging::Debug().Msgf("Handling {} {} from {}", request.method, request.target, request.remote_addr);
  router_->ServeHTTP(request, response);
}

// shared_from_this requires the handler to be owned by a shared_ptr, which New ensures; each
// returned handler holds one reference.
http::Handler IntakeHandler::AsHandler() {
  return
      [self = shared_from_this()](http::Request& req, http::Response& resp) { self->ServeHTTP(req, resp); };
}

void IntakeHandler::handleMeasurements(http::Request& request, http::Response& response) {
  // The counter is bumped only when Rate yields one, and before decoding, so rejected requests are
  // counted too.
  if (auto rate = chainmonitoring::Rate(chainmonitoring::GetName(chainmonitoring::Prefix::FromRS, "VOZ"),
                                        kMeasurementsRouteName)) {
    rate->Increment();
  }
  // Every answer from this route leaves the body empty; only the status carries the outcome.
  response.body.clear();

  auto msg = DecodeMeasurementsRequest(request.body);
  if (!msg) {
    logging::Warning().Err(msg.error()).Msg("failed to decode measurements request");
    response.status = 400;
    return;
  }
  // The comparison is exact and case-sensitive: "trainSystemsMonitoringDataMeasurements" with a
  // lower-case first letter gets 400.
  if (msg->header.messageType != kMessageType) {
    logging::Debug().Msgf("received measurement request with unsupported message type '{}'",
                          msg->header.messageType);
    response.status = 400;
    return;
  }

  // The decoded message stays with the request until it is answered: the measurements view its texts.
  struct Pending {
    measurementsRequest msg;
    std::vector<measurements::IncomingMeasurement> incoming;
  };
  auto pending = std::make_shared<Pending>();
  // The message is moved into pending before the incoming list is built, so the views point into
  // storage that the callback's copy of pending keeps alive, not into the local msg.
  pending->msg = std::move(*msg);
  const auto& list = pending->msg.trainSystemsMonitoringDataMeasurements;
  pending->incoming.reserve(list.size());
  for (const auto& m : list)
    pending->incoming.push_back({m.measurementSetType, m.data, m.measurementDateTime});

  // The answer comes with the broker's outcomes; no thread waits for them when the server can take a
  // later answer.
  if (http::Reply reply = request.Defer()) {
    service_->ProcessRequestAsync(pending->incoming, request.ctx,
                                  [pending, reply = std::move(reply)](measurements::RequestResult result) {
                                    http::Response answer;
                                    answerMeasurements(pending->msg, result, answer);
                                    reply(std::move(answer));
                                  });
    return;
  }
  answerMeasurements(pending->msg, service_->ProcessRequest(pending->incoming, request.ctx), response);
}

void IntakeHandler::answerMeasurements(const measurementsRequest& msg,
                                       const measurements::RequestResult& result, http::Response& response) {
  // An add error is checked before a send error. failedIndex points into msg's list, which has the
  // same order as incoming. For example, with sets c, bad, d the failure at index 1 logs the "bad"
  // measurement.
  if (result.addErr) {
    const requestMeasurement& m = msg.trainSystemsMonitoringDataMeasurements[result.failedIndex];
    // core::Is also matches the sentinel when it is wrapped, as in an error made with Errorf("x:
    // {}", ErrInvalidMeasurementData).
    if (core::Is(result.addErr, measurements::ErrInvalidMeasurementData)) {
      logging::Warning().Err(result.addErr).Msgf("Received invalid measurement {}", FormatMeasurement(m));
      response.status = 400;
    } else {
      logging::Error().Err(result.addErr).Msgf("Failed to add measurement {}", FormatMeasurement(m));
      response.status = 500;
    }
    return;
  }
  if (result.sendErr) {
    logging::Error().Err(result.sendErr).Msg("Failed to send measurements");
    response.status = 500;
    return;
  }
  response.status = 204;
}

}  // namespace qlv::intake
