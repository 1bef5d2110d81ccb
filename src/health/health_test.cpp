/*
 * Tests the health router by calling ServeHTTP with requests built by hand, covering the health
 * endpoints under each readiness state, configured paths and route names, 404 and 405 answers,
 * route group validation, middleware order, the request values handlers see, and condition reads
 * during writes. Each test builds its own router, so no routes or conditions are shared between
 * tests. The helper serve builds a request the way the server does for an origin-form target and
 * hands it to the router directly.
 */
#include "health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qlv::health {
namespace {

// The path is the target up to the first "?", so "/livez?x=1" is routed as "/livez". With no "?",
// find gives npos and substr keeps the whole target. The query field is left empty.
Response serve(const Router& router, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  Response res;
  router.ServeHTTP(req, res);
  return res;
}

// Every router built here uses the service name that the expected info documents contain.
std::shared_ptr<Router> newRouter() {
  auto router = NewRouter("qlv_kwx");
  EXPECT_TRUE(router.has_value());
  return *router;
}

// The health endpoints in each readiness state: status codes and the exact info document.
TEST(HealthRouter, EndpointsFollowReadinessConditions) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> conditions;
    int readyStatus;
    std::string info;
  };
  // In the last case the conditions are created as "zeta" then "amqp", but the info document lists
  // "amqp" first, in the key order of the ReadinessConditions map.
  const Case cases[] = {
      {"no conditions", {}, 200, R"({"service_name":"qlv_kwx","readiness_conditions":{}})"},
      {"service not ready",
       {{"service", false}},
       500,
       R"({"service_name":"qlv_kwx","readiness_conditions":{"service":false}})"},
      {"service ready",
       {{"service", true}},
       200,
       R"({"service_name":"qlv_kwx","readiness_conditions":{"service":true}})"},
      {"one of two not ready",
       {{"zeta", true}, {"amqp", false}},
       500,
       R"({"service_name":"qlv_kwx","readiness_conditions":{"amqp":false,"zeta":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = newRouter();
    for (const auto& [name, state] : c.conditions)
      router->NewReadinessCondition(name)->SetConditionState(state);

    // Readiness answers with a status only and no Content-Type. Any one condition that is false
    // gives 500, and no conditions at all gives 200.
    auto ready = serve(*router, "GET", "/readyz");
    EXPECT_EQ(ready.status, c.readyStatus);
    EXPECT_EQ(ready.body, "");
    EXPECT_FALSE(ready.headers.Has("Content-Type"));

    auto live = serve(*router, "GET", "/livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "");

    auto info = serve(*router, "GET", "/infoz");
    EXPECT_EQ(info.status, 200);
    // Headers compare names case-insensitively, so the lowercase name finds the field whatever
    // case it was stored in.
    EXPECT_EQ(info.headers.Get("content-type"), "application/json");
    EXPECT_EQ(info.body, c.info);
  }
}

// A condition's later state changes are seen by the endpoints; a replaced condition no longer counts.
TEST(HealthRouter, ConditionStateChangesAreSeen) {
  auto router = newRouter();
  // A new condition starts not ready, so the first /readyz is 500 before any state is set.
  auto service = router->NewReadinessCondition("service");
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 500);
  service->SetConditionState(true);
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 200);
  EXPECT_TRUE(AllReady(router->Conditions()));
  service->SetConditionState(false);
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 500);
  // Creating a condition under an existing name replaces the map entry, so the old "service",
  // still false, no longer counts and the replacement alone decides the status.
  auto replacement = router->NewReadinessCondition("service");
  replacement->SetConditionState(true);
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 200);
}

TEST(HealthRouter, AllReadySkipsAbsentEntries) {
  ReadinessConditions conds;
  EXPECT_TRUE(AllReady(conds));
  // A null entry is skipped, so a map holding only null entries is ready.
  conds["gone"] = nullptr;
  EXPECT_TRUE(AllReady(conds));
  conds["x"] = std::make_shared<ReadinessCondition>("x");
  EXPECT_FALSE(AllReady(conds));
  conds["x"]->SetConditionState(true);
  EXPECT_TRUE(AllReady(conds));
}

