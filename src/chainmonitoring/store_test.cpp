/*
 * Tests the chain-monitoring store: name building with GetName, one shared object per check, kind,
 * title and subtitle, the walk order by title, logging of invalid names, error joining across a
 * walk, Reset, and concurrent use. Each test builds its own Store rather than the process-wide
 * one, so the tests share no metrics. The titles helper reads one check's entries back through
 * ForEachMetric as "kind:title" strings, which is how most tests check contents and order.
 */
#include "chainmonitoring/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/logging.h"

namespace qlv::chainmonitoring {
namespace {

// Returns "kind:title" for each metric filed under check, in walk order; entries of other checks
// are skipped and the walk's joined error is discarded.
std::vector<std::string> titles(Store& store, const std::string& check) {
  std::vector<std::string> out;
  store.ForEachMetric([&](const std::string& c, const std::shared_ptr<Identifiable>& m) -> core::Error {
    if (c == check) out.push_back(std::string(String(m->GetMetricType())) + ":" + m->GetTitle());
    return {};
  });
  return out;
}

TEST(GetNameTest, JoinsWithUnderscore) {
  EXPECT_EQ(GetName(Prefix::FromRS, "VOZ"), "FromRS_VOZ");
  EXPECT_EQ(GetName(Prefix::ToVORA, "AMQP"), "ToVORA_AMQP");
  EXPECT_EQ(GetName(Prefix::FromRS, std::string("VOZ_hvac2")), "FromRS_VOZ_hvac2");
  // With no names GetName gives the prefix text alone, with no trailing underscore.
  EXPECT_EQ(GetName(Prefix::ToRS), "ToRS");
  EXPECT_EQ(GetName(Prefix::FromVORA, "a", "b"), "FromVORA_a_b");
}

// The same (check, title, subtitle, kind) is one object; kinds and checks keep metrics apart.
TEST(StoreTest, IdentityPerCheckTitleSubtitleAndKind) {
  Store store;
  auto a = store.Rate("svc", "FromRS_VOZ", "kwx_measurements");
  auto b = store.Rate("svc", "FromRS_VOZ", "kwx_measurements");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  a->Increment();
  b->Increment();
  EXPECT_EQ(a->GetValue(), 2u);

  auto gauge = store.Gauge("svc", "FromRS_VOZ", "kwx_measurements");
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(store.Gauge("svc", "FromRS_VOZ", "kwx_measurements"), gauge);
  EXPECT_NE(store.Rate("other", "FromRS_VOZ", "kwx_measurements"), a);
  // An empty subtitle wants the identifier {title} alone, so this creates a separate entry rather
  // than finding a.
  EXPECT_NE(store.Rate("svc", "FromRS_VOZ", ""), a);  // no subtitle is another identifier
  // "FromRS_VOZ" sorts before "FromRS_VOZ,kwx_measurements" as its prefix, and the rate and gauge
  // with equal titles keep their filing order, rate first.
  EXPECT_EQ(titles(store, "svc"),
            (std::vector<std::string>{"rate:FromRS_VOZ", "rate:FromRS_VOZ,kwx_measurements",
                                      "gauge:FromRS_VOZ,kwx_measurements"}));
}

// Lists are ordered by GetTitle() in byte order; equal titles keep their filing order.
TEST(StoreTest, WalkOrder) {
  Store store;
  store.Rate("c", "b", "");
  store.Gauge("c", "a", "x");
  store.Rate("c", "a", "");
  store.Rate("c", "a", "x");
  store.Gauge("c", "FromRS_VOZ_hvac1", "trainmode_Normal");
  store.Rate("c", "FromRS_VOZ", "kwx_measurements");
  // Byte order puts uppercase 'F' before lowercase 'a', and "FromRS_VOZ," before "FromRS_VOZ_"
  // because ',' is below '_'; "gauge:a,x" precedes "rate:a,x" only because it was filed first.
  EXPECT_EQ(titles(store, "c"), (std::vector<std::string>{"rate:FromRS_VOZ,kwx_measurements",
                                                          "gauge:FromRS_VOZ_hvac1,trainmode_Normal", "rate:a",
                                                          "gauge:a,x", "rate:a,x", "rate:b"}));
}

TEST(StoreTest, InvalidNamesAreLoggedEveryTime) {
  logging::ScopedCapture cap;
  Store store;
  EXPECT_EQ(store.Rate("c", "From RS", "x"), nullptr);
  // The failed call filed nothing, so the repeat tries to create again and logs a second error.
  EXPECT_EQ(store.Rate("c", "From RS", "x"), nullptr);
  EXPECT_EQ(store.Gauge("c", "FromRS_VOZ_hvac 1", "trainmode_Normal"), nullptr);
  const auto rateLines = cap.Find("Cannot add Chain Monitoring rate metric");
  ASSERT_EQ(rateLines.size(), 2u);
  EXPECT_EQ(rateLines[0].level, logging::Level::kError);
  EXPECT_EQ(rateLines[0].Get("error"),
            "invalid title, contains spaces or special characters: title 'From RS', subtitle 'x'");
  EXPECT_TRUE(cap.Has(logging::Level::kError, "Cannot add Chain monitoring gauge metric"));
  // None of the failed calls left an entry behind.
  EXPECT_TRUE(titles(store, "c").empty());

  store.Rate("c", "ok", "");
  EXPECT_TRUE(cap.Has(logging::Level::kDebug, "Added Chain Monitoring rate metric ok"));
}

TEST(StoreTest, WalkJoinsCallbackErrorsAndReset) {
  Store store;
  store.Rate("c", "a", "");
  store.Rate("c", "b", "");
  int visited = 0;
  core::Error err = store.ForEachMetric([&](const std::string&, const std::shared_ptr<Identifiable>& m) {
    ++visited;
    return core::Errorf("bad {}", m->GetTitle());
  });
  EXPECT_EQ(visited, 2);
  // The two callback errors are joined in walk order, one per line.
  EXPECT_EQ(err.Text(), "bad a\nbad b");
  // No stat was filed, so the visitor is never called and the empty result tests false.
  EXPECT_FALSE(store.ForEachStat([](const std::string&, const std::shared_ptr<Identifiable>&) {
    return core::Error::New("never called");
  }));
  store.Reset();
  EXPECT_TRUE(titles(store, "c").empty());
}

// Lookups from several threads while a walk reads every metric: one object per name, no count lost.
TEST(StoreTest, ConcurrentLookupsAndWalks) {
  Store store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Four threads times 200 increments give 800 counts spread over five rate names, and each
        // thread adds its own gauge, so 5 + 4 = 9 entries in all.
        if (auto r = store.Rate("c", "FromRS_VOZ", "n" + std::to_string(i % 5))) r->Increment();
        if (auto g = store.Gauge("c", "g", std::to_string(t))) g->SetValue(i);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      // Renders every metric while the other threads create and update them, checking that reads
      // during a walk do not race with lookups.
      store.ForEachMetric([](const std::string&, const std::shared_ptr<Identifiable>& m) {
        (void)dynamic_cast<Marshaler&>(*m).MarshalLines();
        return core::Error{};
      });
    }
  });
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  // These lookups find the five existing rates rather than creating new ones, so the entry count
  // checked next is unchanged.
  for (int i = 0; i < 5; ++i) total += store.Rate("c", "FromRS_VOZ", "n" + std::to_string(i))->GetValue();
  EXPECT_EQ(total, 800u);
  EXPECT_EQ(titles(store, "c").size(), 9u);
}

}  // namespace
}  // namespace qlv::chainmonitoring
