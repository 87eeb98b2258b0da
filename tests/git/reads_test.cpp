/*
 * Reads files, blobs, branch tips and commit counts from a real bare repository and compares them
 * with the contents and hashes the fixture planned. The tests share a background context and a Git
 * opened on the fixture's root, and name the repository by its slug. A result holds either an
 * answer or an error, so success is asserted before the answer is dereferenced. A Git on a root
 * that does not exist shows how a call behaves without a repository.
 */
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

  // dir/b.txt first appears in f1, so git fails at c1. Just the prefix is compared, which leaves
  // out git's own wording after the exit status.
  auto missing = fileAtRef(ctx_, git_, kSlug, sha("c1"), "dir/b.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("git show --no-color " + sha("c1") +
                                                    ":dir/b.txt: exit status 128: "))
      << missing.error().message();
  auto opt = fileAtRef(ctx_, git_, kSlug, "--output=/tmp/x", "a");
  ASSERT_FALSE(opt);
}

// Many blobs in two git runs, in the order asked, whatever each one turns out to be.
TEST_F(Reads, BlobContents) {
  const std::string hello = sh(bare(), {"git", "rev-parse", sha("c1") + ":README"});
  const std::string a3 = sh(bare(), {"git", "rev-parse", sha("c3") + ":src/a.txt"});
  const std::string tree = sh(bare(), {"git", "rev-parse", sha("c3") + ":src"});
  const std::string missing(40, 'e');
  // The limit of 3 is inclusive: "a3\n" is exactly 3 bytes and comes back whole, while README is
  // reported by size without content. hello is asked twice and must be answered at both places.
  auto got = blobContents(ctx_, git_, kSlug, {hello, a3, tree, missing, hello}, 3);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].oid, hello);
  EXPECT_TRUE((*got)[0].found);
  EXPECT_TRUE((*got)[0].tooLarge);  // "hello\n" is 6 bytes
  EXPECT_EQ((*got)[0].size, 6u);
  EXPECT_EQ((*got)[0].content, "");
  EXPECT_TRUE((*got)[1].found);
  EXPECT_FALSE((*got)[1].tooLarge);
  EXPECT_EQ((*got)[1].content, "a3\n");
  EXPECT_FALSE((*got)[2].found);  // a tree
  EXPECT_FALSE((*got)[3].found);
  EXPECT_TRUE((*got)[4].tooLarge);

  auto all = blobContents(ctx_, git_, kSlug, {hello, a3, hello}, 1 << 20);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ((*all)[0].content, "hello\n");
  EXPECT_EQ((*all)[1].content, "a3\n");
  EXPECT_EQ((*all)[2].content, "hello\n");

  // Only object names reach git's standard input.
  auto bad = blobContents(ctx_, git_, kSlug, {hello + "\n" + a3}, 10);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bad object name ")) << bad.error().message();
  // An empty list succeeds with an empty result even on a root that does not exist.
  auto none = blobContents(ctx_, Git("/nonexistent"), kSlug, {}, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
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
  // A branch that is absent is a success holding nullopt; a repository that cannot be read is an
  // error.
  auto bad = branchTip(ctx_, Git("/nonexistent"), kSlug, "main");
  EXPECT_FALSE(bad);
}

TEST_F(Reads, CountCommits) {
  // The start is left out: from c1 to c3 the commits are c2 and c3, hence "2".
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
