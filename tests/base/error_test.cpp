/*
 * Checks that errors stay recognisable after context is put in front of them. Wrapping joins the
 * texts with a colon, while is, findKind and codeOf look down the chain of causes for an identity,
 * a kind or a code.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

const Error errSentinel("not green");
const ErrorKind kRefusal{"refusal"};

TEST(Error, WrapKeepsSentinelIdentityAndText) {
  Error e = wrap("merging", wrap("requiring green", errSentinel));
  EXPECT_EQ(e.message(), "merging: requiring green: not green");
  EXPECT_TRUE(is(e, errSentinel));
  // Same text, different identity: never matched.
  EXPECT_FALSE(is(Error("not green"), errSentinel));
  EXPECT_FALSE(is(wrap("x", Error("not green")), errSentinel));
}

TEST(Error, KindAndCodeFoundThroughWrapping) {
  Error inner("slug taken", &kRefusal, "23505");
  Error e = wrap("registering", inner);
  ASSERT_NE(findKind(e, kRefusal), nullptr);
  // findKind returns the inner error itself, so its message lacks the "registering" prefix.
  EXPECT_EQ(findKind(e, kRefusal)->message(), "slug taken");
  EXPECT_EQ(codeOf(e), "23505");
  EXPECT_EQ(findKind(Error("x"), kRefusal), nullptr);
  EXPECT_EQ(codeOf(Error("x")), "");
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool good) -> Result<int> {
    // fail wraps as wrap does, so the sentinel can still be matched through the Result.
    if (!good) return fail("reading", errSentinel);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_TRUE(is(f(false).error(), errSentinel));
  EXPECT_EQ(errorf("exit status {}", 3).message(), "exit status 3");
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(Error, OwnTextStillWrapsCause) {
  Error cause("exit status 1", &kRefusal, "42P01");
  // The message is given whole and the cause is attached apart from it: the cause adds nothing to
  // the text, yet its identity, kind and code are found two levels down.
  Error e("git log: exit status 1: fatal: bad revision", wrap("inner", cause));
  EXPECT_EQ(e.message(), "git log: exit status 1: fatal: bad revision");
  EXPECT_TRUE(is(e, cause));
  EXPECT_NE(findKind(e, kRefusal), nullptr);
  EXPECT_EQ(codeOf(e), "42P01");
}

}  // namespace
}  // namespace kelvane
