/*
 * Table-driven checks of change ids in both directions: changeID writes a slug and counter as
 * text, parseChangeID splits such text again, and decodeCrock32 reads the base-32 counter on its
 * own. In the two tables of readers an empty err marks a row that must succeed, and the expected
 * values are compared only for those rows. The last test chains parser and writer, so that
 * different accepted spellings of one id must end in the same text.
 */
#include "core/changeid.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane::core {
namespace {

// The largest counter takes 13 digits of five bits. Twelve of them cover 60 bits and leave four
// for the first, which is why it is written as F and twelve Zs.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ChangeID, Encodes) {
  struct Case {
    std::string_view slug;
    uint64_t num;
    std::string_view want;
  };
  // Worked rows: 47 is 1*32 + 15, so 1F, and 74 is 2*32 + 10, so 2A. The slug is upper-cased, with
  // its hyphens and underscores kept.
  const Case cases[] = {
      {"web", 0, "WEB-0"},
      {"web", 31, "WEB-Z"},
      {"web", 32, "WEB-10"},
      {"web", 47, "WEB-1F"},
      {"my-repo_2", 74, "MY-REPO_2-2A"},
      {"web", kMax, "WEB-FZZZZZZZZZZZZ"},
  };
  for (const Case& c : cases) EXPECT_EQ(changeID(c.slug, c.num), c.want);
}

TEST(DecodeCrock32, Table) {
  struct Case {
    std::string_view in;
    uint64_t want;
    std::string_view err;
  };
  // The value, not the length, decides overflow: zero padding passes, while G (16) before twelve
  // zeros is 16 * 2^60 = 2^64, the first number that does not fit.
  const Case cases[] = {
      {"0", 0, ""},
      {"1f", 47, ""},
      {"oIl", 33, ""},  // O reads as 0, I and L as 1
      {"10", 32, ""},
      {"0000000000000000001", 1, ""},  // leading zeros are harmless
      {"FZZZZZZZZZZZZ", kMax, ""},
      {"", 0, "bad base32: empty"},
      {"1U", 0, "bad base32: bad char U"},
      {"1-2", 0, "bad base32: bad char -"},
      {"1 ", 0, "bad base32: bad char  "},
      {"*", 0, "bad base32: bad char *"},
      {"\xe9", 0, "bad base32: bad char \xc3\xa9"},  // the byte shown as the character é
      // Past 64 bits: refused rather than wrapped onto a smaller number.
      {"G000000000000", 0, "bad base32: value overflows 64 bits"},
      {"10000000000000", 0, "bad base32: value overflows 64 bits"},
      {"ZZZZZZZZZZZZZZZZZZZZ", 0, "bad base32: value overflows 64 bits"},
  };
  for (const Case& c : cases) {
    auto got = decodeCrock32(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(ParseChangeID, Table) {
  struct Case {
    std::string_view in, repo;
    uint64_t num;
    std::string_view err;
  };
  // The last hyphen splits the id, so my-repo-2A gives my-repo and 2A. A leading hyphen leaves an
  // empty slug and a bad repo error, while a trailing one leaves no digits and fails in the
  // base-32 reader. The literal with \xa9 is cut in two because a hex escape would take the
  // following b as another digit.
  const Case cases[] = {
      {"WEB-1F", "web", 47, ""},
      {"my-repo-2A", "my-repo", 74, ""},
      {"web-01", "web", 1, ""},
      {"Web-1", "web", 1, ""},
      {"WEB-l", "web", 1, ""},
      {"A_b-0", "a_b", 0, ""},
      {"web", "", 0, "bad change id: want <slug>-<counter>"},
      {"", "", 0, "bad change id: want <slug>-<counter>"},
      {"-5", "", 0, "bad change id: bad repo"},
      {"web/x-1", "", 0, "bad change id: bad repo"},
      {"w\xc3\xa9"
       "b-1",
       "", 0, "bad change id: bad repo"},
      {"WEB-", "", 0, "bad base32: empty"},
      {"WEB-1U", "", 0, "bad base32: bad char U"},
      {"WEB-ZZZZZZZZZZZZZZ", "", 0, "bad base32: value overflows 64 bits"},
  };
  for (const Case& c : cases) {
    auto got = parseChangeID(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->Repo, c.repo) << c.in;
      EXPECT_EQ(got->Num, c.num) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(ParseChangeID, RoundTripNormalises) {
  for (std::string_view in : {"web-01", "Web-1", "WEB-l", "WEB-1"}) {
    auto got = parseChangeID(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(changeID(got->Repo, got->Num), "WEB-1");
  }
  // The slug has a hyphen of its own, so each counter, from zero to the largest, also tests the
  // split at the last one.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 32, kMax - 1, kMax}) {
    auto got = parseChangeID(changeID("a-b", n));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Repo, "a-b");
    EXPECT_EQ(got->Num, n);
  }
}

}  // namespace
}  // namespace kelvane::core
