// The broker endpoint URL: its parts, the form with credentials put in, and the masked form that may be
// logged or put into an error text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qlv::amqp {

struct Endpoint {
  std::string scheme;  // lower case; empty when the URL names none
  std::string user;    // decoded
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // empty: the scheme's default
  std::string rest;  // path, query and fragment as written
};

// Splits "scheme://[user[:password]@]host[:port][/rest]". A text without "://" is taken as a host with an
// optional port. Fails on control characters, bad percent escapes, a missing host or a bad port.
core::Expected<Endpoint> ParseEndpoint(std::string_view url);

// The URL text of e, with user and password percent-encoded.
std::string FormatEndpoint(const Endpoint& e);

// The URL with any password replaced by "xxxxx"; a text that does not parse is returned unchanged when it
// has no "@" (it then holds no user information), else as "<unparsable url>".
std::string RedactEndpoint(std::string_view url);

// Whether the scheme uses TLS ("amqps", "amqp+ssl"), and its default port.
bool IsTLSScheme(std::string_view scheme);
std::string DefaultPort(std::string_view scheme);

}  // namespace qlv::amqp
