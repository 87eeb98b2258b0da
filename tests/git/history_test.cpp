/*
 * Puts the history questions (changed files, tree entries, ancestry, logs, a sole commit's
 * message) to a real bare repository and compares whole answers. Each goes through a Git object,
 * which turns a slug into a directory and asks a lookup for the default branch, and comes back as
 * a value or as an error carrying the command line and git's exit status. The expected answers
 * rest on one small history: main is c1, c2, c3; feature leaves it at c2 with f1 and f2; one adds
 * o1 on top of c3. Tests that change the registered branch or the environment do so around their
 * own calls.
 */
#include "git/history.h"

#include <gtest/gtest.h>

#include "git/git.h"
#include "repo_fixture.h"

namespace kelvane::git {
namespace {

using testing::RepoFixture;
namespace fs = std::filesystem;

// Gives each test a Git whose default branches come from defaults_. The lambda reads the map
// whenever it is called, so a test may change an entry after SetUp. It holds this, and git_ is
// declared after defaults_, so the Git is destroyed before the map it reads.
class History : public RepoFixture {
 protected:
  void SetUp() override {
    git_ = std::make_unique<Git>(gitRoot(), [this](std::string_view slug) {
      auto it = defaults_.find(std::string(slug));
      return it == defaults_.end() ? std::string() : it->second;
    });
  }
  const Context ctx_ = Context::background();
  std::map<std::string, std::string> defaults_;
  std::unique_ptr<Git> git_;
};

TEST(Git, RepoDirAndBaseBranch) {
  // An entry with an empty branch and a slug without any entry look the same to Git, since the
  // lookup returns an empty string for both. Both fall back to main, as does a Git built with no
  // lookup.
  std::map<std::string, std::string> reg = {{"app", "trunk"}, {"blank", ""}};
  Git g("/srv/git", [&](std::string_view s) {
    auto it = reg.find(std::string(s));
    return it == reg.end() ? std::string() : it->second;
  });
  EXPECT_EQ(g.bareRepoDir("app"), "/srv/git/app.git");
  // A slash at the end of the root must not be doubled in the path.
  EXPECT_EQ(Git("/srv/git/").bareRepoDir("app"), "/srv/git/app.git");
  struct {
    std::string slug, want;
  } cases[] = {{"app", "trunk"}, {"blank", "main"}, {"unknown", "main"}};
  for (const auto& c : cases) EXPECT_EQ(g.baseBranchFor(c.slug), c.want) << c.slug;
  EXPECT_EQ(Git("/srv/git").baseBranchFor("app"), "main");
}

TEST_F(History, RunGitInTheSlugsRepository) {
  auto out = git_->runGit(ctx_, kSlug, {"rev-parse", "refs/heads/feature"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, sha("f2") + "\n");

  // runGit drops what git printed before failing; gitOutput keeps it.
  std::vector<std::string> args = {"show-ref", "--verify", "refs/heads/main", "refs/heads/x"};
  // With these arguments show-ref prints the line for main and then fails on refs/heads/x, so one
  // run gives both output and a failure.
  EXPECT_FALSE(git_->runGit(ctx_, kSlug, args));
  Output kept = git_->gitOutput(ctx_, kSlug, {}, args);
  EXPECT_FALSE(kept.ok());
  EXPECT_EQ(kept.text, sha("c3") + " refs/heads/main\n");
}

TEST_F(History, SlugsThatAreNotSlugsNeverBecomePaths) {
  // The slug becomes part of a directory name, so "../demo" would lead out of the root and "a/b"
  // into a directory below it. The exact message shows that the slug itself was refused, not that
  // git failed to find a repository.
  for (std::string slug : {"", "../demo", "a/b", "demo.git", ".."}) {
    auto out = git_->runGit(ctx_, slug, {"rev-parse", "HEAD"});
    ASSERT_FALSE(out) << slug;
    EXPECT_EQ(out.error().message(), "bad repo slug " + quote(slug));
  }
}

TEST_F(History, ChangedFilesAreTheCommitsSideOnly) {
  // The diff starts at the merge base, not at the base's tip. For feature and c3 that is c2, so
  // only c3's own src/a.txt is listed and nothing that f1 or f2 touched.
  struct {
    std::string base, commit;
    std::vector<std::string> want;
  } cases[] = {
      // main's own later change to src/a.txt is not the feature's.
      {"main", sha("f2"), {"README", "dir/b.txt", "dir/c.txt"}},
      {"main", "refs/heads/one", {"one.txt"}},
      {"main", sha("c3"), {}},
      {"feature", sha("c3"), {"src/a.txt"}},
  };
  for (const auto& c : cases) {
    auto got = changedFiles(ctx_, *git_, kSlug, c.base, c.commit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << "..." << c.commit;
  }
  auto bad = changedFiles(ctx_, *git_, kSlug, "main", "nosuch");
  ASSERT_FALSE(bad);
  // The base is spelled out as refs/heads/main, so it can only mean a branch, while the commit
  // goes to git as it was given.
  EXPECT_TRUE(
      bad.error().message().starts_with("git diff -z --name-only "
                                        "refs/heads/main...nosuch: exit status 128: "))
      << bad.error().message();
}

TEST_F(History, ExistingFiles) {
  // A directory stands for the files below it, and a path that is not in the revision is left out
  // without an error. The "-n" must be read as a path, not as an option of ls-tree; the "--" in
  // the command below sees to that.
  struct {
    std::string revision;
    std::vector<std::string> paths, want;
  } cases[] = {
      {sha("f2"),
       {"README", "dir", "nosuch.txt", "src/a.txt"},
       {"README", "dir/b.txt", "dir/c.txt", "src/a.txt"}},
      {"refs/heads/main", {"dir", "-n", "one.txt"}, {}},
      {"refs/heads/one", {"one.txt", "dir/b.txt"}, {"one.txt"}},
  };
  for (const auto& c : cases) {
    auto got = existingFiles(ctx_, *git_, kSlug, c.revision, c.paths);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.revision;
  }
  auto bad = existingFiles(ctx_, *git_, kSlug, "nosuch", {"README"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("git ls-tree -z -r nosuch -- README: exit status 128: "))
      << bad.error().message();

  // No paths: answered without git, so even a repository that does not exist is fine.
  auto none = existingFiles(ctx_, Git("/nonexistent"), kSlug, "main", {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// More paths than one command line can carry (20,000 of 200 bytes): one listing of the tree.
TEST_F(History, ExistingFilesOfManyLongPaths) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; i++) {
    // Each path has 190 + 10 characters and one to five digits, about 4 MB in all. None of them
    // exists, so only the two paths added below can be found.
    paths.push_back(std::string(190, 'd') + std::to_string(i) + "/Checkfile");
  }
  paths.push_back("dir");
  paths.push_back("README");
  auto got = existingFiles(ctx_, *git_, kSlug, sha("f2"), paths);
  // The message is cut because an error quotes git's command line, which could run to megabytes
  // here.
  ASSERT_TRUE(got) << got.error().message().substr(0, 300);
  // The answer comes in the tree's order, not in the order asked: README was added last and is
  // listed first.
  EXPECT_EQ(*got, (std::vector<std::string>{"README", "dir/b.txt", "dir/c.txt"}));
}

// Entries with their modes, asked by name or found in a listing of the whole tree: a link, a
// gitlink, a directory named like the file asked for, and a ".." entry that git refuses to
// take as a name.
TEST_F(History, TreeEntries) {
  // Writes the text into the bare repository as a blob and returns its id. The lambda returns a
  // value, so it has to use EXPECT: a failing ASSERT needs a function that returns void.
  auto blob = [&](const std::string& text) {
    ProcessResult r =
        runProcess(ctx_, {.argv = {"git", "-C", bare().string(), "hash-object", "-w", "--stdin"},
                          .stdinData = text});
    EXPECT_TRUE(r.ok()) << r.err;
    return std::string(trimSpace(r.out));
  };
  // Builds a tree from lines in the form that ls-tree prints. mktree checks that the objects it is
  // given exist, so blobs and inner trees have to be written before the trees that hold them.
  auto tree = [&](const std::string& listing) {
    ProcessResult r =
        runProcess(ctx_, {.argv = {"git", "-C", bare().string(), "mktree"}, .stdinData = listing});
    EXPECT_TRUE(r.ok()) << r.err;
    return std::string(trimSpace(r.out));
  };
  const std::string file = blob("lint: x\n"), link = blob("../Checkfile"), gitlink = sha("c1");
  const std::string checkfileOnly = tree("100644 blob " + file + "\tCheckfile\n");
  const std::string notes = tree("100644 blob " + file + "\tnotes\n");
  const std::string web = tree("120000 blob " + link + "\tCheckfile\n");
  const std::string sub = tree("160000 commit " + gitlink + "\tCheckfile\n");
  const std::string x = tree("040000 tree " + notes + "\tCheckfile\n");
  // The root holds ../Checkfile, Checkfile, sub/Checkfile (a gitlink), web/Checkfile (a link) and
  // x/Checkfile, which is a directory holding notes. It is made with mktree because git add would
  // not record an entry named "..".
  const std::string root = tree("040000 tree " + checkfileOnly + "\t..\n100644 blob " + file +
                                "\tCheckfile\n040000 tree " + sub + "\tsub\n040000 tree " + web +
                                "\tweb\n040000 tree " + x + "\tx\n");
  // The commit is made without a ref, so the branches that other tests count and compare stay as
  // they are. It is reachable only by the id printed here.
  ProcessResult made =
      runProcess(ctx_, {.argv = {"git", "-C", bare().string(), "commit-tree", "-m", "odd", root},
                        .env = {"GIT_AUTHOR_NAME=A", "GIT_AUTHOR_EMAIL=a@example.com",
                                "GIT_COMMITTER_NAME=A", "GIT_COMMITTER_EMAIL=a@example.com"}});
  ASSERT_TRUE(made.ok()) << made.err;
  const std::string commit(trimSpace(made.out));

  // The fields are mode, type, object id and path from the root. A link is reported with its own
  // mode 120000 and its own blob, not followed to the file it points at.
  const TreeEntry top{"100644", "blob", file, "Checkfile"};
  const TreeEntry up{"100644", "blob", file, "../Checkfile"};
  const TreeEntry linked{"120000", "blob", link, "web/Checkfile"};
  const TreeEntry module{"160000", "commit", gitlink, "sub/Checkfile"};
  // Asking for x/Checkfile finds a directory, so the answer is the file below it, under its full
  // path.
  const TreeEntry inDir{"100644", "blob", file, "x/Checkfile/notes"};
  std::vector<std::string> named = {"Checkfile", "web/Checkfile", "sub/Checkfile", "x/Checkfile",
                                    "nosuch/Checkfile"};
  std::vector<std::string> many = named;
  // The 300 added paths do not exist. The longer request, 305 paths in all, must therefore give
  // the same four entries as the short one.
  for (int i = 0; i < 300; i++) many.push_back("d" + std::to_string(i) + "/Checkfile");
  // Results follow the tree's order: web/Checkfile is asked for before sub/Checkfile but comes
  // after it. The entry under ".." sorts before Checkfile.
  struct {
    std::string what;
    std::vector<std::string> paths;
    std::vector<TreeEntry> want;
  } cases[] = {
      {"by name", named, {top, module, linked, inDir}},
      {"listing the tree", many, {top, module, linked, inDir}},
      {"a .. element", {"../Checkfile", "Checkfile"}, {up, top}},
      {"none there", {"nosuch"}, {}},
  };
  for (const auto& c : cases) {
    auto got = treeEntries(ctx_, *git_, kSlug, commit, c.paths);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST_F(History, IsAncestor) {
  // A commit counts as its own ancestor, and a branch may stand in for a commit. c3 is no ancestor
  // of f2 because feature left main at c2.
  struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {sha("c1"), sha("c3"), true},
      {sha("c3"), sha("c3"), true},
      {sha("c2"), "refs/heads/feature", true},
      {sha("c3"), sha("c1"), false},
      {sha("c3"), sha("f2"), false},
      {sha("u1"), sha("c3"), false},
  };
  for (const auto& c : cases) {
    auto got = isAncestor(ctx_, *git_, kSlug, c.a, c.b);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.a << " " << c.b;
  }
  // A well-formed id that names no commit must be an error, not a plain false. Git keeps the two
  // apart by exit status: 1 means no, 128 means it could not tell.
  std::string unknown = std::string(40, 'e');
  auto bad = isAncestor(ctx_, *git_, kSlug, unknown, sha("c3"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "git merge-base --is-ancestor " + unknown + " " + sha("c3") +
                                       ": exit status 128: fatal: Not a valid commit name " +
                                       unknown);
}

TEST_F(History, CommitLogN) {
  auto at = [](const char* s) { return *parseTime(s); };
  // Newest first. The empty subject of f2 and the spaces in that of c2 test the parsing: in "%H
  // %cI %s" only the first two spaces separate fields, and the rest is subject, even if nothing is
  // left.
  std::vector<CommitRef> feature = {
      {sha("f2"), at("2024-01-06T00:00:00Z"), ""},
      {sha("f1"), at("2024-01-05T00:00:00Z"), "add dir"},
      {sha("c2"), at("2024-01-02T00:00:00Z"), "second commit, with spaces"},
      {sha("c1"), at("2024-01-01T08:00:00Z"), "initial"},
  };
  // Zero or a negative n means no limit, and an n beyond the end of the history, such as 10 for
  // four commits, gives what there is. A range with nothing in it is an empty list, not an error.
  struct {
    std::string revision;
    int n;
    std::vector<CommitRef> want;
  } cases[] = {
      {"refs/heads/feature", 0, feature},
      {"refs/heads/feature", -1, feature},
      {"refs/heads/feature", 3, {feature[0], feature[1], feature[2]}},
      {"refs/heads/feature", 10, feature},
      {"refs/heads/main.." + sha("f2"), 0, {feature[0], feature[1]}},
      {"refs/heads/main..refs/heads/one",
       0,
       {{sha("o1"), at("2024-01-04T00:00:00Z"), "Subject line"}}},
      {"refs/heads/feature..refs/heads/feature", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision + " n=" + std::to_string(c.n));
    auto got = commitLogN(ctx_, *git_, kSlug, c.revision, c.n);
    ASSERT_TRUE(got) << got.error().message();
    // This has to be an ASSERT: the loop below indexes the answer by the length of the expected
    // list.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*got)[i].SHA, c.want[i].SHA) << i;
      EXPECT_EQ((*got)[i].CommittedAt, c.want[i].CommittedAt) << i;
      EXPECT_EQ((*got)[i].Subject, c.want[i].Subject) << i;
    }
  }
  auto bad = commitLogN(ctx_, *git_, kSlug, "nosuch", 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "git log -z --format=%H %cI %s -n 3 nosuch: exit status 128: "))
      << bad.error().message();
}

TEST_F(History, BaseLogFollowsTheRegisteredDefaultBranch) {
  // An empty default means main with its three commits. The branch one has those and o1, which
  // makes four; feature has f2, f1, c2 and c1, also four.
  struct {
    std::string defaultBranch, wantTip;
    size_t wantLen;
  } cases[] = {{"", sha("c3"), 3}, {"one", sha("o1"), 4}, {"feature", sha("f2"), 4}};
  for (const auto& c : cases) {
    defaults_[kSlug] = c.defaultBranch;
    auto got = baseLog(ctx_, *git_, kSlug, 0);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.wantLen) << c.defaultBranch;
    EXPECT_EQ(got->front().SHA, c.wantTip) << c.defaultBranch;
  }
  // A registered branch that does not exist is an error. There is no fallback to main, which would
  // show the log of a branch nobody asked for.
  defaults_[kSlug] = "gone";
  EXPECT_FALSE(baseLog(ctx_, *git_, kSlug, 0));
}

TEST_F(History, SoleCommitMessage) {
  // Only a head exactly one commit ahead of its base has a sole message. Zero ahead and two ahead
  // both give an empty string and no error, so callers cannot tell those two apart.
  struct {
    std::string base, head, want;
  } cases[] = {
      {"main", sha("c3"), ""},                               // the base tip itself
      {"main", sha("f2"), ""},                               // two commits ahead
      {"main", sha("o1"), std::string(kOneMessage) + "\n"},  // one ahead: the raw message
      {"feature", sha("f2"), ""},
  };
  for (const auto& c : cases) {
    auto got = soleCommitMessage(ctx_, *git_, kSlug, c.base, c.head);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " " << c.head;
  }
  auto bad = soleCommitMessage(ctx_, *git_, kSlug, "main", "nosuch");
  ASSERT_FALSE(bad);
  // Two commits are enough to tell one from more, which is why the count stops at 2 however long
  // the branch is.
  EXPECT_TRUE(bad.error().message().starts_with(
      "git rev-list --max-count=2 nosuch ^refs/heads/main: exit status 128: "))
      << bad.error().message();
}

// Revisions and branch names come from outside (requests, the registry); none reaches git
// as an option.
TEST_F(History, OptionLikeRevisionsAreRefused) {
  // The message quotes the argument as it was passed, without refs/heads/ in front, even where it
  // stands for a base branch. The check therefore comes before the name is spelled out.
  const std::string want = "revision \"--output=/tmp/kelvane-owned\" must not start with '-'";
  const std::string opt = "--output=/tmp/kelvane-owned";
  // The calls return different value types, so each result is reduced to a string. A call that is
  // let through gives "ok" and fails the comparison at its index.
  auto errOf = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  std::vector<std::string> got = {
      errOf(changedFiles(ctx_, *git_, kSlug, "main", opt)),
      errOf(changedFiles(ctx_, *git_, kSlug, opt, "main")),
      errOf(existingFiles(ctx_, *git_, kSlug, opt, {"README"})),
      errOf(isAncestor(ctx_, *git_, kSlug, opt, "main")),
      errOf(isAncestor(ctx_, *git_, kSlug, "main", opt)),
      errOf(commitLogN(ctx_, *git_, kSlug, opt, 1)),
      errOf(soleCommitMessage(ctx_, *git_, kSlug, "main", opt)),
      errOf(soleCommitMessage(ctx_, *git_, kSlug, opt, "main")),
  };
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], want) << i;
  }
  // Had git taken the argument as its --output option, it would have created this file.
  EXPECT_FALSE(fs::exists("/tmp/kelvane-owned"));
}

// An operator's own configuration (colours forced on, an external diff tool) must not change
// what the questions parse.
TEST_F(History, OperatorConfigurationDoesNotChangeAnswers) {
  fs::path config = root_ / "gitconfig";
  // Forced colours would put escape codes into the text that is parsed, and an external tool would
  // replace git's own diff.
  std::ofstream(config) << "[color]\n\tui = always\n\tdiff = always\n"
                        << "[diff]\n\texternal = /bin/false\n"
                        << "[log]\n\tdecorate = full\n";
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  // All answers are collected while the variable is set and checked only after it is back to
  // /dev/null. A failing ASSERT returns at once, and would otherwise leave this configuration in
  // the process for the tests that follow.
  auto files = changedFiles(ctx_, *git_, kSlug, "main", sha("f2"));
  auto log = commitLogN(ctx_, *git_, kSlug, "refs/heads/one", 1);
  auto msg = soleCommitMessage(ctx_, *git_, kSlug, "main", sha("o1"));
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (std::vector<std::string>{"README", "dir/b.txt", "dir/c.txt"}));
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().SHA, sha("o1"));
  EXPECT_EQ(log->front().Subject, "Subject line");
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, std::string(kOneMessage) + "\n");
}

}  // namespace
}  // namespace kelvane::git
