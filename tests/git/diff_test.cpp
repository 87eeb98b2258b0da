#include "git/diff.h"

#include <gtest/gtest.h>

#include <fstream>

#include "repo_fixture.h"

namespace kelvane::git {
namespace {

namespace fs = std::filesystem;
using testing::RepoFixture;

// A body of exactly size bytes that adds 1024 lines to a new file, and the file that gives it.
std::string newFileOfBody(size_t size) {
  const std::string header = "@@ -0,0 +1,1024 @@\n";
  size_t content = size - header.size() - 2 * 1024;  // each line is "+" text "\n"
  std::string file;
  for (size_t i = 0; i < 1024; i++) {
    size_t n = content / 1024 + (i < content % 1024 ? 1 : 0);
    file += std::string(n, 'a' + i % 26) + "\n";
  }
  return file;
}

// One commit on top of a base, touching each kind of file the pages must show.
class Diffs : public RepoFixture {
 protected:
  static void SetUpTestSuite() {
    RepoFixture::SetUpTestSuite();
    fs::path work = root_ / "diffwork";
    sh(root_, {"git", "init", "-q", "-b", "main", work.string()});
    auto write = [&](const std::string& path, const std::string& text) {
      fs::create_directories((work / path).parent_path());
      std::ofstream(work / path, std::ios::binary) << text;
    };
    auto commit = [&](const std::string& msg) {
      sh(work, {"git", "add", "-A"});
      sh(work, {"git", "-c", "user.name=Ann Author", "-c", "user.email=ann@example.com", "commit",
                "-q", "-m", msg});
      return sh(work, {"git", "rev-parse", "HEAD"});
    };
    std::string ten;
    for (int i = 0; i < 10; i++) ten += "line " + std::to_string(i) + "\n";
    write("sql/schema.sql", "-- comment\nselect 1;\n");
    write("loop.c", "int i;\n");
    write("same.txt", ten);
    write("edited.txt", ten);
    write("keep.txt", "keep\n");
    base_ = commit("base");
    sh(work, {"git", "mv", "same.txt", "moved.txt"});
    sh(work, {"git", "mv", "edited.txt", "renamed.txt"});
    write("renamed.txt", ten + "one more\n");
    write("sql/schema.sql", "select 1;\n");
    write("loop.c", "int i;\n++i;\n");
    write("blob.bin", std::string("\0\1\2binary\0", 10));
    write("big/fits.txt", newFileOfBody(kMaxPatchBody));
    write("big/over.txt", newFileOfBody(kMaxPatchBody + 1));
    head_ = commit("change");
    sh(work, {"git", "push", "-q", bare().string(), "HEAD:refs/heads/diffs"});
  }

  const Context ctx_ = Context::background();
  Git git_{gitRoot()};
  static inline std::string base_, head_;
};

TEST_F(Diffs, EachKindOfFile) {
  auto got = diffRange(ctx_, git_, kSlug, base_ + ".." + head_);
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, CommitFile> byName;
  std::vector<std::string> order;
  for (const auto& f : *got) {
    order.push_back(f.Filename);
    byName[f.Filename] = f;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"big/fits.txt", "big/over.txt", "blob.bin", "loop.c",
                                             "moved.txt", "renamed.txt", "sql/schema.sql"}));

  EXPECT_EQ(byName["moved.txt"], (CommitFile{"moved.txt", 0, 0, std::string(kNoTextualDiff)}));
  EXPECT_EQ(byName["blob.bin"], (CommitFile{"blob.bin", 0, 0, std::string(kBinaryFile)}));

  const CommitFile& renamed = byName["renamed.txt"];
  EXPECT_EQ(renamed.Additions, 1);
  EXPECT_EQ(renamed.Deletions, 0);
  EXPECT_TRUE(renamed.Patch.starts_with("@@ ")) << renamed.Patch;
  EXPECT_NE(renamed.Patch.find("\n+one more\n"), std::string::npos) << renamed.Patch;

  // A removed line "-- comment" reads "--- comment" in the diff and an added "++i;" reads
  // "+++i;": both are lines of their hunks and count.
  EXPECT_EQ(byName["sql/schema.sql"].Patch, "@@ -1,2 +1 @@\n--- comment\n select 1;\n");
  EXPECT_EQ(byName["sql/schema.sql"].Deletions, 1);
  EXPECT_EQ(byName["sql/schema.sql"].Additions, 0);
  EXPECT_EQ(byName["loop.c"].Patch, "@@ -1 +1,2 @@\n int i;\n+++i;\n");
  EXPECT_EQ(byName["loop.c"].Additions, 1);

  // The cap: a body of exactly 128 KiB is shown, one byte more is not, and both keep their
  // real counts.
  EXPECT_EQ(byName["big/fits.txt"].Patch.size(), kMaxPatchBody);
  EXPECT_EQ(byName["big/fits.txt"].Additions, 1024);
  EXPECT_EQ(byName["big/over.txt"].Patch, kDiffTooLarge);
  EXPECT_EQ(byName["big/over.txt"].Additions, 1024);
  EXPECT_EQ(byName["big/over.txt"].Deletions, 0);
}

