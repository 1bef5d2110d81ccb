// The intake: the HTTP handler of the service, with the health endpoints and the measurements route.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "health/health.h"
#include "http/http.h"
#include "intake/request.h"
#include "measurements/service.h"

namespace qlv::intake {

inline constexpr char kMeasurementsPath[] = "/v1.0/TrainSystemsMonitoringDataMeasurements";
inline constexpr char kMeasurementsRouteName[] = "kwx_measurements";
inline constexpr char kMessageType[] = "TrainSystemsMonitoringDataMeasurements";

class IntakeHandler : public std::enable_shared_from_this<IntakeHandler> {
 public:
  struct Private {};
  IntakeHandler(Private, std::shared_ptr<health::Router> router,
                std::shared_ptr<measurements::MeasurementsService> service);

  // A condition of that name on the handler's router, not ready.
  std::shared_ptr<health::ReadinessCondition> NewReadinessCondition(const std::string& name);

  // Every request of the HTTP server passes here.
  void ServeHTTP(http::Request& request, http::Response& response);
  // A handler for the server that keeps this one alive.
  http::Handler AsHandler();

  void handleMeasurements(http::Request& request, http::Response& response);

 private:
  // The answer to a decoded measurements message once the service has processed it.
  static void answerMeasurements(const measurementsRequest& msg, const measurements::RequestResult& result,
                                 http::Response& response);

  std::shared_ptr<health::Router> router_;
  std::shared_ptr<measurements::MeasurementsService> service_;
};

// Creates the health router for serviceName and registers the measurements route group (PUT and POST).
core::Expected<std::shared_ptr<IntakeHandler>> New(
    const std::string& serviceName, std::shared_ptr<measurements::MeasurementsService> service);

}  // namespace qlv::intake