// Paths with and without a leading slash serve the same pattern; the route name is the path as configured.
TEST(HealthRouter, ConfiguredPathsAndRouteNames) {
  for (const std::string infoPath : {"infoz", "/infoz"}) {
    SCOPED_TRACE(infoPath);
    // The empty liveness path becomes "/" and "ready" becomes "/ready". Both forms of the info
    // path register the pattern "/infoz".
    auto router =
        NewRouterWithConfig("svc", {.InfoPath = infoPath, .LivenessPath = "", .ReadinessPath = "ready"});
    ASSERT_TRUE(router.has_value());
    EXPECT_EQ(serve(**router, "GET", "/infoz").status, 200);
    EXPECT_EQ(serve(**router, "GET", "/").status, 200);  // empty liveness path
    EXPECT_EQ(serve(**router, "GET", "/ready").status, 200);
    // The name key is the pattern, "-", and the method. The route name is the configured path text
    // as given, so it has no leading slash in the "infoz" iteration.
    EXPECT_EQ((*router)->RouteName("/infoz-GET"), infoPath);
    EXPECT_EQ((*router)->RouteName("/-GET"), "/-GET");  // empty name: named by its key
    EXPECT_EQ((*router)->RouteName("/ready-GET"), "ready");
  }
}

TEST(HealthRouter, UnknownPathAndMethod) {
  auto router = newRouter();
  auto notFound = serve(*router, "GET", "/nope");
  EXPECT_EQ(notFound.status, 404);
  // The path is known but the method is not, so the answer is 405 and Allow lists the path's only
  // method.
  auto notAllowed = serve(*router, "POST", "/livez");
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.headers.Get("Allow"), "GET");
  // Matching is on the path; the query does not matter.
  EXPECT_EQ(serve(*router, "GET", "/livez?x=1").status, 200);
}

TEST(RouteGroup, ValidationErrors) {
  auto noHandler = NewRouteGroup();
  // operator[] creates a route that has a name but neither handler nor handler_func, which
  // validation rejects.
  noHandler->handler_routes["/a"]["PUT"].name = "a";
  auto emptyMethods = NewRouteGroup();
  // A pattern with an empty method map counts as routes supplied and has no route to check, so the
  // group is valid.
  emptyMethods->handler_routes["/a"];
  struct Case {
    const char* name;
    std::shared_ptr<RouteGroup> group;
    std::string text;  // empty: valid
  };
  const Case cases[] = {
      {"absent", nullptr, "route group validation error: nil object"},
      {"no routes", NewRouteGroup(), "route group validation error: no routes supplied"},
      {"no handler", noHandler,
       "route group validation error: no handler or handlerFunc for route[/a - PUT]"},
      {"pattern without methods", emptyMethods, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = newRouter();
    core::Error err = router->RegisterGroup(c.group);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(ValidateRouteGroup(c.group.get()).Text(), c.text);
    if (!c.text.empty()) {
      EXPECT_TRUE(core::Is(err, ErrRouteGroupValidation));
      if (c.group) {
        EXPECT_TRUE(core::Is(c.group->Validate(), ErrRouteGroupValidation));
      }
    }
  }
  // A failed registration leaves the router unchanged.
  auto router = newRouter();
  auto bad = NewRouteGroup();
  bad->WithHandlerFunc("/ok", "GET", "ok", [](Request&, Response&) {});
  bad->handler_routes["/bad"]["GET"] = Route{};
  // The error converts to true when set. The whole group is refused, including its valid "/ok"
  // route, so that path still answers 404.
  ASSERT_TRUE(router->RegisterGroup(bad));
  EXPECT_EQ(serve(*router, "GET", "/ok").status, 404);
}

TEST(RouteGroup, WithHandlerFuncIgnoresAbsentHandlerAndReplaces) {
  auto group = NewRouteGroup();
  // A null handler_func makes WithHandlerFunc store nothing, so no pattern entry is created.
  group->WithHandlerFunc("/a", "GET", "a", nullptr);
  EXPECT_TRUE(group->handler_routes.empty());
  int which = 0;
  group->WithHandlerFunc("/a", "GET", "first", [&](Request&, Response&) { which = 1; });
  // The second call replaces the first under the same pattern and method, name included, as the
  // checks on which and RouteName show.
  group->WithHandlerFunc("/a", "GET", "second", [&](Request&, Response&) { which = 2; });
  auto router = newRouter();
  ASSERT_FALSE(router->RegisterGroup(group));
  serve(*router, "GET", "/a");
  EXPECT_EQ(which, 2);
  EXPECT_EQ(router->RouteName("/a-GET"), "second");
}

// Outermost first: name middleware, group middleware in order, route middleware in order, handler;
// route middleware wrap their own route only.
TEST(RouteGroup, MiddlewareWrappingOrder) {
  std::vector<std::string> trace;
  // Each marker records "label:routeName" on entry and "/label" on exit, so the trace shows the
  // nesting and the route name each layer sees.
  auto mark = [&trace](std::string label) -> Middleware {
    return [&trace, label](Handler next) -> Handler {
      return [&trace, label, next](Request& req, Response& res) {
        trace.push_back(label + ":" + GetRouteNameFromCtx(req));
        next(req, res);
        trace.push_back("/" + label);
      };
    };
  };
  auto group = NewRouteGroup();
  group->WithMiddleware(mark("g1"), mark("g2"));
  group->WithHandlerFunc(
      "/r", "POST", "r", [&](Request&, Response&) { trace.push_back("handler"); }, mark("r1"), mark("r2"));
  group->WithHandlerFunc("/other", "POST", "other", [&](Request&, Response&) { trace.push_back("other"); });
  auto router = newRouter();
  ASSERT_FALSE(router->RegisterGroup(group));

  serve(*router, "POST", "/r");
  // The route name is already "r" when g1 runs, because the name middleware wraps outside the
  // group middleware.
  EXPECT_EQ(trace, (std::vector<std::string>{"g1:r", "g2:r", "r1:r", "r2:r", "handler", "/r2", "/r1", "/g2",
                                             "/g1"}));
  trace.clear();
  serve(*router, "POST", "/other");
  // r1 and r2 were given only to "/r", so "/other" passes through the group middleware alone.
  EXPECT_EQ(trace, (std::vector<std::string>{"g1:other", "g2:other", "other", "/g2", "/g1"}));
}

// The intake group as the service registers it: the route name for both methods, the matched pattern
// for middleware, and no readiness map outside the health group.
TEST(RouteGroup, MeasurementGroupSeesRouteNameAndNoReadiness) {
  const std::string pattern = "/v1.0/TrainSystemsMonitoringDataMeasurements";
  auto router = newRouter();
  router->NewReadinessCondition("service");
  std::string seenName, seenPattern;
  // 99 is a starting value that the handler must overwrite for the 0u check to pass.
  std::size_t seenConditions = 99;
  auto handler = [&](Request& req, Response& res) {
    seenName = GetRouteNameFromCtx(req);
    seenConditions = GetReadinessConditionsFromCtx(req).size();
    res.status = 204;
  };
  Middleware stats = [&](Handler next) -> Handler {
    return [&, next](Request& req, Response& res) {
      next(req, res);
      // route_pattern is set by the router before any middleware runs, and res.status holds the
      // handler's 204 once next returns.
      seenPattern = req.route_pattern + " " + std::to_string(res.status);
    };
  };
  auto group = NewRouteGroup();
  group->WithMiddleware(stats);
  group->WithHandlerFunc(pattern, "PUT", "kwx_measurements", handler);
  group->WithHandlerFunc(pattern, "POST", "kwx_measurements", handler);
  group->WithHandlerFunc("/unnamed", "PUT", "", handler);
  ASSERT_FALSE(router->RegisterGroup(group));

  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    // The query suffix does not affect matching against the registered pattern.
    EXPECT_EQ(serve(*router, method, pattern + "?a=b").status, 204);
    EXPECT_EQ(seenName, "kwx_measurements");
    // The router holds a "service" condition, yet the group's handler finds no conditions in its
    // request.
    EXPECT_EQ(seenConditions, 0u);
    EXPECT_EQ(seenPattern, pattern + " 204");
  }
  serve(*router, "PUT", "/unnamed");
  // A route registered with an empty name is named by its key, pattern "-" method.
  EXPECT_EQ(seenName, "/unnamed-PUT");
  // Only PUT and POST are registered for the pattern, so GET gets 405 rather than 404.
  EXPECT_EQ(serve(*router, "GET", pattern).status, 405);
}

