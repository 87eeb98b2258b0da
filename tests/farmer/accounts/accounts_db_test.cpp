// Accounts and the audit trail against the real schema: lookups, the last-operator rule (also
// when two operators deactivate each other at once), and what record writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "accounts_fixture.h"
#include "farmer/accounts/accounts.h"
#include "farmer/accounts/audit.h"

namespace kelvane::farmer::accounts {
namespace {

using ::testing::ElementsAre;

// Runs the account functions and the audit writer against real tables, and tests the pure helpers
// beside them. Database tests seed rows through the fixture's person and service helpers, call the
// function under test on the shared pool, then read back its result or count rows with SQL.
// Results often nest: the outer one tells whether the query worked, the optional inside whether a
// row was found or changed. Several tests build on their own earlier steps, so their statements
// cannot be reordered.
class AccountsDbTest : public testing::AccountsTest {};

// One table drives three helpers, so each row shows how a single set of fields looks in the
// interface, in the audit trail and in a commit. The helpers also take a missing account, which
// gives the same results as a nameless one.
TEST(Account, DisplayActorAndGitIdentity) {
  struct Case {
    std::string what;
    std::optional<Account> a;
    std::string display, actor;
    GitIdentity git;
  };
  const Case cases[] = {
      {"a person",
       Account{.ID = 1, .Email = "ann@example.com", .Name = "Ann Lee"},
       "Ann Lee",
       "ann@example.com",
       {"Ann Lee", "ann@example.com"}},
      {"a person without a name",
       Account{.ID = 2, .Email = "bob@example.com"},
       "bob@example.com",
       "bob@example.com",
       {"bob@example.com", "bob@example.com"}},
      {"a team without an e-mail",
       Account{.ID = 3, .Name = "Release Team"},
       "Release Team",
       "Release Team",
       {"Release Team", "Release-Team@users.noreply.github.com"}},
      {"nameless",
       Account{.ID = 4},
       "",
       "unknown",
       {"kelvane", "kelvane@users.noreply.github.com"}},
      {"missing", std::nullopt, "", "unknown", {"kelvane", "kelvane@users.noreply.github.com"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.a), c.display) << c.what;
    EXPECT_EQ(actorOf(c.a), c.actor) << c.what;
    EXPECT_EQ(gitIdentity(c.a), c.git) << c.what;
  }
  // Either flag is enough: a person needs Active, while a service passes without it. With neither
  // flag, or with no account, the answer is no.
  EXPECT_TRUE(authorized(Account{.Active = true}));
  EXPECT_TRUE(authorized(Account{.Service = true}));
  EXPECT_FALSE(authorized(Account{}));
  EXPECT_FALSE(authorized(std::nullopt));
}

TEST_F(AccountsDbTest, FindsByIdAndByEmailWithoutLetterCase) {
  int64_t ann = person("Ann@Example.com", true, "Ann");
  service("runner");
  auto a = findAccount(ctx_, pool(), ann);
  ASSERT_TRUE(a);
  // The first assertion covers the query, this one the optional inside it. Both must hold before
  // the account is read through two dereferences.
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->Email, "Ann@Example.com");
  EXPECT_TRUE((*a)->Active);
  // An id with no row is a successful lookup with an empty optional, not an error.
  auto none = findAccount(ctx_, pool(), ann + 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The address differs in case from the stored one on both sides of the @, and the stored
  // spelling was returned unchanged above.
  auto byEmail = findAccountByEmail(ctx_, pool(), "ann@EXAMPLE.COM");
  ASSERT_TRUE(byEmail);
  ASSERT_TRUE(*byEmail);
  EXPECT_EQ((*byEmail)->ID, ann);
  // Services all have the empty e-mail; it never matches.
  auto empty = findAccountByEmail(ctx_, pool(), "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(AccountsDbTest, UpsertRecordsNewPeopleInactiveAndRefreshesKnownOnes) {
  auto first = upsertAccount(ctx_, pool(), "workos:p1", "ann@example.com", "Ann");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->Active);
  // Moves the first login a day back. Without this the count below would find a fresh time even if
  // the second upsert left the column alone.
  must("UPDATE account SET last_login_at = now() - interval '1 day'");
  auto again = upsertAccount(ctx_, pool(), "workos:p1", "ann.lee@example.com", "Ann Lee");
  ASSERT_TRUE(again);
  // The external id is what identifies the person: the same row is kept while its e-mail and name
  // are replaced.
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Email, "ann.lee@example.com");
  EXPECT_EQ(again->Name, "Ann Lee");
  EXPECT_EQ(count("SELECT 1 FROM account WHERE last_login_at > now() - interval '1 minute'"), 1);

