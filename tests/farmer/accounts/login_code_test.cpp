// Login codes: the format, the spellings that still verify, and the canonical form they are
// spent under.
#include "farmer/accounts/login_code.h"

#include <gtest/gtest.h>

#include "core/changeid.h"
#include "farmer/accounts/session_value.h"

namespace kelvane::farmer::accounts {
namespace {

using namespace std::chrono_literals;

// Signs login codes at one fixed instant and parses them back, so expiry can be tested to the
// millisecond without a real clock. Each test derives a key with sessionKey, takes a code from
// signLoginCode and gives its text, intact or altered, to parseLoginCode with an explicit time.
// The parser must return the account id and the canonical text, or nothing at all.
const TimePoint kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(LoginCode, FourCrockfordGroupsThatVerifyUnderTheirKey) {
  std::string key = sessionKey("secure");
  auto code = signLoginCode(key, 7, kNow + 5min);
  ASSERT_TRUE(code);
  std::vector<std::string> groups;
  size_t start = 0;
  // The loop stores a group only when a dash follows it, so the last group is pushed after the
  // loop.
  for (size_t dash; (dash = code->find('-', start)) != std::string::npos; start = dash + 1) {
    groups.push_back(code->substr(start, dash - start));
  }
  groups.push_back(code->substr(start));
  ASSERT_EQ(groups.size(), 4u) << *code;
  EXPECT_EQ(groups[0], "7");
  // 1'800'000'000 plus five minutes (300 s) gives 1'800'000'300.
  EXPECT_EQ(groups[1], core::encodeCrock32(1'800'000'300));
  EXPECT_LE(groups[2].size(), 4u);
  // Thirteen base-32 digits carry 65 bits, enough for any 64-bit number.
  EXPECT_LE(groups[3].size(), 13u);
  for (const auto& g : groups) {
    EXPECT_EQ(g.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << g;
  }
  auto got = parseLoginCode(key, *code, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->accountID, 7);
  EXPECT_EQ(got->canonical, *code);
  EXPECT_FALSE(parseLoginCode(sessionKey("changed"), *code, kNow)) << "another SECURE_KEY";
  EXPECT_FALSE(parseLoginCode("", *code, kNow));
  // The limit is inclusive here, unlike a session value, which is refused a fraction into its
  // expiry second.
  EXPECT_TRUE(parseLoginCode(key, *code, kNow + 5min)) << "the expiry second itself";
  EXPECT_FALSE(parseLoginCode(key, *code, kNow + 5min + 1ms)) << "past the expiry";
}

TEST(LoginCode, OtherSpellingsVerifyAndShareOneCanonicalForm) {
  std::string key = sessionKey("secure");
  // Find a code whose text holds a 0 and a 1, so that O, I and L have something to stand for.
  std::string code;
  // The bound turns a search without a match into a failed assertion below instead of an endless
  // loop.
  for (int i = 0; i < 2000 && code.empty(); i++) {
    auto c = signLoginCode(key, 16 + i, kNow + 5min);
    ASSERT_TRUE(c);
    if (c->find('0') != std::string::npos && c->find('1') != std::string::npos) code = *c;
  }
  ASSERT_FALSE(code.empty());
  std::string withO = code, withL = code, withI = code;
  std::replace(withO.begin(), withO.end(), '0', 'O');
  std::replace(withL.begin(), withL.end(), '1', 'l');
  std::replace(withI.begin(), withI.end(), '1', 'I');
  // Leading zeros do not change a group's value, so they must vanish from the canonical form: a
  // code starting 7-1 would become 007-01.
  std::string zeros = "00" + code;
  zeros.insert(zeros.find('-') + 1, "0");
  for (const std::string& spelling :
       {code, lower(code), withO, lower(withO), withL, withI, zeros}) {
    auto got = parseLoginCode(key, spelling, kNow);
    ASSERT_TRUE(got) << spelling;
    EXPECT_EQ(got->canonical, code) << spelling;
  }
}

TEST(LoginCode, MalformedOrAlteredCodesAreRefused) {
  std::string key = sessionKey("secure");
  auto code = signLoginCode(key, 12345, kNow + 5min);
  ASSERT_TRUE(code);
  std::string digitChanged = *code;
  char& last = digitChanged.back();
  // Picks a different final digit that is still in the alphabet, so the code is refused for its
  // value and not for its spelling. Z becomes Y, 9 becomes A, and H would step to I, which the
  // next line turns into B.
  last = last == 'Z' ? 'Y' : static_cast<char>(last == '9' ? 'A' : last + 1);
  if (last == 'I' || last == 'L' || last == 'O' || last == 'U') last = 'B';
  // Covers wrong group counts, empty groups, a letter outside the alphabet, a trailing space, a
  // changed digit, and account 1 put in front of the groups signed for account 12345.
  const std::string cases[] = {
      "",           "1-2-3",
      *code + "-1", "-" + *code,
      *code + "-",  code->substr(0, code->rfind('-')) + "-",
      "1-2-3-U",    *code + " ",
      digitChanged, "1-" + code->substr(code->find('-') + 1),
  };
  for (const auto& c : cases) EXPECT_FALSE(parseLoginCode(key, c, kNow)) << c;
}

}  // namespace
}  // namespace kelvane::farmer::accounts