TEST(Request, ValuesOfAnotherTypeAreIgnored) {
  Request req;
  // Value<T> uses a pointer any_cast, which gives null on a type mismatch, so both getters fall
  // back to their empty results instead of throwing.
  req.SetValue(std::string(kReadinessConditionsKey), std::string("not a map"));
  req.SetValue(std::string(kRouteNameKey), 42);
  EXPECT_TRUE(GetReadinessConditionsFromCtx(req).empty());
  EXPECT_EQ(GetRouteNameFromCtx(req), "");
}

// Readers and a writer on one condition at once (checked by ThreadSanitizer).
TEST(ReadinessCondition, ConcurrentReadersAndWriter) {
  auto router = newRouter();
  auto cond = router->NewReadinessCondition("service");
  // The flag is atomic so the reader threads can see it without a data race.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto res = serve(*router, "GET", "/readyz");
        // Any status other than 200 or 500 fails the test, including one from a read that overlaps
        // a write.
        ASSERT_TRUE(res.status == 200 || res.status == 500);
      }
    });
  }
  // States alternate from true, and the last write, for i = 1999, is false. That is what the final
  // check expects.
  for (int i = 0; i < 2000; ++i) cond->SetConditionState(i % 2 == 0);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(cond->GetConditionState());
}

}  // namespace
}  // namespace qlv::health
