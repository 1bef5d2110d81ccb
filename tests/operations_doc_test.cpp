// docs/operations.md is the operators' reference: every configuration key the decoder knows and every
// mapped environment variable must be described there.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/decode.h"
#include "config/loader.h"

namespace qlv::tests {
namespace {

std::string readDoc() {
  std::ifstream in(std::string(QLV_SOURCE_DIR) + "/docs/operations.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OperationsDocTest, DescribesEveryConfigurationKey) {
  const std::string doc = readDoc();
  ASSERT_FALSE(doc.empty());
  const auto keys = config::detail::KeyPaths();
  ASSERT_GT(keys.size(), 0u);
  for (const auto& key : keys) {
    // A table row that starts with the key in backticks and names its kind.
    const std::string row = "| `" + key.path + "` | " + key.kind + " |";
    EXPECT_NE(doc.find(row), std::string::npos)
        << "docs/operations.md lacks the row for " << key.path << " (" << key.kind << ")";
  }
}

TEST(OperationsDocTest, NamesEveryMappedEnvironmentVariable) {
  const std::string doc = readDoc();
  for (const auto& [variable, key] : config::NewEnvMapping()) {
    EXPECT_NE(doc.find("| `" + key + "` |"), std::string::npos) << key;
    EXPECT_NE(doc.find("| `" + variable + "` |"), std::string::npos) << variable << " for " << key;
  }
}

}  // namespace
}  // namespace qlv::tests
