#include "core/excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace qlv::core {
namespace {

TEST(ExcerptTest, CutsLongValuesStatingTheirLength) {
  struct Case {
    std::string value;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      // Not inside a UTF-8 sequence: "é" is two bytes, the cut backs off before it.
      {"abc\xC3\xA9z", 4, "abc... (6 bytes)"},
      {std::string(16 << 20, 'x'), 1024, std::string(1024, 'x') + "... (16777216 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Excerpt(c.value, c.limit), c.want) << c.value.substr(0, 16);
  }
}

}  // namespace
}  // namespace qlv::core
