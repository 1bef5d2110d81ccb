/*
 * Routes HTTP requests by path and then by method to handlers wrapped in middleware, and serves
 * the info, liveness and readiness health endpoints. Route groups are validated, then each route's
 * handler is wrapped by its own and the group's middleware and by a naming layer that stores the
 * route's name in the request. Readiness conditions are shared_ptrs kept in the router; the
 * readiness middleware puts them into each request, and the info and ready handlers read their
 * current states under each condition's lock. NewRouterWithConfig builds the router and registers
 * the three GET routes in one group.
 */
#include "health/health.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

namespace qlv::health {
namespace {

// Key under which a route's name is kept, e.g. ("/ready", "GET") gives "/ready-GET"; it is also
// the name used when none was given.
std::string getNameKey(std::string_view pattern, std::string_view method) {
  std::string key(pattern);
  key += '-';
  key += method;
  return key;
}

// Patterns are matched against the request path as they are, so "ready" becomes "/ready"; an empty
// path becomes "/".
std::string preparePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return "/" + path;
}

// The health endpoints; they read the conditions that ReadinessMiddleware put into the request.
class HealthHandler {
 public:
  explicit HealthHandler(std::string serviceName) : serviceName_(std::move(serviceName)) {}

  void getInfo(Request& req, Response& res) const {
    // Gathered into a std::map so condition names come out sorted; null conditions are left out.
    std::map<std::string, bool> states;
    for (const auto& [name, cond] : GetReadinessConditionsFromCtx(req)) {
      if (cond) states[name] = cond->GetConditionState();
    }
    std::string body;
    try {
      // ordered_json keeps insertion order, so service_name comes before readiness_conditions in
      // the body.
      nlohmann::ordered_json info;
      info["service_name"] = serviceName_;
      // Set to an empty object first so that, with no conditions, the field is {} rather than
      // null.
      info["readiness_conditions"] = nlohmann::ordered_json::object();
      for (const auto& [name, state] : states) info["readiness_conditions"][name] = state;
      body = info.dump();
    } catch (const nlohmann::json::exception&) {
      res.status = 500;
      res.body.clear();
      return;
    }
    res.headers.Set("Content-Type", "application/json");
    res.status = 200;
    res.body = std::move(body);
  }

  // Static, as is getReady, so both register as plain function pointers without a handler object.
  static void getLive(Request&, Response& res) { res.status = 200; }

  // Ready means no non-null condition is false: a single false gives 500, and no conditions at all
  // give 200.
  static void getReady(Request& req, Response& res) {
    for (const auto& [name, cond] : GetReadinessConditionsFromCtx(req)) {
      if (cond && !cond->GetConditionState()) {
        res.status = 500;
        return;
      }
    }
    res.status = 200;
  }

 private:
  const std::string serviceName_;
};

}  // namespace

void ReadinessCondition::SetConditionState(bool state) {
  // Writers take the lock exclusively, while GetConditionState takes it shared so that readers do
  // not block one another.
  std::unique_lock lock(mu_);
  isReady_ = state;
}

bool ReadinessCondition::GetConditionState() const {
  std::shared_lock lock(mu_);
  return isReady_;
}

// Same rule as the ready endpoint, without a request: empty or all-null input counts as ready.
bool AllReady(const ReadinessConditions& conditions) {
  for (const auto& [name, cond] : conditions) {
    if (cond && !cond->GetConditionState()) return false;
  }
  return true;
}

ReadinessConditions GetReadinessConditionsFromCtx(const Request& request) {
  // Returns a copy of the map; it is empty when ReadinessMiddleware did not run for this request.
  if (const auto* conds = request.Value<ReadinessConditions>(kReadinessConditionsKey)) return *conds;
  return {};
}

std::string GetRouteNameFromCtx(const Request& request) {
  if (const auto* name = request.Value<std::string>(kRouteNameKey)) return *name;
  return {};
}

RouteGroup& RouteGroup::withHandlerFunc(const std::string& pattern, const std::string& method,
                                        std::string name, Handler handler_func, std::vector<Middleware> mw) {
  // A null handler is ignored without error; a second registration for the same pattern and method
  // replaces the first.
  if (!handler_func) return *this;
  handler_routes[pattern][method] = Route{.name = std::move(name),
                                          .handler = nullptr,
                                          .handler_func = std::move(handler_func),
                                          .middleware = std::move(mw)};
  return *this;
}

core::Error RouteGroup::Validate() const { return ValidateRouteGroup(this); }

// Checks in order that the group is given, has at least one route, and that every route has a
// handler or handler_func; the first failure is returned, and an empty Error means valid.
core::Error ValidateRouteGroup(const RouteGroup* group) {
  if (group == nullptr) return core::Errorf("{}: nil object", ErrRouteGroupValidation);
  if (group->handler_routes.empty()) return core::Errorf("{}: no routes supplied", ErrRouteGroupValidation);
  for (const auto& [pattern, methods] : group->handler_routes) {
    for (const auto& [method, route] : methods) {
      if (!route.handler && !route.handler_func) {
        return core::Errorf("{}: no handler or handlerFunc for route[{} - {}]", ErrRouteGroupValidation,
                            pattern, method);
      }
    }
  }
  return {};
}

std::shared_ptr<RouteGroup> NewRouteGroup() { return std::make_shared<RouteGroup>(); }

Router::Router(Private, std::string serviceName) : serviceName_(std::move(serviceName)) {}

