// Tokens against the real schema: what is stored, who a token authenticates, and its
// revocation.
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "farmer/accounts/tokens.h"

namespace kelvane::farmer::accounts {
namespace {

// Makes tokens through the fixture and checks the row each one leaves and which account it
// authenticates. The tests compare three views of a token: the text handed to its holder, the hash
// in its row, and what validating, revoking or listing answers. Account and revocation state is
// also changed straight in the tables between calls, so that a later validation of the same token
// text has to see it. Validation itself writes the times of use, which makes the order of calls
// matter wherever those columns are counted.
class TokensDbTest : public testing::AccountsTest {
 protected:
  std::optional<Account> validate(std::string_view t) {
    auto r = validateToken(ctx_, pool(), t);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
};

TEST_F(TokensDbTest, IssuedTokensAre48HexOfWhichOnlyTheHashIsKept) {
  int64_t ann = person("ann@example.com");
  std::string t = tokenOf(ann);
  ASSERT_EQ(t.size(), 48u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  // This second token also puts a second row in the table. Ordering by id then makes rows[0] the
  // row of t, the one whose hash is compared.
  EXPECT_NE(tokenOf(ann), t);
  db::Rows rows = must("SELECT token_hash FROM token ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text(0), hashToken(t));
  EXPECT_EQ(rows[0].text(0).size(), 64u);
  EXPECT_EQ(count("SELECT 1 FROM token WHERE token_hash = $1", {t}), 0);
}

TEST_F(TokensDbTest, ValidatesLiveTokensOfHoldersWhoMayAuthenticate) {
  int64_t ann = person("ann@example.com", true, "Ann"), off = person("off@example.com", false);
  int64_t runner = service("runner");
  std::string annT = tokenOf(ann), offT = tokenOf(off), runnerT = tokenOf(runner);
  std::string revoked = tokenOf(ann);
  must("UPDATE token SET revoked_at = now() WHERE token_hash = $1", {hashToken(revoked)});
  struct Case {
    std::string what, token;
    std::optional<int64_t> holder;
  };
  const Case cases[] = {
      {"an active person's", annT, ann},
      {"a service's", runnerT, runner},
      {"a deactivated person's", offT, std::nullopt},
      {"revoked", revoked, std::nullopt},
      {"the hash instead of the token", hashToken(annT), std::nullopt},
      {"unknown", std::string(48, '0'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Three of the seven cases match a row that is not revoked: annT, runnerT and offT. They give
  // the count of 3 uses below; the revoked token and the three texts that match no row leave no
  // time of use.
  for (const auto& c : cases) {
    auto got = validate(c.token);
    EXPECT_EQ(got ? std::optional(got->ID) : std::nullopt, c.holder) << c.what;
  }
  // A use is recorded for the deactivated one too; never an API use.
  EXPECT_EQ(count("SELECT 1 FROM token WHERE last_used_at IS NOT NULL"), 3);
  EXPECT_EQ(count("SELECT 1 FROM token WHERE last_api_at IS NOT NULL"), 0);

  // Reactivated, the same token works again; deactivated again, it stops.
  markActive(off, true);
  EXPECT_TRUE(validate(offT));
  markActive(ann, false);
  EXPECT_FALSE(validate(annT));
  EXPECT_TRUE(validate(runnerT)) << "a service's token keeps working";
}

TEST_F(TokensDbTest, TheAPIsUseIsMarkedApartForHoldersWhoMayAuthenticate) {
  std::string ann = tokenOf(person("ann@example.com")),
              off = tokenOf(person("off@example.com", false));
  // The star opens the Result, so the expectation is on the optional account inside. Both tokens
  // get a time of use, but only Ann's also gets an API time, because Off is deactivated.
  EXPECT_TRUE(*validateToken(ctx_, pool(), ann, TokenChannel::api));
  EXPECT_FALSE(*validateToken(ctx_, pool(), off, TokenChannel::api));
  EXPECT_EQ(count("SELECT 1 FROM token WHERE last_used_at IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT 1 FROM token WHERE last_api_at IS NOT NULL AND token_hash = $1",
                  {hashToken(ann)}),
            1);
  EXPECT_EQ(count("SELECT 1 FROM token WHERE last_api_at IS NOT NULL"), 1);
}

TEST_F(TokensDbTest, ListsLiveFirstThenNewestAndRevokesOnce) {
  int64_t ann = person("ann@example.com", true, "Ann"), runner = service("runner");
  tokenOf(ann);
  tokenOf(runner);
  std::string third = tokenOf(person("bob@example.com"));
  // Makes a higher id older, so newest first is neither insertion order nor its reverse. The
  // runner's row comes before Bob's for its age, and Ann's, the newest of all, still comes last
  // because it is revoked.
  must("UPDATE token SET created_at = now() - (id || ' minutes')::interval");
  int64_t firstID = must("SELECT min(id) FROM token")[0].int64(0);

  auto holder = revokeToken(ctx_, pool(), firstID);
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(*holder);
  EXPECT_EQ((*holder)->ID, ann);
  EXPECT_EQ((*holder)->actor(), "ann@example.com");
  auto again = revokeToken(ctx_, pool(), firstID);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "revoked already";
  // An id with no row is answered like a second revocation: a successful Result holding no
  // account.
  auto unknown = revokeToken(ctx_, pool(), firstID + 100);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  auto list = listTokens(ctx_, pool());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Holder, "runner");
  EXPECT_EQ((*list)[1].Holder, "bob@example.com");
  EXPECT_EQ((*list)[2].Holder, "Ann");
  EXPECT_FALSE((*list)[0].Revoked());
  EXPECT_TRUE((*list)[2].Revoked());
  EXPECT_EQ((*list)[2].AccountID, ann);
  EXPECT_FALSE((*list)[0].LastUsedAt);
  // The revoked row stays.
  EXPECT_EQ(count("SELECT 1 FROM token WHERE revoked_at IS NOT NULL"), 1);
  EXPECT_TRUE(validate(third));
}

}  // namespace
}  // namespace kelvane::farmer::accounts
