/*
 * Checks that wrapping an error extends its text yet keeps its identity. Inner fails with a
 * sentinel, Outer wraps that failure, and the tests then look for the sentinel by node rather than
 * by message. The rest covers causes placed mid-message, formatted failures and the empty success
 * value.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const Error kSentinel("ring buffer overflow: requested data was overwritten");

Result<int> Inner(bool fail) {
  if (fail) return Fail(kSentinel);
  return 7;
}

Result<int> Outer(bool fail) {
  auto r = Inner(fail);
  if (!r) return WrapFail("failed to read block", r.error());
  return *r * 2;
}

TEST(ErrorTest, WrapKeepsCauseAndText) {
  auto r = Outer(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to read block: ring buffer overflow: requested data was overwritten");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_TRUE(r.error().Cause()->SameAs(kSentinel));
  // The success path: Inner gives 7 and Outer doubles it.
  EXPECT_EQ(*Outer(false), 14);
}

TEST(ErrorTest, SentinelRecognisedThroughAnyWrapping) {
  // Three layers put four nodes in the chain; Is steps through a, b and c before it reaches the
  // sentinel.
  Error wrapped = Error::Wrap("a", Error::Wrap("b", Error::Wrap("c", kSentinel)));
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_EQ(wrapped.Message(), "a: b: c: ring buffer overflow: requested data was overwritten");

  // The same text is not the same error.
  Error lookalike("ring buffer overflow: requested data was overwritten");
  // Constructing from text allocates a new node, and Is compares nodes, so equal wording does not
  // match.
  EXPECT_FALSE(lookalike.Is(kSentinel));
  EXPECT_FALSE(wrapped.Is(lookalike));

  // A copy is the same error.
  Error copy = kSentinel;
  EXPECT_TRUE(copy.Is(kSentinel));
}

TEST(ErrorTest, WrapInsideMessageAndFormatting) {
  // A cause placed in the middle of a message keeps its identity.
  Error e(fmt::format("device {} failed ({}), giving up", "mic", kSentinel.Message()), kSentinel);
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_EQ(fmt::format("{}", e),
            "device mic failed (ring buffer overflow: requested data was overwritten), giving up");
  auto f = Failf("unknown device {}", 3);
  EXPECT_EQ(f.error().Message(), "unknown device 3");
  EXPECT_EQ(f.error().Cause(), nullptr);
}

TEST(ErrorTest, StatusOk) {
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
  Status bad = Fail("x");
  EXPECT_EQ(bad.error().Message(), "x");
}

}  // namespace
}  // namespace qv