  // An e-mail held by another external id: the unique rule refuses, wrapped.
  person("bob@example.com");
  // The new external id rules out an update of a known row, and the capitals show that uniqueness
  // ignores letter case: BOB@ collides with bob@.
  auto clash = upsertAccount(ctx_, pool(), "workos:p2", "BOB@example.com", "Bob");
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), ::testing::StartsWith("recording account: "));
}

TEST_F(AccountsDbTest, ServiceAccountsAreMadeOnFirstUse) {
  auto a = findServiceAccount(ctx_, pool(), "runner");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->Service);
  // A new service is inactive, yet authorized, because the Service flag alone admits it.
  EXPECT_FALSE(a->Active);
  EXPECT_TRUE(a->authorized());
  // The second call must find the first row rather than add another, hence the same id and a total
  // of one row.
  auto b = findServiceAccount(ctx_, pool(), "runner");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, a->ID);
  EXPECT_EQ(count("SELECT 1 FROM account"), 1);
}

// The rows are added out of order on purpose, so insertion order cannot pass for the sorted one.
// Accounts without a name are listed by their e-mail, which is also what places them among the
// named.
TEST_F(AccountsDbTest, ListsInactiveFirstThenPeopleThenByName) {
  person("zed@example.com", true);
  person("amy@example.com", true, "Amy");
  person("new@example.com", false);
  service("runner");
  service("Deployer");
  auto all = listAccounts(ctx_, pool());
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& a : *all) names.push_back(a.Display());
  // Services are never active: they come with the inactive, after the people.
  EXPECT_THAT(names,
              ElementsAre("new@example.com", "Deployer", "runner", "Amy", "zed@example.com"));
}

// The steps run in order against the same rows, each starting from the state the last one left. It
// begins with op1 active and op2 not. Step five makes two operators, step six removes op1, and so
// step seven meets the rule again, this time for op2.
TEST_F(AccountsDbTest, SetAccountActiveKeepsTheLastOperator) {
  int64_t op1 = person("op1@example.com", true), op2 = person("op2@example.com", false);
  int64_t svc = service("runner");
  struct Step {
    std::string what;
    int64_t id;
    bool active;
    // "none" is a success that changed nothing: the state was already as asked, or the id is a
    // service or unknown. "last operator" is an error.
    std::string outcome;  // "changed", "none" or "last operator"
  };
  const Step steps[] = {
      {"deactivate the only operator", op1, false, "last operator"},
      {"activate the active", op1, true, "none"},
      {"a service", svc, false, "none"},
      {"an unknown account", op1 + 100, true, "none"},
      {"activate a second operator", op2, true, "changed"},
      {"deactivate one of two", op1, false, "changed"},
      {"deactivate the last again", op2, false, "last operator"},
  };
  for (const auto& s : steps) {
    auto r = setAccountActive(ctx_, pool(), s.id, s.active);
    if (s.outcome == "last operator") {
      ASSERT_FALSE(r) << s.what;
      // The error is matched by identity as well as by text, since callers can tell this refusal
      // from a database failure only by the former.
      EXPECT_TRUE(is(r.error(), errLastOperator)) << s.what;
      EXPECT_EQ(r.error().message(),
                "that is the last active operator, and deactivating it would leave nobody who "
                "can activate anybody");
      continue;
    }
    ASSERT_TRUE(r) << s.what << ": " << r.error().message();
    // The account comes back only when the call changed it, so an empty optional separates a no-op
    // from a change.
    EXPECT_EQ(r->has_value(), s.outcome == "changed") << s.what;
    if (*r) {
      EXPECT_EQ((*r)->Active, s.active) << s.what;
    }
  }
  // After the steps op2 is the one active operator left, which both the direct question and the
  // count must confirm.
  auto last = lastOperator(ctx_, pool(), op2);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last);
  auto ops = countActiveOperators(ctx_, pool());
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, 1);
}

