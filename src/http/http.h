// The HTTP abstraction every handler of the service sees: a fully read request, a response built in
// memory, handlers and middleware. Free of any transport library, so modules that only handle requests
// do not pull in the server's headers.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace qlv::http {

// Header fields in arrival order. Names compare case-insensitively; a name may occur more than once.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  // Appends a field, keeping the ones of the same name.
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Response;

// The answer to a request whose handler returned without answering (see Request::Defer).
using Reply = std::function<void(Response)>;

// One request, owned by the task that serves it.
struct Request {
  std::string method;       // as received, e.g. "GET"
  std::string target;       // request URI as received: path plus "?" and query when there is one
  std::string path;         // target without the query
  std::string query;        // the text after "?", without it; empty when there is none
  std::string remote_addr;  // client address and port, "1.2.3.4:5678" or "[::1]:5678"
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;  // the whole body, already read (bounded by the server's body limit)

  // Cancelled when the client closes its connection while the request is served, or when the server
  // gives up on the request at the end of its shutdown deadline. Never null while a handler runs.
  core::ContextPtr ctx = core::Context::Background();

  // The route pattern that matched this request; set by the router before any route middleware runs,
  // empty when no route matched.
  std::string route_pattern;

  // Request-scoped values placed by middleware for the handlers further down (for example
  // "routeName" and "readinessConditions" by the health router).
  std::map<std::string, std::any, std::less<>> values;

  // The value under key if it holds a T, otherwise null.
  template <typename T>
  const T* Value(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
  void SetValue(std::string key, std::any value) {
    values.insert_or_assign(std::move(key), std::move(value));
  }

  // For a handler that answers after it has returned, without holding a thread meanwhile: it calls
  // Defer before returning and later calls the Reply once, from any thread, with the answer (the
  // Response it was given is then not used). A Reply dropped uncalled answers 500. Empty, and nothing
  // deferred, when whoever runs the handler cannot wait for a later answer (a test calling the handler,
  // a server without the support): the handler then answers before returning, as usual.
  Reply Defer() {
    if (!make_reply) return nullptr;
    deferred_ = true;
    return make_reply();
  }
  bool Deferred() const { return deferred_; }

  // Set by a server that supports Defer: makes the request's Reply.
  std::function<Reply()> make_reply;
  // Run, in order, with the answer of a deferred request just before it is written, on the thread that
  // calls the Reply (for middleware that records the answer after the handler).
  std::vector<std::function<void(const Response&)>> on_reply;

 private:
  bool deferred_ = false;
};

// The answer, built in memory and written by the server once the handler has returned.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Handlers run on a task of their own and may block; they must be safe for concurrent use.
using Handler = std::function<void(Request&, Response&)>;
// Takes the next handler and gives one that wraps it.
using Middleware = std::function<Handler(Handler)>;

}  // namespace qlv::http
