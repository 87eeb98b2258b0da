// The signed session value: what verifies, and every way a value can fail to.
#include "farmer/accounts/session_value.h"

#include <gtest/gtest.h>

namespace kelvane::farmer::accounts {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Builds session values of the form id:expiry.signature and checks that parseSession returns the
// account id only for an unexpired value signed with the same key. Key derivation and the
// signature's text form are tested first, since the later tests assemble their own values from
// them. The fixed time carries a quarter second so that comparisons within a single second are
// exercised too.
const TimePoint kNow = system_clock::time_point(std::chrono::seconds(1'800'000'000)) + 250ms;

TEST(SessionKey, FixedLengthAndEmptyForNoSecret) {
  // An empty secret gives an empty key, which parseSession must refuse to verify with.
  EXPECT_EQ(sessionKey("").size(), 0u);
  EXPECT_EQ(sessionKey("s").size(), 32u);
  EXPECT_EQ(sessionKey("s"), sessionKey("s"));
  EXPECT_NE(sessionKey("s"), sessionKey("t"));
}

TEST(Signature, UnpaddedURLSafeBase64Of43Characters) {
  std::string key = sessionKey("secure");
  // The explicit length keeps the zero byte and the y after it; without it the view would end at
  // x.
  for (std::string_view text :
       {std::string_view(""), std::string_view("1:2"), std::string_view("x\0y", 3)}) {
    std::string sig = signature(key, text);
    // Unpadded base64 needs 43 characters for 32 bytes: 256 bits at 6 bits each is 42.67, rounded
    // up.
    EXPECT_EQ(sig.size(), 43u);
    EXPECT_EQ(sig.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789-_"),
              std::string::npos)
        << sig;
  }
}

TEST(ParseSession, AcceptsOnlyLiveValuesSignedWithItsKey) {
  std::string key = sessionKey("secure"), other = sessionKey("other");
  std::string live = signSession(key, 42, kNow + 1s);
  std::string payload = live.substr(0, live.find('.'));
  // The expiry is cut to whole seconds: 1'800'000'001.25 is written as 1800000001.
  EXPECT_EQ(payload, "42:1800000001");
  struct Case {
    std::string what, value;
    std::optional<int64_t> want;
  };
  // The malformed payloads carry a valid signature, so only the parsing of the id and expiry can
  // refuse them. In the "this very second" case the stored expiry is 1800000000 while the time is
  // a quarter second later, so it has passed.
  const Case cases[] = {
      {"expiry one second ahead", live, 42},
      {"expiry one second past", signSession(key, 42, kNow - 1s), std::nullopt},
      {"expiry this very second, a fraction ago", signSession(key, 42, kNow), std::nullopt},
      {"negative account id", signSession(key, -7, kNow + 1h), -7},
      {"signed with another key", signSession(other, 42, kNow + 1h), std::nullopt},
      {"no dot", payload + signature(key, payload), std::nullopt},
      {"no colon", "421800000001." + signature(key, "421800000001"), std::nullopt},
      {"id not a number", "4x:1800000001." + signature(key, "4x:1800000001"), std::nullopt},
      {"expiry not a number", "42:18e8." + signature(key, "42:18e8"), std::nullopt},
      {"expiry past 64 bits",
       "42:99999999999999999999." + signature(key, "42:99999999999999999999"), std::nullopt},
      {"signature cut short", live.substr(0, live.size() - 1), std::nullopt},
      {"signature padded", live + "=", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSession(key, c.value, kNow), c.want) << c.what;
  }
  EXPECT_EQ(parseSession("", live, kNow), std::nullopt) << "an empty key verifies nothing";
  // Even a value signed with the empty key fails, so an unset secret cannot produce a working
  // session.
  EXPECT_EQ(parseSession("", signSession("", 1, kNow + 1h), kNow), std::nullopt);
}

TEST(ParseSession, OneCharacterChangedAnywhereIsRefused) {
  std::string key = sessionKey("secure");
  std::string value = signSession(key, 1234, kNow + 1h);
  ASSERT_EQ(parseSession(key, value, kNow), 1234);
  for (size_t i = 0; i < value.size(); i++) {
    std::string forged = value;
    // Every position is tried, separators included. The last signature character holds four used
    // bits and two spare ones, so turning A into B there changes only spare bits, and that must be
    // refused as well.
    forged[i] = forged[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(parseSession(key, forged, kNow), std::nullopt) << "position " << i << ": " << forged;
  }
}

TEST(PastSecond, ComparesWithoutOverflow) {
  EXPECT_FALSE(pastSecond(kNow, 1'800'000'001));
  EXPECT_TRUE(pastSecond(kNow, 1'800'000'000));
  // Exactly on the second is not yet past; a fraction later, as in the check above, it is.
  EXPECT_FALSE(pastSecond(system_clock::time_point(std::chrono::seconds(5)), 5));
  // Converting the extreme values to the clock's finer ticks would overflow, so the comparison has
  // to work without that.
  EXPECT_FALSE(pastSecond(kNow, INT64_MAX));
  EXPECT_TRUE(pastSecond(kNow, INT64_MIN));
}

}  // namespace
}  // namespace kelvane::farmer::accounts
