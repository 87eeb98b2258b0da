// `kelvane login` against the real schema: who gets a code, the bootstrap of the first
// operator, and the link it prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "accounts_fixture.h"
#include "farmer/accounts/login_code.h"
#include "farmer/accounts/login_command.h"

namespace kelvane::farmer::accounts {
namespace {

using ::testing::MatchesRegex;

// Runs LoginCode against the test database and compares what it prints or refuses with the account
// rows it leaves. The code() helper supplies the environment from a map and folds both outcomes
// into one string, with failures prefixed by "error: ". The tests then vary which accounts exist
// and are active before the call, since that decides between bootstrapping, reactivating and
// refusing.
class LoginCommandTest : public testing::AccountsTest {
 protected:
  std::string code(const std::string& email, EnvMap extra = {}) {
    EnvMap vars = {{"DATABASE_URL", url()},
                   {"SECURE_KEY", "secure"},
                   {"FARMER_URL", "https://kelvane.example//"}};
    // Overrides come last so that a test can blank a default, as the SECURE_KEY case does.
    for (auto& [k, v] : extra) vars[k] = v;
    std::ostringstream out;
    Status st = LoginCode(
        email,
        [&](std::string_view k) {
          auto it = vars.find(k);
          return it == vars.end() ? std::string() : it->second;
        },
        out, "/nonexistent/env");
    return st ? out.str() : "error: " + st.error().message();
  }
};

TEST_F(LoginCommandTest, BootstrapsTheFirstOperatorThenOnlyKnownAccounts) {
  std::string first = code("  ann@example.com ");
  // The pattern must match the whole output. It also shows the two trailing slashes of FARMER_URL
  // reduced to a single separator.
  EXPECT_THAT(first, MatchesRegex("Click or copy-paste this link within 5 minutes:\n"
                                  "https://kelvane\\.example/login/confirm\\?code="
                                  "[0-9A-Z]+-[0-9A-Z]+-[0-9A-Z]+-[0-9A-Z]+\n"));
  db::Rows r = must("SELECT id, external_id, active FROM account");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text(1), "local:ann@example.com");
  EXPECT_TRUE(r[0].boolean(2));

  // The printed code verifies in a farmer with the same SECURE_KEY.
  std::string c = first.substr(first.find("code=") + 5);
  // Drops the newline that ends the printed link, which would otherwise be parsed as part of the
  // code.
  c.pop_back();
  auto v = parseLoginCode(sessionKey("secure"), c, std::chrono::system_clock::now());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->accountID, r[0].int64(0));

  // Ann is active by now, so an unknown address no longer creates an account.
  EXPECT_EQ(code("bob@example.com"), "error: no account holds bob@example.com");
  person("new@example.com", false);
  // The lookup ignores letter case, but the message repeats the address as it was typed.
  EXPECT_EQ(code("NEW@example.com"),
            "error: NEW@example.com is not active on this kelvane; activate it on /settings first");
  EXPECT_THAT(code("ANN@example.com"), ::testing::StartsWith("Click")) << "any letter case";
  // Ann and the inactive person; the refusal for bob left no row behind.
  EXPECT_EQ(count("SELECT 1 FROM account"), 2);
}

TEST_F(LoginCommandTest, WhileNoPersonIsActiveAnInactiveOneIsReactivated) {
  int64_t runner = service("runner");
  int64_t ann = person("ann@example.com", false);
  EXPECT_THAT(code("ann@example.com"), ::testing::StartsWith("Click"));
  EXPECT_TRUE(must("SELECT active FROM account WHERE id = $1", {ann})[0].boolean(0));
  // Only the person named is activated; the service account must read inactive afterwards.
  EXPECT_FALSE(must("SELECT active FROM account WHERE id = $1", {runner})[0].boolean(0));
}

TEST_F(LoginCommandTest, ACodeNeedsTheSecureKey) {
  EXPECT_EQ(code("ann@example.com", {{"SECURE_KEY", ""}}),
            "error: SECURE_KEY is unset; a code signs nothing without it");
}

}  // namespace
}  // namespace kelvane::farmer::accounts
