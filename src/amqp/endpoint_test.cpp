#include "amqp/endpoint.h"

#include <gtest/gtest.h>

#include "amqp/connection.h"

namespace qlv::amqp {
namespace {

// Parsing splits the parts a dial needs and decodes user information.
TEST(EndpointTest, Parses) {
  struct Case {
    std::string url;
    std::string scheme, user, password, host, port;
    bool hasUser, hasPassword;
  };
  const Case cases[] = {
      {"amqp://broker:5672", "amqp", "", "", "broker", "5672", false, false},
      {"AMQPS://u:p%40ss@host.example/path", "amqps", "u", "p@ss", "host.example", "", true, true},
      {"amqp+ssl://user@[::1]:5671", "amqp+ssl", "user", "", "::1", "5671", true, false},
      {"localhost:5672", "", "", "", "localhost", "5672", false, false},
      {"amqps://a:@h", "amqps", "a", "", "h", "", true, true},
  };
  for (const auto& c : cases) {
    auto e = ParseEndpoint(c.url);
    ASSERT_TRUE(e) << c.url;
    EXPECT_EQ(e->scheme, c.scheme) << c.url;
    EXPECT_EQ(e->user, c.user) << c.url;
    EXPECT_EQ(e->password, c.password) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->hasUser, c.hasUser) << c.url;
    EXPECT_EQ(e->hasPassword, c.hasPassword) << c.url;
  }
  for (const char* bad : {"amqp://h:port", "amqp://u:%zz@h", "amqp://h\n", "://h", "amqp://[::1"}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
}

// Credentials are encoded by URL rules on the way in and masked on the way out.
TEST(EndpointTest, FormatsAndRedacts) {
  Endpoint e{.scheme = "amqps",
             .user = "Root Manage",
             .password = "a/b:c@d",
             .hasUser = true,
             .hasPassword = true,
             .host = "ns.servicebus.windows.net",
             .port = "",
             .rest = ""};
  std::string url = FormatEndpoint(e);
  EXPECT_EQ(url, "amqps://Root%20Manage:a%2Fb%3Ac%40d@ns.servicebus.windows.net");
  auto back = ParseEndpoint(url);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, "a/b:c@d");
  EXPECT_EQ(RedactEndpoint(url), "amqps://Root%20Manage:xxxxx@ns.servicebus.windows.net");
  EXPECT_EQ(RedactEndpoint("amqp://h:1"), "amqp://h:1");
  EXPECT_EQ(RedactEndpoint("amqp://u@h"), "amqp://u@h");
  EXPECT_EQ(RedactEndpoint("amqp://u:secret@h:%zz"), "<unparsable url>");
}

// The JSON form has exactly the documented members in order and never a credential.
TEST(ConfigTest, JSONForm) {
  Config c;
  c.url = "amqp://h";
  c.authentication = "SASL";
  c.credential = "user";
  c.secret = "top-secret";
  c.send_timeout = std::chrono::seconds(10);
  c.max_failures_until_reconnect = 7;
  c.max_timeouts_until_reconnect = 3;
  c.identifier = "id";
  c.debug_tls = true;
  EXPECT_EQ(ConfigToJSON(c),
            R"({"Url":"amqp://h","Authentication":"SASL","SendTimeout":10000000000,"ReceiveTimeout":0,)"
            R"("AcceptMessageTimeout":0,"MaxTimeoutsUntilReconnect":3,"Identifier":"id","DebugTLS":true})");
}

}  // namespace
}  // namespace qlv::amqp
