/*
 * Feeds tables of strings to the client's parsers for farmer URLs and mirror origins and to its
 * checks on values the farmer answers, then compares the parts or the error text. No fixture,
 * process or server is involved, so the tests share no state and can run in any order. Most
 * messages are compared in full, so rewording one in the client means changing a case here.
 */
#include "client/farmer_url.h"

#include <gtest/gtest.h>

#include "client/farmer_values.h"
#include "client/mirror.h"

namespace kelvane::client {
namespace {

TEST(FarmerURL, ParseURL) {
  struct Case {
    std::string text;
    // An empty err marks a text that must parse; otherwise base and repo are not looked at.
    std::string base, repo, err;
  };
  // The repo is the last path part under /git/ with one .git taken off, so app.git.git gives
  // app.git and team/web.git gives web. The base drops the user name and lowers the scheme but
  // keeps the host's letter case. A path outside /git/, such as /gitx/app.git, still parses, with
  // an empty repo.
  const Case cases[] = {
      {"https://farmer.example:8443/git/app.git", "https://farmer.example:8443", "app", ""},
      {"https://farmer.example:8443/git/app.git/", "https://farmer.example:8443", "app", ""},
      {"https://farmer.example:8443/git/app", "https://farmer.example:8443", "app", ""},
      {"https://ann@farmer.example/git/app.git", "https://farmer.example", "app", ""},
      {"HTTP://Farmer.example/git/app.git.git", "http://Farmer.example", "app.git", ""},
      {"https://farmer.example/git/team/web.git", "https://farmer.example", "web", ""},
      {"https://farmer.example", "https://farmer.example", "", ""},
      {"https://farmer.example/git/", "https://farmer.example", "", ""},
      {"https://farmer.example/gitx/app.git", "https://farmer.example", "", ""},
      {"https://github.com/acme/widget.git", "https://github.com", "", ""},
      {"farmer.example", "", "", "\"farmer.example\" is not a farmer url: want scheme://host"},
      {"git@github.com:acme/widget.git", "", "",
       "\"git@github.com:acme/widget.git\" is not a farmer url: want scheme://host"},
      {"/srv/git/app.git", "", "", "\"/srv/git/app.git\" is not a farmer url: want scheme://host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseURL(c.text);
    if (!c.err.empty()) {
      // ASSERT ends the whole test here, because error() may be read only when parsing failed.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->base.text(), c.base);
    EXPECT_EQ(got->repo, c.repo);
  }
  auto bad = parseURL("http://exa mple/");
  ASSERT_FALSE(bad);
  // Only the start is compared, which leaves the wording of the reason after it free.
  EXPECT_TRUE(bad.error().message().starts_with("parse \"http://exa mple/\": "))
      << bad.error().message();
}

TEST(FarmerURL, SameHostComparesHostAndPortOnly) {
  auto a = parseURL("https://Farmer.example:8443/");
  auto b = parseURL("http://farmer.example:8443/git/x.git");
  auto c = parseURL("https://farmer.example/");
  ASSERT_TRUE(a && b && c);
  // These two differ in scheme, path and the host's letter case and still match; c names no port,
  // so it does not match 8443.
  EXPECT_TRUE(a->base.sameHost(b->base));
  EXPECT_FALSE(a->base.sameHost(c->base));
}

TEST(Mirror, OwnerAndNameFromOrigins) {
  struct Case {
    std::string origin, owner, name;
  };
  // Owner and name are the last two path parts once outer whitespace, a trailing slash and .git
  // are gone. For /org/team/widget.git that is team and widget, and org is ignored.
  const Case cases[] = {
      {"git@github.com:acme/widget.git", "acme", "widget"},
      {"git@github.com:acme/widget", "acme", "widget"},
      {"github.com:/acme/widget/", "acme", "widget"},
      {"https://github.com/acme/widget", "acme", "widget"},
      {"https://github.com/acme/widget.git", "acme", "widget"},
      {"ssh://git@github.com:22/acme/widget.git", "acme", "widget"},
      {"  https://github.example/org/team/widget.git\n", "team", "widget"},
      {"/srv/mirrors/acme/widget.git", "acme", "widget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto m = parseMirror(c.origin);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, (Mirror{c.owner, c.name}));
  }
  for (std::string bad : {"widget", "git@github.com:widget.git", "https://github.com/widget", ""}) {
    auto m = parseMirror(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().message(), "cannot parse owner/name from origin \"" + bad + "\"");
  }
}

TEST(FarmerValues, OnlyWellFormedValuesPass) {
  struct Case {
    std::string value;
    bool branch, commit, slug;
  };
  const std::string sha = "0123456789abcdef0123456789ABCDEF01234567";
  // A branch needs a dash inside but none at the start, where git could take it for an option:
  // my_repo-x passes, app and -x-1 fail. A commit is exactly 40 hex digits in either case, so 39,
  // 41 or a final g fail. A slug may start with a dash but holds no slash, space or newline.
  const Case cases[] = {
      {"APP-7", true, false, true},
      {"app-1f", true, false, true},
      {"my-repo-2A", true, false, true},
      {"app", false, false, true},
      {"my_repo-x", true, false, true},
      {sha, false, true, true},
      {sha.substr(1), false, false, true},
      {sha + "0", false, false, true},
      {"--upload-pack=touch x-1", false, false, false},
      {"-x-1", false, false, true},
      {"--1", false, false, true},
      {"../../etc-1", false, false, false},
      {"app/x-1", false, false, false},
      {"APP-1\n", false, false, false},
      {"", false, false, false},
      {"0123456789abcdef0123456789abcdef0123456g", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(checkBranch(c.value).has_value(), c.branch);
    EXPECT_EQ(checkCommit(c.value).has_value(), c.commit);
    EXPECT_EQ(checkSlug(c.value).has_value(), c.slug);
  }
  EXPECT_EQ(checkBranch("-x-1").error().message(), "farmer answered a bad branch name \"-x-1\"");
  // IDs come back in one form: letters in upper case and no leading zero in the number.
  EXPECT_EQ(checkChangeID("app-01").value(), "APP-1");
  // The valid start APP-1 is not enough; the whole value has to be an ID.
  auto bad = checkChangeID("APP-1/../../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "farmer answered a bad change id \"APP-1/../../x\"");
}

}  // namespace
}  // namespace kelvane::client