TEST_F(Diffs, EmptyRangeRunsGitOnce) {
  fs::path trace = root_ / "trace";
  ::setenv("GIT_TRACE", trace.c_str(), 1);
  auto got = diffRange(ctx_, git_, kSlug, head_ + ".." + head_);
  ::unsetenv("GIT_TRACE");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  std::ifstream in(trace);
  int diffs = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("built-in: git diff") != std::string::npos) diffs++;
  }
  EXPECT_EQ(diffs, 1);
}

TEST_F(Diffs, FailuresAreGits) {
  auto bad = diffRange(ctx_, git_, kSlug, "nosuch..main");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("nosuch..main: exit status 128: "), std::string::npos)
      << bad.error().message();
  auto opt = diffRange(ctx_, git_, kSlug, "--output=/tmp/x");
  ASSERT_FALSE(opt);
  EXPECT_EQ(opt.error().message(), "revision \"--output=/tmp/x\" must not start with '-'");
}

TEST_F(Diffs, ChangeCommitsAndMessages) {
  core::Change c{.Repo = kSlug, .Head = sha("f2")};
  auto got = changeCommits(ctx_, git_, c);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].SHA, sha("f2"));
  EXPECT_EQ((*got)[1].SHA, sha("f1"));

  // No head: nothing, and no git run (the repository need not exist).
  auto none = changeCommits(ctx_, Git("/nonexistent"), core::Change{.Repo = kSlug});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto msg = commitMessage(ctx_, git_, kSlug, sha("o1"));
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->Author, "Ann Author");
  EXPECT_EQ(msg->Message, std::string(kOneMessage) + "\n");
}

TEST(DiffParsing, RawNames) {
  using namespace std::string_literals;
  struct {
    std::string raw;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {":100644 100644 aaa bbb M\0a.txt\0"s, {"a.txt"}, ""},
      {":100644 100644 aaa bbb R087\0old\0new\0:000000 100644 000 ccc A\0x y\0"s,
       {"new", "x y"},
       ""},
      {":100644 100644 aaa aaa C100\0src\0copy\0"s, {"copy"}, ""},
      {"a.txt\0"s, {}, "bad raw diff record \"a.txt\""},
      {":100644 100644 aaa bbb R100\0old\0"s,
       {},
       "raw diff record \":100644 100644 aaa bbb R100\" has no path"},
      {":100644 100644 aaa bbb M\0"s,
       {},
       "raw diff record \":100644 100644 aaa bbb M\" has no path"},
  };
  for (const auto& c : cases) {
    auto got = rawNames(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(DiffParsing, SplitPatches) {
  struct {
    std::string text;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {"no patches here\n", {}},
      {"diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\n", {"diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\n"}},
      {"warning\ndiff --git a/x b/x\nA\ndiff --git a/y b/y\nB",
       {"diff --git a/x b/x\nA\n", "diff --git a/y b/y\nB"}},
      // Only a line that begins with it starts a patch.
      {"diff --git a/x b/x\n+diff --git inside\n", {"diff --git a/x b/x\n+diff --git inside\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPatches(c.text), c.want) << c.text;
}

TEST(DiffParsing, PatchBody) {
  struct {
    std::string patch;
    std::string_view want;
  } cases[] = {
      {"diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", "@@ -1 +1 @@\n-a\n+b\n"},
      {"diff --git a/x b/x\nindex 1..2\nBinary files a/x and b/x differ\n", kBinaryFile},
      {"diff --git a/x b/y\nsimilarity index 100%\nrename from x\nrename to y\n", kNoTextualDiff},
      {"diff --git a/x b/x\nold mode 100644\nnew mode 100755\n", kNoTextualDiff},
  };
  for (const auto& c : cases) EXPECT_EQ(patchBody(c.patch), c.want) << c.patch;
}

TEST(DiffParsing, CountLinesReadsTheHunks) {
  struct {
    std::string body;
    LineCounts want;
  } cases[] = {
      {"", {0, 0}},
      {"@@ -1,2 +1,2 @@\n a\n-b\n+c\n", {1, 1}},
      // Body lines that look like file headers are lines like any other.
      {"@@ -1,2 +1 @@\n--- comment\n select 1;\n", {0, 1}},
      {"@@ -1 +1,3 @@\n x\n+++i;\n+--- y\n", {2, 0}},
      // Omitted counts mean one line; no newline at the end of either side.
      {"@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file", {1, 1}},
      // Two hunks; text after the counts ran out is not counted.
      {"@@ -1,1 +1,1 @@\n-a\n+b\n@@ -10,0 +10,2 @@ fn()\n+c\n+d\n-stray\n", {3, 1}},
      // A last line without a line break counts too.
      {"@@ -0,0 +1,2 @@\n+a\n+b", {2, 0}},
      // An empty context line (stripped of its space by some tool) still belongs to its hunk.
      {"@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n", {1, 1}},
      // Lines before any hunk, or after a malformed header, count for nothing.
      {"+a\n-b\n@@ bogus @@\n+c\n", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(countLines(c.body), c.want) << c.body;
}

TEST(DiffParsing, OkCommitRef) {
  struct {
    std::string text;
    bool want;
  } cases[] = {
      {"0123abc", true},  {std::string(40, 'f'), true},
      {"0123ab", false},  {std::string(41, 'a'), false},
      {"0123ABC", false}, {"0123abg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(okCommitRef(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kelvane::git
