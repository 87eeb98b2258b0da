// An account's git identity and actor, and an audit event's target.
#include "farmer/accounts/account.h"

#include <gtest/gtest.h>

#include "farmer/accounts/audit.h"
#include "farmer/repos/bare_repo.h"

namespace kelvane::farmer::accounts {
namespace {

// Checks, without a database, how the optional fields of plain Account and Audit values fall back
// to one another. A git identity, an actor and a target each come from the most telling field that
// is set, and end in a fixed text when none is. The cases build values in place and compare
// results, so they share no state and can run in any order.
TEST(Account, GitIdentity) {
  struct Case {
    const char* name;
    std::optional<Account> account;
    GitIdentity want;
  };
  const Case cases[] = {
      {"name and e-mail",
       Account{.Email = "ann@example.com", .Name = "Ann"},
       {"Ann", "ann@example.com"}},
      {"e-mail alone names it",
       Account{.Email = "bo@example.com"},
       {"bo@example.com", "bo@example.com"}},
      {"no e-mail: a no-reply address from the name",
       Account{.Name = "Release Team"},
       {"Release Team", "Release-Team@users.noreply.github.com"}},
      {"neither: the system", Account{}, {"kelvane", "kelvane@users.noreply.github.com"}},
      {"no account: the system", std::nullopt, {"kelvane", "kelvane@users.noreply.github.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gitIdentity(c.account), c.want) << c.name;
  EXPECT_EQ(systemIdentity(),
            (GitIdentity{std::string(repos::kSystemName), std::string(repos::kSystemEmail)}));
  // The space in the name becomes a hyphen in the address but stays in the name part.
  EXPECT_EQ(gitIdentity(Account{.Name = "Release Team"}).text(),
            "Release Team <Release-Team@users.noreply.github.com>");
}

TEST(Account, Actor) {
  EXPECT_EQ((Account{.Email = "a@x", .Name = "A"}).actor(), "a@x");
  EXPECT_EQ((Account{.Name = "runner"}).actor(), "runner");
  EXPECT_EQ(Account{}.actor(), "unknown");
}

TEST(Audit, Target) {
  // The change number is written in base 32: 47 = 1 * 32 + 15, and 15 is the digit F, so the
  // upper-cased slug gives WEB-1F.
  EXPECT_EQ((Audit{.Target = "local", .Repo = "web", .Num = 47}).target(), "WEB-1F");
  EXPECT_EQ((Audit{.Target = "local", .Repo = "web"}).target(), "local");
  // A number without a repo cannot name a change, so the fallback applies.
  EXPECT_EQ((Audit{.Num = 3}).target(), "kelvane");
  EXPECT_EQ(Audit{}.target(), "kelvane");
}

}  // namespace
}  // namespace kelvane::farmer::accounts
