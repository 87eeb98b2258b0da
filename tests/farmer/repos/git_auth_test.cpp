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
