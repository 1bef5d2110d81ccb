// The health router: an exact-path HTTP router with route groups, group and route middleware, route
// names in the request, named readiness conditions and the health endpoints info, liveness and
// readiness.
//
//   auto router = health::NewRouter("qlv_kwx");               // Expected<std::shared_ptr<Router>>
//   auto group = health::NewRouteGroup();
//   group->WithMiddleware(stats).WithHandlerFunc("/v1/x", "PUT", "x", handle);
//   if (auto err = (*router)->RegisterGroup(group)) ...;
//   auto service = (*router)->NewReadinessCondition("service");
//   http::StartServer(wg, "", port, (*router)->AsHandler());
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/http.h"

namespace qlv::health {

// The router speaks the server's request, response and handler types.
using http::Handler;
using http::Middleware;
using http::Request;
using http::Response;

inline const core::Error ErrRouteGroupValidation = core::Error::New("route group validation error");

// Keys of the request values the router places (Request::values).
inline constexpr std::string_view kReadinessConditionsKey = "readinessConditions";
inline constexpr std::string_view kRouteNameKey = "routeName";

// A named readiness flag, not ready when created. The service keeps one reference and flips it; the
// router keeps another and evaluates it on /readyz and /infoz.
class ReadinessCondition {
 public:
  explicit ReadinessCondition(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  void SetConditionState(bool state);
  bool GetConditionState() const;

 private:
  const std::string name_;
  mutable std::shared_mutex mu_;
  bool isReady_ = false;  // guarded by mu_
};

// Condition name to condition; null entries are skipped wherever the map is evaluated.
using ReadinessConditions = std::map<std::string, std::shared_ptr<ReadinessCondition>>;

// True when every present condition is ready; true for an empty map.
bool AllReady(const ReadinessConditions& conditions);

// The conditions under "readinessConditions" in the request, or an empty map when there is no such
// value or one of another type.
ReadinessConditions GetReadinessConditionsFromCtx(const Request& request);

// The route name under "routeName" in the request, or the empty text.
std::string GetRouteNameFromCtx(const Request& request);

// One route of a group. Exactly one of handler and handler_func is meant to be set.
struct Route {
  std::string name;                    // empty: the route is named by its key, pattern "-" method
  Handler handler;                     // a handler object (for example another router's AsHandler())
  Handler handler_func;                // a handler function
  std::vector<Middleware> middleware;  // wraps this route only, first = outermost
};

// A bundle of routes and middleware handed to the router in one piece.
struct RouteGroup {
  // pattern -> method -> route. Patterns are exact paths ("/livez").
  std::map<std::string, std::map<std::string, Route>> handler_routes;
  // Group middleware, first = outermost (inside the router's name middleware).
  std::vector<Middleware> middleware;

  // Appends middleware in order.
  template <typename... M>
  RouteGroup& WithMiddleware(M&&... m) {
    (middleware.push_back(Middleware(std::forward<M>(m))), ...);
    return *this;
  }
  // Stores a route under pattern and method, replacing one of the same pattern and method. Does nothing
  // when handler_func is empty. The pattern is stored unchanged.
  template <typename... M>
  RouteGroup& WithHandlerFunc(const std::string& pattern, const std::string& method, std::string name,
                              Handler handler_func, M&&... m) {
    return withHandlerFunc(pattern, method, std::move(name), std::move(handler_func),
                           std::vector<Middleware>{Middleware(std::forward<M>(m))...});
  }

  // The first failing rule wins; each error wraps ErrRouteGroupValidation:
  // "...: no routes supplied", "...: no handler or handlerFunc for route[<pattern> - <method>]".
  core::Error Validate() const;

 private:
  RouteGroup& withHandlerFunc(const std::string& pattern, const std::string& method, std::string name,
                              Handler handler_func, std::vector<Middleware> middleware);
};

std::shared_ptr<RouteGroup> NewRouteGroup();

// Validates a possibly absent group: a null group gives "...: nil object".
core::Error ValidateRouteGroup(const RouteGroup* group);

struct HealthEndpointsConfig {
  std::string InfoPath = "infoz";
  std::string LivenessPath = "livez";
  std::string ReadinessPath = "readyz";
};

// The router. Groups and conditions are added during start-up, before the server serves it; afterwards
// it is only read (condition states excepted), so it is then safe for any number of concurrent requests.
class Router : public std::enable_shared_from_this<Router> {
 public:
  struct Private {};
  Router(Private, std::string serviceName);

  // Validates the group and registers all its routes; gives the validation error unchanged and then
  // registers nothing. A request to a group route passes, outermost first: the name middleware, the
  // group middleware in order, the route middleware in order, the handler.
  core::Error RegisterGroup(const std::shared_ptr<RouteGroup>& group);

  // Registers a single handler for method and pattern without any middleware (replacing an earlier one).
  void Handle(const std::string& method, const std::string& pattern, Handler handler);

  // A new not-ready condition, stored under name (replacing one of the same name).
  std::shared_ptr<ReadinessCondition> NewReadinessCondition(const std::string& name);
  const ReadinessConditions& Conditions() const { return readinessConditions_; }

  // Routes the request: 404 for an unknown path, 405 (with "Allow") for a known path and another
  // method, otherwise the route's wrapped handler.
  void ServeHTTP(Request& request, Response& response) const;
  // A handler that serves through this router and keeps it alive.
  Handler AsHandler() const;

  // Adds the router's readiness conditions to the request under "readinessConditions".
  Handler ReadinessMiddleware(Handler next) const;

  // The route name of a name key (pattern "-" method), or the empty text.
  std::string RouteName(const std::string& nameKey) const;

 private:
  Handler nameMiddleware(Handler next) const;

  const std::string serviceName_;
  // Written only before serving starts, read-only afterwards.
  std::map<std::string, std::map<std::string, Handler>> routes_;  // pattern -> method -> wrapped handler
  std::map<std::string, std::string> routeNames_;
  ReadinessConditions readinessConditions_;
};

// A router for serviceName with the health routes on the default paths.
core::Expected<std::shared_ptr<Router>> NewRouter(std::string serviceName);
// Same with configured paths; a path without a leading "/" gets one; an empty path becomes "/".
core::Expected<std::shared_ptr<Router>> NewRouterWithConfig(std::string serviceName,
                                                            const HealthEndpointsConfig& config);

}  // namespace qlv::health
