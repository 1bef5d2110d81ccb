/*
 * Checks that Headers matches names regardless of case: Get gives the first of two duplicates, Set
 * merges them into one field, and Del removes it.
 */
#include "http/http.h"

#include <gtest/gtest.h>

namespace qlv::http {
namespace {

TEST(Headers, CaseInsensitiveSetAddDel) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  h.Set("X-A", "3");
  EXPECT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.Get("x-a"), "3");
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
}

}  // namespace
}  // namespace qlv::http
