// The server's request parser and limits, apart from the server so that the fuzz targets can drive it
// as a connection does. Includes Beast: only the server and the fuzz targets include this header.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace qlv::http::detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// A header larger than this is answered 431.
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// The connection's read buffer never grows past this: what the parser cannot take in a header (or a
// chunked body's trailer or chunk line) of this size is answered 431.
inline constexpr std::size_t kMaxBufferBytes = kMaxHeaderBytes + 64 * 1024;
// A field (of the header or a chunked body's trailer) whose name or value is longer than this is
// answered 431.
inline constexpr std::size_t kMaxFieldBytes = 65533;
// ASCII case-insensitive equality.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Parses one request straight into an http::Request, fields into the request's own container (Beast's
// field container throws above 65,533 bytes per field name or value, which would leave the I/O thread
// by exception). A field over kMaxFieldBytes ends the parse with error::header_limit; the header as a
// whole is bounded by the header limit, a chunked body's trailer by the connection's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(std::uint32_t headerLimit, std::uint64_t bodyLimit) {
    header_limit(headerLimit);
    body_limit(bodyLimit);
  }

  http::Request& Get() { return req_; }
  bhttp::verb Method() const { return method_; }
  // Set when a chunk would take the body past what grow allowed (the parse then fails with body_limit).
  bool OverBudget() const { return overBudget_; }
  // Asked before each chunk of a chunked body is taken in; false refuses the chunk.
  void OnGrow(std::function<bool(std::uint64_t)> grow) { grow_ = std::move(grow); }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view methodStr, beast::string_view target,
                       int version, beast::error_code&) override {
    method_ = method;
    req_.method = std::string(methodStr);
    req_.target = std::string(target);
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    req_.headers.Add(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The length is within the body limit (checked by the parser before this call).
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) override {
    if (size > 0 && grow_ && !grow_(size)) {
      overBudget_ = true;
      ec = bhttp::error::body_limit;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  http::Request req_;
  bhttp::verb method_ = bhttp::verb::unknown;
  std::function<bool(std::uint64_t)> grow_;
  bool overBudget_ = false;
};

// The path and query of a request target; an absolute-form target ("http://host:port/path?q") is
// served like its path.
inline std::string_view OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      const auto rest = target.substr(scheme.size());
      const auto pos = rest.find('/');
      const auto query = rest.find('?');
      if (pos == std::string_view::npos || (query != std::string_view::npos && query < pos)) return "/";
      return rest.substr(pos);
    }
  }
  return target;
}

}  // namespace qlv::http::detail
