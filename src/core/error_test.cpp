/*
 * Checks that Is matches sentinels by node identity through Errorf wrapping and Join. It also
 * checks that Join writes one line per non-empty error and that the empty error behaves as no
 * error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace qlv::core {
namespace {

// These are made once at load, and every check compares against these exact nodes.
const Error ErrA = Error::New("a failed");
const Error ErrB = Error::New("b failed");

// Sentinels match by identity through wrapping and joining, never by text.
TEST(ErrorTest, IsWalksTheChainOfCauses) {
  const Error sameText = Error::New("a failed");
  EXPECT_FALSE(Is(sameText, ErrA));

  // The inner Errorf keeps ErrA as a cause and the outer one keeps the inner, so Is reaches ErrA
  // two levels down while the text is flat.
  const Error wrapped = Errorf("outer: {}", Errorf("middle {}: {}", 3, ErrA));
  EXPECT_EQ(wrapped.Text(), "outer: middle 3: a failed");
  EXPECT_TRUE(Is(wrapped, ErrA));
  EXPECT_FALSE(Is(wrapped, ErrB));

  const Error both = Errorf("{} and {}", ErrA, ErrB);
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_TRUE(Is(both, ErrB));
}

TEST(ErrorTest, JoinGivesOneLinePerErrorAndSkipsEmpty) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error{}, Error{}}));
  // The empty error in the middle is dropped, so the text has two lines and not a blank one
  // between them.
  const Error joined = Join({ErrA, Error{}, Errorf("x: {}", ErrB)});
  EXPECT_EQ(joined.Text(), "a failed\nx: b failed");
  EXPECT_TRUE(Is(joined, ErrB));
  // The joined error keeps its newline inside the new text and stays a cause, so Is still finds
  // ErrA through it.
  const Error nested = Errorf("invalid dataset at {}[{}]: {}", "d", 0, joined);
  EXPECT_EQ(nested.Text(), "invalid dataset at d[0]: a failed\nx: b failed");
  EXPECT_TRUE(Is(nested, ErrA));
}

TEST(ErrorTest, EmptyErrorIsNoError) {
  Error none;
  EXPECT_TRUE(none.Ok());
  EXPECT_TRUE(Is(none, Error{}));
  EXPECT_FALSE(Is(ErrA, Error{}));
  EXPECT_EQ(Errorf("plain {}", 1).Causes().size(), 0u);
  // An empty error passed as an argument is not kept as a cause.
  EXPECT_EQ(Errorf("x{}", none).Causes().size(), 0u);
}

}  // namespace
}  // namespace qlv::core
