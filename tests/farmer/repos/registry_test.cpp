// The registry's swaps and the new-repo set, and what names a repo: slugs and refusals.
#include "farmer/repos/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "core/records.h"
#include "farmer/refusal.h"
#include "farmer/repos/repo_config.h"

namespace kelvane::farmer::repos {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the parts of hosting that need neither a database nor git: what counts as a slug, how
// refusals are told from other errors, and the Registry. The registry is filled by replace, which
// swaps the whole set, while readers keep the entries they were handed. The new-repo set is apart
// from that map: addNewRepo puts a slug in and consumeNewRepo takes it out once.
TEST(IsSlug, NeitherDotsNorSlashesNorUpperCaseNameADirectory) {
  for (std::string_view ok : {"web", "my-app_2", "a", "0"}) EXPECT_TRUE(core::isSlug(ok)) << ok;
  for (std::string_view bad : {"", "..", ".", "a/b", "../x", "App", "my.app", "a b", "a\n", "é"}) {
    EXPECT_FALSE(core::isSlug(bad)) << bad;
  }
  EXPECT_TRUE(core::isSlug(asciiLower("App")));
  EXPECT_FALSE(core::isSlug(asciiLower("my.app")));
}

TEST(Refusal, IsRecognisedByKindThroughWrapping) {
  Error r = refusalError("slug must be lowercase");
  EXPECT_EQ(r.message(), "slug must be lowercase");
  EXPECT_TRUE(isRefusal(r));
  EXPECT_TRUE(isRefusal(wrap("registering", r)));
  // The same text as a plain Error is no refusal, so callers cannot go by the message.
  EXPECT_FALSE(isRefusal(Error("slug must be lowercase")));
}

TEST(Registry, ReplacesTheWholeMapAndListsBySlug) {
  Registry reg;
  EXPECT_EQ(reg.repoBySlug("web"), nullptr);
  reg.replace({{"web", "acme", "web", "main", "form", "r2"},
               {"api", "acme", "api", "trunk", "push", "r2"},
               {"Z", "o", "z", "main", "form", "r2"}});
  RepoPtr web = reg.repoBySlug("web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->Owner, "acme");
  std::vector<std::string> slugs;
  for (const auto& r : reg.allRepos()) slugs.push_back(r->Slug);
  // Slugs sort by byte value, so the upper-case "Z" comes before "api".
  EXPECT_THAT(slugs, ElementsAre("Z", "api", "web"));

  // An entry handed out earlier stays as it was; the registry answers with the new one.
  reg.replace({{"web", "other", "web", "main", "form", "github"}});
  EXPECT_EQ(web->Owner, "acme");
  EXPECT_EQ(reg.repoBySlug("web")->Owner, "other");
  EXPECT_EQ(reg.repoBySlug("api"), nullptr);
}

TEST(Registry, ReadersNeverSeeAHalfBuiltMap) {
  Registry reg;
  // Both sets hold the same 200 slugs and differ only in owner, so a list mixing two owners can
  // only come from two maps.
  std::vector<RepoConfig> a, b;
  for (int i = 0; i < 200; i++) {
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
        if (r->Owner != all.front()->Owner) bad++;
      }
      if (!reg.repoBySlug("r100")) bad++;
    }
  });
  // Alternates b and a, starting with b because a is already in place, while the reader keeps
  // listing.
  for (int i = 0; i < 200; i++) reg.replace(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST(Registry, NewRepoIsAnnouncedOnce) {
  Registry reg;
  EXPECT_FALSE(reg.consumeNewRepo("web"));
  reg.addNewRepo("web");
  // Asking for another slug must leave "web" waiting.
  EXPECT_FALSE(reg.consumeNewRepo("api"));
  EXPECT_TRUE(reg.consumeNewRepo("web"));
  EXPECT_FALSE(reg.consumeNewRepo("web"));
}

}  // namespace
}  // namespace kelvane::farmer::repos
