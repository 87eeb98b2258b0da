// Git hosting's pure parts: the forwarded URIs that create a repo, Basic credentials, the
// ls-remote reading, the seed error's list, the registry's swaps and the new-repo set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "core/records.h"
#include "farmer/repos/bare_repo.h"
#include "farmer/repos/hosting.h"
#include "farmer/repos/refusal.h"
#include "farmer/repos/registry.h"

namespace kelvane::farmer::repos {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks hosting's text handling and in-memory parts without a database or git. pushedRepoSlug and
// basicPassword read what the auth callback is given, remoteHeads and someOf turn a remote's
// branch listing into names and a short message, and shellQuote makes a path one shell word.
// Refusals are recognised by kind, and the Registry is exercised for whole-map swaps and one-time
// announcements.
TEST(PushedRepoSlug, OnlyTheTwoStepsOfAPushToAPlainSlugQualify) {
  struct Case {
    std::string_view uri;
    // Empty when the URI is not a push. A value is still unchecked text:
    // "/...git/git-receive-pack" loses its ".git" and leaves "..", so the slug check has to follow
    // before it is used as a directory.
    std::optional<std::string> slug;
  } cases[] = {
      {"/newrepo.git/info/refs?service=git-receive-pack", "newrepo"},
      {"/newrepo.git/git-receive-pack", "newrepo"},
      {"newrepo.git/git-receive-pack", "newrepo"},
      {"/newrepo.git/info/refs?x=1&service=git-receive-pack", "newrepo"},
      // A clone or fetch creates nothing.
      {"/newrepo.git/info/refs?service=git-upload-pack", std::nullopt},
      {"/newrepo.git/git-upload-pack", std::nullopt},
      {"/newrepo.git/info/refs", std::nullopt},
      {"/newrepo.git/info/refs?service=git-receive-pack-x", std::nullopt},
      {"/newrepo.git/git-receive-pack?service=x", "newrepo"},
      {"/newrepo.git/git-receive-pack/more", std::nullopt},
      {"/a/b.git/git-receive-pack", std::nullopt},
      {"/newrepo/git-receive-pack", std::nullopt},
      {"/newrepo.git", std::nullopt},
      {"", std::nullopt},
      // The query is cut off before the path is read.
      {"/x?.git/git-receive-pack", std::nullopt},
      // Not filtered here: the slug check after it refuses them.
      {"/NewRepo.git/git-receive-pack", "NewRepo"},
      {"/...git/git-receive-pack", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pushedRepoSlug(c.uri), c.slug) << c.uri;
  }
}

TEST(IsSlug, NeitherDotsNorSlashesNorUpperCaseNameADirectory) {
  for (std::string_view ok : {"web", "my-app_2", "a", "0"}) EXPECT_TRUE(isSlug(ok)) << ok;
  for (std::string_view bad : {"", "..", ".", "a/b", "../x", "App", "my.app", "a b", "a\n", "é"}) {
    EXPECT_FALSE(isSlug(bad)) << bad;
  }
  // isSlugText permits upper case where isSlug does not, which allows a separate message for a
  // slug that merely needs lowering. Dots fail both.
  EXPECT_TRUE(core::isSlugText("App"));
  EXPECT_FALSE(core::isSlugText("my.app"));
}

TEST(BasicPassword, ReadsThePasswordAndIgnoresTheUser) {
  auto basic = [](std::string_view userPass) { return "Basic " + base64Encode(userPass); };
  // No value means that no Basic credentials could be read; an empty string means that they were
  // read and the password was empty. The auth callback answers the two differently. The split is
  // at the first colon, so "anyone:pa:ss" gives "pa:ss", and the scheme matches in either case.
  struct Case {
    std::string header;
    std::optional<std::string> password;
  } cases[] = {
      {basic("kelvane:t0ken"), "t0ken"},
      {basic("anyone:pa:ss"), "pa:ss"},
      {basic(":t"), "t"},
      {basic("user:"), ""},
      {"basic " + base64Encode("u:p"), "p"},
      {"BASIC " + base64Encode("u:p"), "p"},
      {basic("no-colon"), std::nullopt},
      {"Basic !!!", std::nullopt},
      {"Bearer abc", std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(basicPassword(c.header), c.password) << c.header;
}

TEST(RemoteHeads, KeepsBranchNamesOnly) {
  std::string out =
      "0123\trefs/heads/main\n"
      "  4567\trefs/heads/feature/x  \n"
      "89ab\trefs/tags/v1\n"
      "no tab here\n"
      "\n"
      "cdef\trefs/heads/last";
  // The prefix refs/heads/ is cut and the rest kept whole, so feature/x keeps its slash. Tags and
  // lines without a tab are dropped, blanks around a line are trimmed, and the last line counts
  // without a newline.
  EXPECT_THAT(remoteHeads(out), ElementsAre("main", "feature/x", "last"));
  EXPECT_THAT(remoteHeads(""), IsEmpty());
}

TEST(SomeOf, NamesFiveAndCountsTheRest) {
  EXPECT_EQ(someOf({}), "");
  EXPECT_EQ(someOf({"a"}), "a");
  // Exactly five is the limit at which nothing is left to count, so no "and 0 more" may appear.
  EXPECT_EQ(someOf({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
  EXPECT_EQ(someOf({"a", "b", "c", "d", "e", "f"}), "a, b, c, d, e and 1 more");
  EXPECT_EQ(someOf({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e and 2 more");
}

TEST(ShellQuote, OneWordWhateverThePathHolds) {
  EXPECT_EQ(shellQuote("/srv/git/.github-credentials"), "'/srv/git/.github-credentials'");
  // A single quote cannot be escaped inside single quotes: the word is closed, \' is added and the
  // quotes are opened again. The semicolon and $(x) stay inside them and so remain plain text to
  // the shell.
  EXPECT_EQ(shellQuote("/a b/it's;$(x)"), R"('/a b/it'\''s;$(x)')");
}

TEST(Refusal, IsRecognisedByKindThroughWrapping) {
  Error r = refusalError("slug must be lowercase");
  EXPECT_EQ(r.message(), "slug must be lowercase");
  EXPECT_TRUE(isRefusal(r));
  // Added context must not hide the kind, or a wrapped refusal would be reported as an internal
  // failure.
  EXPECT_TRUE(isRefusal(wrap("registering", r)));
  EXPECT_FALSE(isRefusal(Error("slug must be lowercase")));
}

TEST(Registry, ReplacesTheWholeMapAndListsBySlug) {
  Registry reg;
  // An empty registry answers with null, as it does for an unknown slug, so callers have to check
  // before reading an entry.
  EXPECT_EQ(reg.repoBySlug("web"), nullptr);
  reg.replace({{"web", "acme", "web", "main", "form", "r2"},
               {"api", "acme", "api", "trunk", "push", "r2"},
               {"Z", "o", "z", "main", "form", "r2"}});
  RepoPtr web = reg.repoBySlug("web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->Owner, "acme");
  std::vector<std::string> slugs;
  for (const auto& r : reg.allRepos()) slugs.push_back(r->Slug);
  EXPECT_THAT(slugs, ElementsAre("Z", "api", "web"));

  // An entry handed out earlier stays as it was; the registry answers with the new one.
  reg.replace({{"web", "other", "web", "main", "form", "github"}});
  EXPECT_EQ(web->Owner, "acme");
  EXPECT_EQ(reg.repoBySlug("web")->Owner, "other");
  // replace does not merge: "api" is gone because the new set leaves it out.
  EXPECT_EQ(reg.repoBySlug("api"), nullptr);
}

TEST(Registry, ReadersNeverSeeAHalfBuiltMap) {
  Registry reg;
  std::vector<RepoConfig> a, b;
  for (int i = 0; i < 200; i++) {
    // Zero-padding gives slugs r000 to r199, so the lookup of r100 below must succeed in either
    // set.
    a.push_back({fmt::format("r{:03}", i), "a", fmt::format("r{}", i), "main", "form", "r2"});
    b.push_back({fmt::format("r{:03}", i), "b", fmt::format("r{}", i), "main", "form", "r2"});
  }
  reg.replace(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto all = reg.allRepos();
      if (all.size() != 200) bad++;
      for (const auto& r : all) {
        // Each set has a single owner, so one entry that differs from the first reveals a mixed
        // list.
        if (r->Owner != all.front()->Owner) bad++;
      }
      if (!reg.repoBySlug("r100")) bad++;
    }
  });
  for (int i = 0; i < 200; i++) reg.replace(i % 2 ? a : b);
  stop = true;
  // The reader is joined before bad is read, so its last round is included.
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST(Registry, NewRepoIsAnnouncedOnce) {
  Registry reg;
  EXPECT_FALSE(reg.consumeNewRepo("web"));
  reg.addNewRepo("web");
  EXPECT_FALSE(reg.consumeNewRepo("api"));
  EXPECT_TRUE(reg.consumeNewRepo("web"));
  // The first consume removed the slug, so a second push report would not announce it again.
  EXPECT_FALSE(reg.consumeNewRepo("web"));
}

}  // namespace
}  // namespace kelvane::farmer::repos
