/*
 * Lowers the process's soft open-file limit to half the hard one, calls RaiseOpenFileLimit, and
 * checks both the returned and the actual limits. Afterwards it restores the limits read at the
 * start.
 */
#include "core/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace qlv::core {
namespace {

// A soft limit below the hard one is raised to it.
TEST(LimitsTest, RaisesSoftOpenFileLimitToHard) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  // Halving makes the soft limit strictly lower (for example, hard 4096 gives soft 2048), so the
  // call has to raise it.
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto got = RaiseOpenFileLimit();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->soft, static_cast<std::uint64_t>(before.rlim_max));
  EXPECT_EQ(got->hard, static_cast<std::uint64_t>(before.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // The limit is process-wide, so the original is set back before leaving.
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace qlv::core
