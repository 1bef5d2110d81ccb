#include "amqp/endpoint.h"

#include <algorithm>
#include <cctype>

namespace qlv::amqp {
namespace {

const core::Error ErrBadURL = core::Error::New("invalid url");

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

std::string userinfoEncode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool IsTLSScheme(std::string_view scheme) { return scheme == "amqps" || scheme == "amqp+ssl"; }

std::string DefaultPort(std::string_view scheme) { return IsTLSScheme(scheme) ? "5671" : "5672"; }

core::Expected<Endpoint> ParseEndpoint(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return core::Unexpected(ErrBadURL);
  }
  Endpoint e;
  std::string_view rest = url;
  if (auto pos = rest.find("://"); pos != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, pos);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
      return core::Unexpected(ErrBadURL);
    }
    for (char c : scheme) e.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    rest = rest.substr(pos + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.size() < rest.size()) e.rest = std::string(rest.substr(authority.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    e.hasUser = true;
    std::string_view user = info;
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      e.hasPassword = true;
      if (!percentDecode(info.substr(colon + 1), e.password)) return core::Unexpected(ErrBadURL);
    }
    if (!percentDecode(user, e.user)) return core::Unexpected(ErrBadURL);
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return core::Unexpected(ErrBadURL);
    e.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return core::Unexpected(ErrBadURL);
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      port.size() > 5) {
    return core::Unexpected(ErrBadURL);
  }
  e.port = std::string(port);
  return e;
}

std::string FormatEndpoint(const Endpoint& e) {
  std::string out;
  if (!e.scheme.empty()) out += e.scheme + "://";
  if (e.hasUser) {
    out += userinfoEncode(e.user);
    if (e.hasPassword) out += ":" + userinfoEncode(e.password);
    out += "@";
  }
  out += e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  if (!e.port.empty()) out += ":" + e.port;
  out += e.rest;
  return out;
}

std::string RedactEndpoint(std::string_view url) {
  auto parsed = ParseEndpoint(url);
  if (!parsed) {
    return url.find('@') == std::string_view::npos ? std::string(url) : std::string("<unparsable url>");
  }
  if (!parsed->hasPassword) return std::string(url);
  Endpoint e = *parsed;
  std::string out;
  if (!e.scheme.empty()) out += e.scheme + "://";
  out += userinfoEncode(e.user) + ":xxxxx@";
  out += e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  if (!e.port.empty()) out += ":" + e.port;
  out += e.rest;
  return out;
}

}  // namespace qlv::amqp