// Each thread removes the other's operator. If both calls counted two operators before either
// wrote, both would succeed and nobody would be left. A single run might miss that overlap, so it
// is repeated for 20 rounds.
TEST_F(AccountsDbTest, TwoOperatorsDeactivatingEachOtherAtOnceLeaveOne) {
  for (int round = 0; round < 20; round++) {
    // Each round needs exactly two operators; the survivor of the round before would make a third
    // and let both calls succeed.
    must("DELETE FROM account");
    int64_t a = person("a@example.com"), b = person("b@example.com");
    // Holds both threads until the second arrives, so the two calls start as close together as
    // possible.
    std::barrier start(2);
    Result<std::optional<Account>> ra, rb;
    std::thread ta([&] {
      start.arrive_and_wait();
      ra = setAccountActive(Context::background(), pool(), b, false);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      rb = setAccountActive(Context::background(), pool(), a, false);
    });
    // Both joins must come before ra and rb are read, because the threads write them without a
    // lock.
    ta.join();
    tb.join();
    int changed = 0, refused = 0;
    for (auto* r : {&ra, &rb}) {
      // A change needs a successful call and an account inside it; a successful no-op counts as
      // neither changed nor refused, and so fails the round.
      if (*r && **r) changed++;
      if (!*r && is(r->error(), errLastOperator)) refused++;
    }
    ASSERT_EQ(changed, 1) << "round " << round;
    ASSERT_EQ(refused, 1) << "round " << round;
    // Looks at the table itself, so the result does not rest on what the two calls reported.
    ASSERT_EQ(count("SELECT 1 FROM account WHERE active AND NOT service"), 1);
  }
}

TEST(Audit, TargetRule) {
  // Repo and change together outrank an explicit target. With just one of them the target is used,
  // and with nothing set the system's name.
  EXPECT_EQ((Audit{.target = "x", .repo = "web", .change = 47}).targetText(), "WEB-1F");
  EXPECT_EQ((Audit{.target = "x", .repo = "web"}).targetText(), "x");
  EXPECT_EQ((Audit{.target = "x", .change = 47}).targetText(), "x");
  EXPECT_EQ((Audit{}).targetText(), "kelvane");
}

TEST_F(AccountsDbTest, RecordWritesTheTrailWithWhereTheRequestCameFrom) {
  AuditContext from{.Location = "203.0.113.7", .UserAgent = "Firefox"};
  record(ctx_, pool(), &from, {.actor = "ann@example.com", .action = "logout"});
  // A null context is allowed and stores an empty location, as the last check shows.
  record(ctx_, pool(), nullptr,
         {.actor = "unknown", .action = "merge", .repo = "web", .change = 47});
  // Ordering by id returns the rows in the order they were recorded, which the indexes below rely
  // on.
  db::Rows r =
      must("SELECT actor, action, target, location, user_agent FROM audit_event ORDER BY id");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text(2), "kelvane");
  EXPECT_EQ(r[0].text(3), "203.0.113.7");
  EXPECT_EQ(r[0].text(4), "Firefox");
  EXPECT_EQ(r[1].text(1), "merge");
  EXPECT_EQ(r[1].text(2), "WEB-1F");
  EXPECT_EQ(r[1].text(3), "");
}

}  // namespace
}  // namespace kelvane::farmer::accounts
