#include "core/path.h"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

namespace qlv::core {
namespace {

// Paths are cleaned lexically and a leading "/" in the name stays under the base directory.
TEST(JoinPathTest, CleansLexically) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/etc/enum", "a.yml", "/etc/enum/a.yml"},
      {"/etc/enum/", "/a.yml", "/etc/enum/a.yml"},
      {"/etc//enum/.", "./sub//a.yml", "/etc/enum/sub/a.yml"},
      {"/etc/enum", "sub/../a.yml", "/etc/enum/a.yml"},
      {"/etc/enum", "../a.yml", "/etc/a.yml"},
      {"/", "../../a.yml", "/a.yml"},
      {"rel", "../../a.yml", "../a.yml"},
      {"", "/a.yml", "/a.yml"},
      {"", "./x/../a.yml", "a.yml"},
      {"/etc/enum", "", "/etc/enum"},
  };
  for (const auto& [base, name, want] : cases) EXPECT_EQ(JoinPath(base, name), want) << base << " + " << name;
}

}  // namespace
}  // namespace qlv::core
