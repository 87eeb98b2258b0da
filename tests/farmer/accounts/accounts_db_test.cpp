// Service accounts and issuing tokens, against PostgreSQL.
#include <gtest/gtest.h>

#include "farmer/accounts/accounts.h"
#include "farmer/accounts/tokens.h"
#include "schema_fixture.h"

namespace kelvane::farmer::testing {
namespace {

using accounts::Account;

class AccountsDb : public SchemaTest {};

TEST_F(AccountsDb, AServiceAccountIsMadeOnFirstUseAndFoundAfterwards) {
  auto first = accounts::findServiceAccount(ctx_, pool(), "runner");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(first->ID, 0);
  EXPECT_EQ(first->Email, "");
  EXPECT_EQ(first->Name, "runner");
  EXPECT_FALSE(first->Active);
  EXPECT_TRUE(first->Service);
  EXPECT_TRUE(first->authorized());
  EXPECT_EQ(first->actor(), "runner");

  auto again = accounts::findServiceAccount(ctx_, pool(), "runner");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, first->ID);
  auto other = accounts::findServiceAccount(ctx_, pool(), "deployer");
  ASSERT_TRUE(other);
  EXPECT_NE(other->ID, first->ID);
  EXPECT_EQ(count("SELECT 1 FROM account"), 2);
  // People are a different kind of account, even with that name.
  must(
      "INSERT INTO account (external_id, email, name, active) VALUES ('local:p@x', 'p@x', "
      "'person', true)");
  auto service = accounts::findServiceAccount(ctx_, pool(), "person");
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->Service);
  EXPECT_EQ(count("SELECT 1 FROM account WHERE name = 'person'"), 2);
}

TEST_F(AccountsDb, ATokenIsShownOnceAndStoredAsItsHash) {
  auto runner = accounts::findServiceAccount(ctx_, pool(), "runner");
  ASSERT_TRUE(runner);
  auto token = accounts::createToken(ctx_, pool(), runner->ID);
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_EQ(token->size(), 48u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
  auto second = accounts::createToken(ctx_, pool(), runner->ID);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);

  EXPECT_EQ(count("SELECT 1 FROM token WHERE token_hash = $1 AND account_id = $2",
                  {accounts::hashToken(*token), runner->ID}),
            1);
  EXPECT_EQ(count("SELECT 1 FROM token WHERE token_hash = $1", {*token}), 0);
  // The service holds it, and may use it though it never signs in.
  auto holder = accounts::validateToken(ctx_, pool(), *token);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->ID, runner->ID);
}

TEST_F(AccountsDb, Failures) {
  auto orphan = accounts::createToken(ctx_, pool(), 999999);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().message().starts_with("insert token: ")) << orphan.error().message();
  EXPECT_EQ(count("SELECT 1 FROM token"), 0);

  must("DROP TABLE token");
  must("ALTER TABLE account RENAME TO account_gone");
  auto gone = accounts::findServiceAccount(ctx_, pool(), "runner");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("recording service account: "))
      << gone.error().message();
}

}  // namespace
}  // namespace kelvane::farmer::testing