core::Error Router::RegisterGroup(const std::shared_ptr<RouteGroup>& group) {
  // Validation runs before any route is installed, so a rejected group leaves the router
  // unchanged.
  if (auto err = ValidateRouteGroup(group.get())) return err;
  // The chain is built inside out: the handler, then the route middleware from last to first, the group
  // middleware from last to first, and the name middleware outermost.
  for (const auto& [pattern, methods] : group->handler_routes) {
    for (const auto& [method, route] : methods) {
      // handler wins when both are set.
      Handler h = route.handler ? route.handler : route.handler_func;
      for (auto it = route.middleware.rbegin(); it != route.middleware.rend(); ++it) h = (*it)(std::move(h));
      for (auto it = group->middleware.rbegin(); it != group->middleware.rend(); ++it)
        h = (*it)(std::move(h));
      // With route middleware [A, B] and group middleware [G], the installed handler is
      // name(G(A(B(h)))).
      h = nameMiddleware(std::move(h));
      // A route already registered for this pattern and method, by any group or by Handle, is
      // replaced.
      routes_[pattern][method] = std::move(h);
      const std::string key = getNameKey(pattern, method);
      // An empty name falls back to the key, e.g. "/live-GET".
      routeNames_[key] = route.name.empty() ? key : route.name;
    }
  }
  return {};
}

// Bypasses middleware and naming, so such a route gets no readiness conditions or route name in
// its request.
void Router::Handle(const std::string& method, const std::string& pattern, Handler handler) {
  routes_[pattern][method] = std::move(handler);
}

// Registering a name again replaces the map entry; holders of the earlier condition keep their
// object, but the router no longer reports it.
std::shared_ptr<ReadinessCondition> Router::NewReadinessCondition(const std::string& name) {
  auto cond = std::make_shared<ReadinessCondition>(name);
  readinessConditions_[name] = cond;
  return cond;
}

void Router::ServeHTTP(Request& request, Response& response) const {
  // Exact path match only; there is no prefix or wildcard matching.
  auto byPath = routes_.find(request.path);
  if (byPath == routes_.end()) {
    response.status = 404;
    response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    response.body = "404 page not found\n";
    return;
  }
  auto byMethod = byPath->second.find(request.method);
  // A null handler is treated like a missing method.
  if (byMethod == byPath->second.end() || !byMethod->second) {
    std::string allow;
    // Allow lists the path's methods in the map's sorted order, e.g. "GET, POST".
    for (const auto& [method, h] : byPath->second) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    response.status = 405;
    response.headers.Set("Allow", allow);
    return;
  }
  // Set before the call because nameMiddleware builds the route's name key from it.
  request.route_pattern = byPath->first;
  byMethod->second(request, response);
}

Handler Router::AsHandler() const {
  // Capturing shared_from_this keeps the router alive as long as the handler; the router must
  // already be owned by a shared_ptr, as NewRouterWithConfig makes it.
  return [self = shared_from_this()](Request& req, Response& res) { self->ServeHTTP(req, res); };
}

Handler Router::ReadinessMiddleware(Handler next) const {
  // The map is filled during start-up only; the handler copies it per request so that later state
  // changes are seen through the shared conditions.
  return [this, next = std::move(next)](Request& req, Response& res) {
    req.SetValue(std::string(kReadinessConditionsKey), readinessConditions_);
    next(req, res);
  };
}

Handler Router::nameMiddleware(Handler next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    // Empty when the handler was reached other than through ServeHTTP; then no name is set.
    if (!req.route_pattern.empty()) {
      std::string key = getNameKey(req.route_pattern, req.method);
      auto it = routeNames_.find(key);
      req.SetValue(std::string(kRouteNameKey), it != routeNames_.end() ? it->second : key);
    }
    next(req, res);
  };
}

// Takes a "pattern-method" key; an unknown key gives an empty string.
std::string Router::RouteName(const std::string& nameKey) const {
  auto it = routeNames_.find(nameKey);
  return it != routeNames_.end() ? it->second : std::string();
}

core::Expected<std::shared_ptr<Router>> NewRouter(std::string serviceName) {
  return NewRouterWithConfig(std::move(serviceName), HealthEndpointsConfig{});
}

core::Expected<std::shared_ptr<Router>> NewRouterWithConfig(std::string serviceName,
                                                            const HealthEndpointsConfig& config) {
  // serviceName is copied here before the next line moves it; swapping the two lines would give
  // the router a moved-from name.
  auto router = std::make_shared<Router>(Router::Private{}, serviceName);
  auto health = std::make_shared<HealthHandler>(std::move(serviceName));
  auto group = NewRouteGroup();
  // A raw pointer, so the middleware stored in the router's own routes does not keep the router
  // alive and forms no ownership cycle.
  const Router* r = router.get();
  group->WithMiddleware([r](Handler next) { return r->ReadinessMiddleware(std::move(next)); });
  // The pattern gets a leading slash, while the route name is the configured path as given.
  group->WithHandlerFunc(preparePath(config.InfoPath), "GET", config.InfoPath,
                         [health](Request& req, Response& res) { health->getInfo(req, res); });
  group->WithHandlerFunc(preparePath(config.LivenessPath), "GET", config.LivenessPath,
                         &HealthHandler::getLive);
  group->WithHandlerFunc(preparePath(config.ReadinessPath), "GET", config.ReadinessPath,
                         &HealthHandler::getReady);
  // Registration validates the group before installing routes; any error is returned wrapped with
  // context.
  if (auto err = router->RegisterGroup(group)) {
    return core::Unexpected(core::Errorf("failed to setup health routes: {}", err));
  }
  return router;
}

}  // namespace qlv::health
