/*
 * Checks hex digests against known values, and two ways of comparing secrets. constantTimeEqual
 * treats two empty strings as equal, whereas tokenMatches refuses an empty expected value whatever
 * is sent, so one cannot replace the other.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ConstantTimeEqual, EqualOnlyForTheSameText) {
  EXPECT_TRUE(constantTimeEqual("box-secret", "box-secret"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("box-secret", "box-secreT"));
  EXPECT_FALSE(constantTimeEqual("box-secret", "box-secret2"));
  EXPECT_FALSE(constantTimeEqual("box-secret", ""));
  // The explicit length keeps the embedded NUL, so the left side is three bytes long; a comparison
  // that stopped at the NUL would see "a" on both sides and match.
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), "a"));
}

// An unset secret admits nobody, not even a request that sends the empty value.
TEST(TokenMatches, EmptyWantMatchesNothing) {
  struct Case {
    std::string_view want, got;
    bool match;
  };
  const Case cases[] = {
      {"push-secret", "push-secret", true},
      {"push-secret", "push-secreT", false},
      {"push-secret", "", false},
      {"", "", false},
      {"", "anything", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tokenMatches(c.want, c.got), c.match) << c.want << " " << c.got;
}

}  // namespace
}  // namespace kelvane
