// The pure parts of /git-auth: the forwarded URIs that create a repo, and Basic credentials.
#include "farmer/repos/git_auth.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace kelvane::farmer::repos {
namespace {

TEST(PushedRepoSlug, OnlyTheTwoStepsOfAPushToAPlainSlugQualify) {
  struct Case {
    std::string_view uri;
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

// What a token that may only clone and fetch is let through for.
TEST(IsGitFetch, OnlyReadsOfANamedRepo) {
  struct Case {
    std::string_view uri;
    bool fetch;
  } cases[] = {
      {"/app.git/info/refs?service=git-upload-pack", true},
      {"/app.git/git-upload-pack", true},
      {"/app.git/HEAD", true},
      {"/app.git/objects/info/packs", true},
      {"/app.git/info/refs?service=git-receive-pack", false},
      {"/app.git/info/refs?x=1&service=git-receive-pack", false},
      {"/app.git/git-receive-pack", false},
      {"/app.git/git-receive-pack/more", false},
      {"/app.git/info/refs?service=git-upload-pack&service=git-receive-pack", false},
      {"/app.git/info/refs?service=git%2Dreceive-pack", false},
      {"/app.git/info/refs?service=GIT-RECEIVE-PACK", false},
      {"/app.git", false},
      {"/.git/git-upload-pack", false},
      {"/a/b.git/git-upload-pack", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGitFetch(c.uri), c.fetch) << c.uri;
}

TEST(BasicPassword, ReadsThePasswordAndIgnoresTheUser) {
  auto basic = [](std::string_view userPass) { return "Basic " + base64Encode(userPass); };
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

}  // namespace
}  // namespace kelvane::farmer::repos
