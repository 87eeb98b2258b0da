#include "git/reads.h"

#include <gtest/gtest.h>

#include "repo_fixture.h"

namespace kelvane::git {
namespace {

using testing::RepoFixture;

class Reads : public RepoFixture {
 protected:
  const Context ctx_ = Context::background();
  Git git_{gitRoot()};
};

TEST_F(Reads, FileAtRef) {
  auto got = fileAtRef(ctx_, git_, kSlug, sha("f1"), "dir/b.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "b\n");
  auto old = fileAtRef(ctx_, git_, kSlug, sha("c1"), "src/a.txt");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(*old, "a1\n");

  auto missing = fileAtRef(ctx_, git_, kSlug, sha("c1"), "dir/b.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("git show --no-color " + sha("c1") +
                                                    ":dir/b.txt: exit status 128: "))
      << missing.error().message();
  auto opt = fileAtRef(ctx_, git_, kSlug, "--output=/tmp/x", "a");
  ASSERT_FALSE(opt);
}

TEST_F(Reads, FilesAtRefReadsManyPathsAtOnce) {
  auto got = filesAtRef(ctx_, git_, kSlug, sha("f1"), {"dir/b.txt", "nosuch", "dir", "src/a.txt"});
  ASSERT_TRUE(got) << got.error().message();
  // Only files: a missing path and a directory have no content.
  std::map<std::string, std::string> want = {{"dir/b.txt", "b\n"}, {"src/a.txt", "a2\n"}};
  EXPECT_EQ(*got, want);
  auto none = filesAtRef(ctx_, git_, kSlug, sha("f1"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(filesAtRef(ctx_, git_, kSlug, "--output=/tmp/x", {"a"}));
  EXPECT_FALSE(filesAtRef(ctx_, git_, kSlug, sha("f1"), {"a\nb"}));
}

TEST_F(Reads, BranchTip) {
  struct {
    std::string branch;
    std::optional<std::string> want;
  } cases[] = {
      {"main", sha("c3")},
      {"feature", sha("f2")},
      {"nosuch", std::nullopt},
      // Only branches: a tag or a full ref name is looked up under refs/heads/.
      {"refs/heads/main", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = branchTip(ctx_, git_, kSlug, c.branch);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.branch;
  }
  auto bad = branchTip(ctx_, Git("/nonexistent"), kSlug, "main");
  EXPECT_FALSE(bad);
}

TEST_F(Reads, CountCommits) {
  auto got = countCommits(ctx_, git_, kSlug, sha("c1"), sha("c3"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "2");
  auto none = countCommits(ctx_, git_, kSlug, sha("c3"), sha("c3"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "0");
  EXPECT_FALSE(countCommits(ctx_, git_, kSlug, "nosuch", sha("c3")));
}

}  // namespace
}  // namespace kelvane::git
