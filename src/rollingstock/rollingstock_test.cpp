/*
 * Tests the environment cache and the identity lookups against the real process environment.
 * ScopedEnv sets or unsets each variable for one test and restores it afterwards. Most tests build
 * their own EnvCache, so earlier lookups cannot answer for them. One test goes through the
 * process-wide cache, and one drives a single cache from four threads.
 */
#include "rollingstock/rollingstock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace qlv::rollingstock {
namespace {

// Sets or unsets a variable for one test and restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The previous value is captured before the change so the destructor can restore it; an empty
    // optional means the variable was unset.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The identity functions: present, absent, empty and lower-case values, each with a fresh cache.
TEST(RollingStockTest, IdentityVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::optional<std::string> number;
    std::optional<std::string> wantType;  // nullopt: ErrNotFound
    std::optional<std::string> wantNumber;
  };
  const Case cases[] = {
      {"both present", "KWX", "4711", "KWX", "4711"},
      {"lower-case type is upper-cased, number kept as is", "kWx", " ab-12 ", "KWX", " ab-12 "},
      {"empty values count as present", "", "", "", ""},
      {"both absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"type absent", std::nullopt, "17", std::nullopt, "17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ScopedEnv objects are destroyed at the end of each iteration, restoring the variables
    // before the next case.
    ScopedEnv type(kRSUTypeVariable, c.type);
    ScopedEnv number(kRSUNumberVariable, c.number);
    // A fresh cache per case keeps values cached by an earlier case from answering this one.
    EnvCache env;
    const auto gotType = GetRollingStockRSUType(env);
    const auto gotNumber = GetRollingStockNumber(env);
    if (c.wantType) {
      ASSERT_TRUE(gotType.has_value()) << gotType.error().Text();
      EXPECT_EQ(*gotType, *c.wantType);
    } else {
      ASSERT_FALSE(gotType.has_value());
      EXPECT_TRUE(core::Is(gotType.error(), ErrNotFound));
      // Checks the message text as well as the error identity.
      EXPECT_EQ(gotType.error().Text(), "environment variable not found");
    }
    if (c.wantNumber) {
      ASSERT_TRUE(gotNumber.has_value()) << gotNumber.error().Text();
      EXPECT_EQ(*gotNumber, *c.wantNumber);
    } else {
      ASSERT_FALSE(gotNumber.has_value());
      EXPECT_TRUE(core::Is(gotNumber.error(), ErrNotFound));
    }
  }
}

// A present variable is read once; an absent one is read again at every lookup.
TEST(RollingStockTest, CacheKeepsOnlyPresentVariables) {
  const std::string present = "QLV_ROLLINGSTOCK_TEST_PRESENT";
  const std::string empty = "QLV_ROLLINGSTOCK_TEST_EMPTY";
  const std::string absent = "QLV_ROLLINGSTOCK_TEST_ABSENT";
  ScopedEnv p(present, "first");
  ScopedEnv e(empty, "");
  ScopedEnv a(absent, std::nullopt);
  EnvCache env;

  ASSERT_EQ(env.Lookup(present).value_or("?"), "first");
  ASSERT_EQ(env.Lookup(empty).value_or("?"), "");
  ASSERT_FALSE(env.Lookup(absent).has_value());

  ::setenv(present.c_str(), "second", 1);
  ::setenv(empty.c_str(), "filled", 1);
  ::setenv(absent.c_str(), "now here", 1);
  // present and empty were cached at their first lookup, so the changed environment is not seen;
  // absent was never cached, so it now reads the new value.
  EXPECT_EQ(env.Lookup(present).value_or("?"), "first");
  EXPECT_EQ(env.Lookup(empty).value_or("?"), "");
  EXPECT_EQ(env.Lookup(absent).value_or("?"), "now here");

  ::unsetenv(present.c_str());
  // Unsetting does not evict: the cached value outlives the variable.
  EXPECT_EQ(env.Lookup(present).value_or("?"), "first");
}

// The process-wide functions read the real environment through the shared cache.
TEST(RollingStockTest, ProcessWideCache) {
  ScopedEnv number(kRSUNumberVariable, "9001");
  ScopedEnv type(kRSUTypeVariable, "kwx");
  ASSERT_EQ(GetRollingStockNumber().value_or("?"), "9001");
  EXPECT_EQ(GetRollingStockRSUType().value_or("?"), "KWX");
  ::setenv(kRSUNumberVariable, "1234", 1);
  // The process cache kept "9001" from the lookup above, so the later setenv is not seen through
  // LookupEnv.
  EXPECT_EQ(LookupEnv(kRSUNumberVariable).value_or("?"), "9001");
  // ProcessEnv gives the same instance on every call.
  EXPECT_EQ(&ProcessEnv(), &ProcessEnv());
}

// Concurrent lookups of present and absent variables agree and do not race.
TEST(RollingStockTest, ConcurrentLookups) {
  ScopedEnv p("QLV_ROLLINGSTOCK_TEST_SHARED", "shared");
  ScopedEnv a("QLV_ROLLINGSTOCK_TEST_MISSING", std::nullopt);
  EnvCache env;
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, so the counters need no lock; joining before reading
  // makes their values visible.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const bool good = env.Lookup("QLV_ROLLINGSTOCK_TEST_SHARED").value_or("") == "shared" &&
                          !env.Lookup("QLV_ROLLINGSTOCK_TEST_MISSING").has_value();
        ok[t] += good ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each of a thread's 500 iterations must see the present value and the absent error.
  for (int n : ok) EXPECT_EQ(n, 500);
}

}  // namespace
}  // namespace qlv::rollingstock
