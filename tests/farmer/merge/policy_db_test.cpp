// The commit policy against PostgreSQL: saving and reading it, and the check of a change's title.
#include <gtest/gtest.h>

#include "farmer/merge/policy.h"
#include "schema_fixture.h"

namespace kelvane::farmer::testing {
namespace {

class PolicyDb : public SchemaTest {
 protected:
  // Builds the change in memory, with no row stored by this helper, and checks it against whatever
  // policy the database holds at that moment. The ID matters because refusals quote it.
  Status check(const std::string& title) {
    core::Change c{.Repo = "web", .Num = 47, .ID = "WEB-1F", .Title = title};
    return merge::requireConvention(ctx_, pool(), c);
  }
  // The assertion returns from this helper only, so a failed save marks the test as failed but the
  // caller still runs on.
  void save(const std::string& pattern, const std::string& conventions = "") {
    auto s = merge::saveCommitPolicy(ctx_, pool(), pattern, conventions);
    ASSERT_TRUE(s) << s.error().message();
  }
};

// With nothing saved, reading gives a default policy rather than an error, and that policy lets a
// title through.
TEST_F(PolicyDb, NoPolicyPassesEverything) {
  auto p = merge::commitPolicy(ctx_, pool());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, merge::CommitPolicy{});
  EXPECT_TRUE(check("anything at all"));
}

// The second save replaces both the pattern and the conventions of the first, so one policy is in
// force at a time.
TEST_F(PolicyDb, SavedAndRead) {
  save("^fix: ", "Start with fix:");
  save("^(feat|fix): ", "Start with feat: or fix:");
  auto p = merge::commitPolicy(ctx_, pool());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (merge::CommitPolicy{"^(feat|fix): ", "Start with feat: or fix:"}));
}

TEST_F(PolicyDb, Check) {
  struct Case {
    std::string pattern, conventions, title;
    std::string want;  // empty: passes
  };
  // Refusals quote the subject and pattern, and add the conventions with a blank line only when
  // there are any. The "(" case shows that a stored pattern which does not compile refuses the
  // title instead of letting it pass.
  const Case cases[] = {
      {"^(feat|fix): ", "", "fix: login redirect", ""},
      {"fix", "", "prefix handling", ""},  // searched anywhere
      {"", "Be nice.", "whatever", ""},    // an empty pattern turns the check off
      {"(?i)^FEAT", "", "feat: lower case", ""},
      {"^(feat|fix): ", "Start with feat: or fix:", "Add login",
       "WEB-1F subject does not match the team commit convention\n"
       "  subject: Add login\n"
       "  pattern: ^(feat|fix): \n"
       "\n"
       "Start with feat: or fix:\n"
       "\n"
       "fix it with `kelvane edit WEB-1F`\n"
       "subject does not match the team commit convention"},
      {"^fix: ", "", "Add login",
       "WEB-1F subject does not match the team commit convention\n"
       "  subject: Add login\n"
       "  pattern: ^fix: \n"
       "\n"
       "fix it with `kelvane edit WEB-1F`\n"
       "subject does not match the team commit convention"},
      {"(", "", "fix: x",
       "subject does not match the team commit convention: the pattern on /settings does not "
       "compile: missing ): ("},
  };
  // The cases share one database, and each save overwrites the policy of the case before, so no
  // cleanup is needed between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.title);
    save(c.pattern, c.conventions);
    Status s = check(c.title);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_TRUE(is(s.error(), merge::errConvention));
  }
}

// Dropping the table makes the read itself fail. That error must not match errConvention, so a
// caller can tell a database failure from a title that breaks the convention.
TEST_F(PolicyDb, ReadFailureIsNoRefusal) {
  must("DROP TABLE commit_policy");
  Status s = check("fix: x");
  ASSERT_FALSE(s);
  EXPECT_FALSE(is(s.error(), merge::errConvention));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // database's own wording after it is left open.
  EXPECT_EQ(s.error().message().rfind("reading the commit policy: ", 0), 0u) << s.error().message();
}

// Needs no database, hence a plain TEST without the fixture.
TEST(Policy, CheckPattern) {
  EXPECT_TRUE(merge::checkPattern(""));
  EXPECT_TRUE(merge::checkPattern("^(feat|fix): "));
  Status s = merge::checkPattern("(");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "that pattern is not a regexp: missing ): (");
  s = merge::checkPattern("(a)\\1");  // no backreferences
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("that pattern is not a regexp: ", 0), 0u);
}

}  // namespace
}  // namespace kelvane::farmer::testing
