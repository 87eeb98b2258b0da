// Git hosting against PostgreSQL and real git: registration and its refusals, the git
// authentication callback and push to create, reconciliation at start, and the purge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "core/records.h"
#include "farmer/accounts/tokens.h"
#include "farmer/refusal.h"
#include "farmer/repos/git_auth.h"
#include "farmer/repos/hosting.h"
#include "repos_fixture.h"
#include "schema_fixture.h"

namespace kelvane::farmer::repos {
namespace {

using namespace repos::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives Hosting against a real PostgreSQL schema and real git, with local bare repositories
// standing in for GitHub. Tests enter through registerRepo, the auth callback, reconcileRepos or
// purgeRepo, then compare the outcome in three places: the database rows, the registry read by
// repoBySlug, and the directories under root_. Seeding is separate from the registration's own
// result, so tests call waitSeeders before they look at seeded refs or seed errors. Rows written
// directly with SQL stay unknown to the registry until reloadRepos.
class HostingTest : public farmer::testing::SchemaTest, public GitSandbox {
 protected:
  // The base set-up comes first because Hosting takes its pool. root_ is already set by
  // GitSandbox's constructor, but only as a path: the directory does not exist until Hosting makes
  // it.
  void SetUp() override {
    SchemaTest::SetUp();
    hosting_ = std::make_unique<Hosting>(pool(), BareRepoOptions{.gitRoot = root_.string()});
  }
  // Hosting goes first, while the directories it works in still exist; GitSandbox's destructor
  // removes them afterwards.
  void TearDown() override { hosting_.reset(); }

  fs::path dir(const std::string& slug) { return root_ / (slug + ".git"); }
  // Asks the registry before the disk, so a bare directory with no registered repo behind it reads
  // "unregistered" whatever it contains.
  std::string_view state(const std::string& slug) {
    RepoPtr r = hosting_->repoBySlug(slug);
    return r ? hosting_->bare().repoState(ctx_, *r) : "unregistered";
  }

  // An account and one token of it; returns the token text.
  std::string token(const std::string& email, const std::string& name, bool active,
                    bool service = false) {
    // A service gets an empty email and no external_id, and its active column is left to the
    // default: the active argument is ignored for it. A person's external_id is built from email
    // and name, so accounts of one test must differ in at least one of them.
    int64_t id =
        service
            ? must("INSERT INTO account (email, name, service) VALUES ('', $1, true) RETURNING id",
                   {name})[0]
                  .int64(0)
            : must(
                  "INSERT INTO account (external_id, email, name, active) VALUES ($1, $2, $3, "
                  "$4) RETURNING id",
                  {"test:" + email + name, email, name, active})[0]
                  .int64(0);
    // The counter padded to 48 hex digits: the first token is 47 zeros and a 1. The table gets the
    // hash, so the returned text is the test's one way to present the token.
    std::string text = fmt::format("{:048x}", ++tokens_);
    run("insert_token", {id, accounts::hashToken(text), "all"});
    return text;
  }
  // The token travels as the password; the user name is a fixed filler.
  static std::pair<std::string, std::string> basic(std::string_view password) {
    return {"Authorization", "Basic " + base64Encode("kelvane:" + std::string(password))};
  }
  // Each call builds its own GitAuth, so whatever lasts from one call to the next lives in
  // hosting_ or the database. The target is fixed: the URI git asked for goes in the
  // X-Forwarded-Uri header.
  Recorded auth(std::vector<std::pair<std::string, std::string>> headers) {
    return call([this](http::Request& q,
                       http::Response& r) { GitAuth(*hosting_, pool()).gitAuthHandler(q, r); },
                "GET", "/git-auth", std::move(headers));
  }

  // Rows naming slug in every table the purge clears, plus what it keeps.
  void populate(const std::string& slug) {
    // change_seq 2 matches the two changes below. A counter that outlived the purge would go on
    // from 2 instead of handing out 1.
    must("INSERT INTO repo (owner, name, slug, change_seq) VALUES ('acme', $1, $1, 2)", {slug});
    must(
        "INSERT INTO change (repo, num, branch, head) VALUES ($1, 1, 'b1', 'h1'), ($1, 2, 'b2', "
        "'h2')",
        {slug});
    must("INSERT INTO comment (repo, num, body) VALUES ($1, 1, 'looks good')", {slug});
    // The ids are used by position: runs[0] and runs[1] are lint and test on h1 and get jobs,
    // runs[2] is lint on h2 and gets the result and the output.
    db::Rows runs = must(
        "INSERT INTO run (repo, sha, dir, name) VALUES ($1, 'h1', '/', 'lint'), ($1, 'h1', '/', "
        "'test'), ($1, 'h2', '/', 'lint') RETURNING id",
        {slug});
    must(
        "INSERT INTO job (repo, sha, dir, name, run_id) VALUES ($1, 'h1', '/', 'lint', $2), ($1, "
        "'h1', '/', 'test', $3)",
        {slug, runs[0].int64(0), runs[1].int64(0)});
    must(
        "INSERT INTO result (run_id, repo, sha, dir, name, elapsed_ms, state, descr) VALUES ($2, "
        "$1, 'h2', '/', 'lint', 5, 'success', '')",
        {slug, runs[2].int64(0)});
    // An output row names its run and not its repo, so a purge has to reach it through run, and so
    // does the count in the purge test.
    must("INSERT INTO output (run_id, data) VALUES ($1, 'out')", {runs[2].int64(0)});
    // Boxes belong to no repo and must outlive the purge. With the slug in the id, populating two
    // repos gives two boxes.
    must("INSERT INTO box (id, host) VALUES ($1 || '-box', 'h') ON CONFLICT DO NOTHING", {slug});
    must("INSERT INTO check_expectation (repo, sha, count) VALUES ($1, 'h1', 2)", {slug});
    must("INSERT INTO service (repo, name) VALUES ($1, 'web-prod')", {slug});
    must("INSERT INTO deploy (repo, service, sha) VALUES ($1, 'web-prod', 'h2')", {slug});
    // The audit event, with a target such as web-1, and the backup rehearsal below are history
    // that a purge keeps although both name the repo.
    must("INSERT INTO audit_event (actor, action, target) VALUES ('ann', 'merge', $1 || '-1')",
         {slug});
    must("INSERT INTO backup_rehearsal (repo, ok) VALUES ($1, true)", {slug});
  }

  // Held by pointer so that a test can swap in a fresh instance over the same database and root,
  // as a restart would.
  std::unique_ptr<Hosting> hosting_;
  int tokens_ = 0;
};

// Input is refused before anything is written. Blank fields count as missing after trimming, which
// is why a name of two spaces and a slug of one tab get the same message as an empty owner. An
// upper-case slug has a message of its own, apart from the one for characters that are not
// permitted.
TEST_F(HostingTest, RegistrationRefusalsChangeNothing) {
  struct Case {
    std::string owner, name, slug, backup, want;
  } cases[] = {
      {"Owner", "Name", "App", "", "slug must be lowercase"},
      {"acme", "web", "my.app", "", "slug must be alphanumeric, '_', or '-'"},
      {"acme", "web", "../etc", "", "slug must be alphanumeric, '_', or '-'"},
      {"acme", "web", "a/b", "", "slug must be alphanumeric, '_', or '-'"},
      {"", "web", "web", "", "owner, name, and slug are required"},
      {"acme", "  ", "web", "", "owner, name, and slug are required"},
      {"acme", "web", "\t", "", "owner, name, and slug are required"},
      {"acme", "web", "web", "s3", "backup must be r2 or github"},
  };
  for (const auto& c : cases) {
    // The default branch is left empty throughout: that is no ground for refusal, so the message
    // must come from the field under test.
    auto r = hosting_->registerRepo(ctx_, c.owner, c.name, c.slug, "", c.backup);
    ASSERT_FALSE(r) << c.slug;
    EXPECT_EQ(r.error().message(), c.want) << c.slug;
    // The kind matters as well as the text: it tells bad input from a failure such as the unique
    // violation tested further down.
    EXPECT_TRUE(isRefusal(r.error())) << c.slug;
  }
  EXPECT_EQ(count("SELECT * FROM repo"), 0);
  // Nothing in the fixture creates root_, so its absence shows that no refused slug got as far as
  // the disk.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(HostingTest, RegistrationCreatesAndSeedsTheRepo) {
  fs::path gh = githubRepo("acme", "web-app", {"main"});
  // Surrounding spaces are trimmed from each field. The blank branch and backup then fall back to
  // main and r2, as the expected config shows.
  auto r = hosting_->registerRepo(ctx_, " acme ", " web-app ", " web ", " ", " ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (RepoConfig{"web", "acme", "web-app", "main", "form", "r2"}));
  ASSERT_NE(hosting_->repoBySlug("web"), nullptr);
  EXPECT_EQ(*hosting_->repoBySlug("web"), *r);
  EXPECT_EQ(count("SELECT * FROM repo WHERE slug = 'web' AND origin = 'form' AND backup = 'r2'"),
            1);
  // The row and the registry entry are there once registerRepo returns; the refs can be relied on
  // only after this wait.
  hosting_->waitSeeders();
  EXPECT_EQ(state("web"), core::kRepoReady);
  // Equal commit ids show that the history itself was copied, not merely that a branch called main
  // exists.
  EXPECT_EQ(git(dir("web"), {"rev-parse", "main"}), git(gh, {"rev-parse", "main"}));
  EXPECT_EQ(hosting_->bare().seedError("web"), "");
}

TEST_F(HostingTest, ASeedFailureIsKeptButDoesNotFailTheRegistration) {
  // Seven branches, none of them main: the message names the first five and counts the other two.
  githubRepo("acme", "web-app", {"a", "b", "c", "d", "e", "f", "g"});
  auto r = hosting_->registerRepo(ctx_, "acme", "web-app", "web", "", "");
  ASSERT_TRUE(r) << r.error().message();
  hosting_->waitSeeders();
  EXPECT_EQ(hosting_->bare().seedError("web"),
            "https://github.com/acme/web-app.git has no main, only a, b, c, d, e and 2 more");
  // The repo stays registered but empty, the state in which its slug may still be pointed at
  // another mirror.
  EXPECT_EQ(state("web"), core::kRepoEmpty);
}

TEST_F(HostingTest, ASeededSlugKeepsItsMirror) {
  githubRepo("acme", "web-app", {"main", "trunk"});
  ASSERT_TRUE(hosting_->registerRepo(ctx_, "acme", "web-app", "web", "", ""));
  hosting_->waitSeeders();
  // Set by hand to a value no registration would produce, so an upsert that reset the counter
  // would show at the end.
  must("UPDATE repo SET change_seq = 7 WHERE slug = 'web'");

  // One pair changes the owner and the other the name. Either makes it a different mirror, whose
  // history must not be mixed into this one.
  for (auto [owner, name] : {std::pair{"other", "web-app"}, std::pair{"acme", "site"}}) {
    auto r = hosting_->registerRepo(ctx_, owner, name, "web", "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "web already holds acme/web-app's history; register the new mirror under a slug of "
              "its own");
    EXPECT_TRUE(isRefusal(r.error()));
  }
  // The refusals left the registry entry alone too.
  EXPECT_EQ(hosting_->repoBySlug("web")->Owner, "acme");

  // The same mirror again, to change its default branch and backup.
  auto r = hosting_->registerRepo(ctx_, "acme", "web-app", "web", "trunk", "github");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(must("SELECT default_branch, backup, origin, change_seq FROM repo")[0].text(0),
            "trunk");
  db::Rows row = must("SELECT default_branch, backup, origin, change_seq FROM repo");
  EXPECT_EQ(row[0].text(1), "github");
  EXPECT_EQ(row[0].text(2), "form");
  EXPECT_EQ(row[0].int64(3), 7);
  // There is no waitSeeders before this, so HEAD must already point at trunk when registerRepo
  // returns.
  EXPECT_EQ(git(dir("web"), {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
  EXPECT_EQ(git(dir("web"), {"config", "remote.mirror.url"}),
            "https://github.com/acme/web-app.git");
}

// The counterpart of the test above: what pins a slug to its mirror is history in the bare
// repository, not the row, so a mistyped name can be corrected by registering again.
TEST_F(HostingTest, ASlugWithoutHistoryCanBeRepointed) {
  // No such mirror: seeding fails and the repo stays empty.
  ASSERT_TRUE(hosting_->registerRepo(ctx_, "acme", "typo", "web", "", ""));
  hosting_->waitSeeders();
  EXPECT_EQ(state("web"), core::kRepoEmpty);
  // Only the start is compared, because what follows depends on git's own wording.
  EXPECT_THAT(hosting_->bare().seedError("web"),
              StartsWith("reading https://github.com/acme/typo.git"));

  githubRepo("acme", "web-app", {"main"});
  ASSERT_TRUE(hosting_->registerRepo(ctx_, "acme", "web-app", "web", "", ""));
  hosting_->waitSeeders();
  EXPECT_EQ(state("web"), core::kRepoReady);
  // The successful second seeding has to clear the error the first one left, or the repo would
  // look broken while ready.
  EXPECT_EQ(hosting_->bare().seedError("web"), "");
  EXPECT_EQ(git(dir("web"), {"config", "remote.origin.url"}),
            "https://github.com/acme/web-app.git");
}

// The row is refused inside the transaction the new repository is moved into place in: no
// repository is left that the front would serve without a row behind it.
TEST_F(HostingTest, ANameTakenByAnotherSlugLeavesNoBareRepo) {
  ASSERT_TRUE(hosting_->registerRepo(ctx_, "acme", "web-app", "web", "", ""));
  auto r = hosting_->registerRepo(ctx_, "acme", "web-app", "site", "", "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("upserting repo: "));
  // The database error must stay recognisable beneath the "upserting repo" prefix, and must not
  // pass for a refusal of the input.
  EXPECT_TRUE(db::isUniqueViolation(r.error()));
  EXPECT_FALSE(isRefusal(r.error()));
  EXPECT_FALSE(fs::exists(dir("site")));
  // New repositories are prepared under a .new- name and moved into place, so a failed
  // registration could also leave one of those behind. The first registration has created root_,
  // without which this iterator would throw.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".new-")) << e.path();
  }
  EXPECT_EQ(hosting_->repoBySlug("site"), nullptr);
}

TEST_F(HostingTest, GitAuthAnswersByTheToken) {
  std::string ann = token("ann@example.com", "Ann", true);
  std::string runner = token("", "runner", false, true);
  std::string nameless = token("", "", true);
  std::string off = token("off@example.com", "Off", false);
  std::string revoked = token("rev@example.com", "Rev", true);
  // Revoked after it was stored, so the row and its hash are still there and revoked_at alone
  // makes the difference.
  must("UPDATE token SET revoked_at = now() WHERE token_hash = $1", {accounts::hashToken(revoked)});

  // A challenge is expected when no Basic credentials could be read at all. Once a password was
  // read, even an empty one, a refusal carries none. The subject is the email of a person, the
  // name of a service, and "unknown" for an account with neither. A stored hash sent as the
  // password must not work as the token it belongs to.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string subject;
    bool challenge;
  } cases[] = {
      {"no credentials", {}, 401, "", true},
      {"a bearer token", {{"Authorization", "Bearer " + ann}}, 401, "", true},
      {"bad base64", {{"Authorization", "Basic %%%"}}, 401, "", true},
      {"empty password", {basic("")}, 401, "", false},
      {"unknown token", {basic(std::string(48, 'f'))}, 401, "", false},
      {"the hash of a token", {basic(accounts::hashToken(ann))}, 401, "", false},
      {"revoked", {basic(revoked)}, 401, "", false},
      {"deactivated person", {basic(off)}, 401, "", false},
      {"active person", {basic(ann)}, 200, "ann@example.com", false},
      {"service", {basic(runner)}, 200, "runner", false},
      {"nameless person", {basic(nameless)}, 200, "unknown", false},
  };
  for (const auto& c : cases) {
    Recorded got = auth(c.headers);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.headers.get("Kelvane-Subject"), c.subject) << c.what;
    EXPECT_EQ(got.headers.get("WWW-Authenticate"), c.challenge ? "Basic realm=\"kelvane git\"" : "")
        << c.what;
    EXPECT_EQ(got.body, c.status == 401 ? "unauthorized\n" : "") << c.what;
  }
  // A use is recorded, also by a holder who may not authenticate; never an API use.
  EXPECT_EQ(count("SELECT * FROM token WHERE last_used_at IS NOT NULL"), 4);
  EXPECT_EQ(count("SELECT * FROM token WHERE last_used_at IS NOT NULL AND token_hash = $1",
                  {accounts::hashToken(off)}),
            1);
  EXPECT_EQ(count("SELECT * FROM token WHERE last_api_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT * FROM token WHERE last_used_at IS NOT NULL AND token_hash = $1",
                  {accounts::hashToken(revoked)}),
            0);
}

// When the database cannot answer, a token is neither valid nor refused: git must not be told
// to forget the credential it sent (it does on a 401), so the answer is a 5xx.
TEST_F(HostingTest, GitAuthAnswers5xxWhenTheDatabaseCannotAnswer) {
  std::string ann = token("ann@example.com", "Ann", true);
  setReachable(false);
  // The token check is asked directly first: it must return an error instead of "not valid", since
  // that is what lets the handler tell an outage from a bad token.
  auto checked = accounts::validateToken(ctx_, pool(), ann);
  ASSERT_FALSE(checked) << "a database failure was answered as a token check";
  EXPECT_NE(checked.error().message().find("checking token"), std::string::npos)
      << checked.error().message();
  Recorded got = auth({basic(ann)});
  EXPECT_GE(got.status, 500) << got.body;
  // A challenge here would also prompt for new credentials, and a subject would name somebody who
  // was not verified.
  EXPECT_EQ(got.headers.get("WWW-Authenticate"), "");
  EXPECT_EQ(got.headers.get("Kelvane-Subject"), "");

  setReachable(true);
  // The same Hosting and pool answer correctly again, so the failure left nothing cached.
  got = auth({basic(ann)});
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.get("Kelvane-Subject"), "ann@example.com");
}

TEST_F(HostingTest, APushToAnUnknownSlugCreatesTheRepo) {
  std::string ann = token("ann@example.com", "Ann", true);
  struct Case {
    std::string uri;
    std::string created;  // "" when nothing may be created
  } cases[] = {
      {"/newrepo.git/info/refs?service=git-receive-pack", "newrepo"},
      {"/second.git/git-receive-pack", "second"},
      {"/fetched.git/info/refs?service=git-upload-pack", ""},
      {"/a/b.git/git-receive-pack", ""},
      {"/NewRepo.git/git-receive-pack", ""},
      {"/...git/git-receive-pack", ""},
      {"/..%2f.git/git-receive-pack", ""},
  };
  // Authentication and creation are separate results: each URI gets a 200, including those that
  // create nothing. "/...git/git-receive-pack" yields the slug "..", which the slug check must
  // stop before it becomes a path.
  for (const auto& c : cases) {
    Recorded got = auth({basic(ann), {"X-Forwarded-Uri", c.uri}});
    EXPECT_EQ(got.status, 200) << c.uri;
    EXPECT_EQ(got.headers.get("Kelvane-Subject"), "ann@example.com");
  }
  std::vector<std::string> slugs;
  for (const auto& r : hosting_->allRepos()) {
    slugs.push_back(r->Slug);
    // The pusher becomes the owner, the slug doubles as the name, and the origin is "push" instead
    // of "form".
    EXPECT_EQ(*r, (RepoConfig{r->Slug, "ann@example.com", r->Slug, "main", "push", "r2"}));
    EXPECT_EQ(state(r->Slug), core::kRepoEmpty);
    EXPECT_FALSE(gitOk(dir(r->Slug), {"config", "--get", "remote.mirror.url"}));
  }
  // The registry lists by slug, so order counts here. Directory iteration has no set order, hence
  // the unordered match below, which also catches stray directories left by the URIs that create
  // nothing.
  EXPECT_THAT(slugs, ::testing::ElementsAre("newrepo", "second"));
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(root_)) made.push_back(e.path().filename());
  EXPECT_THAT(made, ::testing::UnorderedElementsAre("newrepo.git", "second.git"));

  // The registration is announced to the first push report only.
  EXPECT_TRUE(hosting_->consumeNewRepo("newrepo"));
  EXPECT_FALSE(hosting_->consumeNewRepo("newrepo"));

  // A second push by someone else changes nothing.
  std::string bob = token("bob@example.com", "Bob", true);
  auth({basic(bob), {"X-Forwarded-Uri", "/newrepo.git/git-receive-pack"}});
  EXPECT_EQ(hosting_->repoBySlug("newrepo")->Owner, "ann@example.com");
  // A slug that is already registered is not put back into the new-repo set, so the later push is
  // not announced as a creation.
  EXPECT_FALSE(hosting_->consumeNewRepo("newrepo"));

  // A refused token creates nothing.
  auth({basic("nope"), {"X-Forwarded-Uri", "/third.git/git-receive-pack"}});
  // The token is checked before the URI is acted on.
  EXPECT_EQ(hosting_->repoBySlug("third"), nullptr);
  EXPECT_FALSE(fs::exists(dir("third")));
}

TEST_F(HostingTest, APushToASlugNamedLikeAnotherRepoMakesNoRow) {
  must("INSERT INTO repo (owner, name, slug) VALUES ('acme', 'clash', 'web')");
  // The row was inserted behind Hosting's back; the registry learns of it here.
  ASSERT_TRUE(hosting_->reloadRepos(ctx_));
  Recorded got = auth({basic(token("ann@example.com", "Ann", true)),
                       {"X-Forwarded-Uri", "/clash.git/git-receive-pack"}});
  EXPECT_EQ(got.status, 200);
  // The push is still let through and finds a bare repository, with no row, no registry entry and
  // nothing to announce. Registration from the form behaves differently: with a taken name it
  // leaves no directory.
  EXPECT_TRUE(fs::exists(dir("clash") / "HEAD"));
  EXPECT_EQ(hosting_->repoBySlug("clash"), nullptr);
  EXPECT_FALSE(hosting_->consumeNewRepo("clash"));
}

TEST_F(HostingTest, AStartRepairsADeletedBareRepository) {
  fs::path gh = githubRepo("acme", "web-app", {"main"});
  ASSERT_TRUE(hosting_->registerRepo(ctx_, "acme", "web-app", "web", "", ""));
  auth({basic(token("ann@example.com", "Ann", true)),
        {"X-Forwarded-Uri", "/pushed.git/git-receive-pack"}});
  // Seeding must be over before the directories are deleted, or it could write into them during or
  // after the removal.
  hosting_->waitSeeders();
  fs::remove_all(dir("web"));
  fs::remove_all(dir("pushed"));
  fs::create_directories(root_);
  // Written readable by everyone on purpose: the start has to narrow it to its owner, 0600.
  writeFile(root_ / ".github-credentials", "https://u:p@github.com\n");
  ::chmod((root_ / ".github-credentials").c_str(), 0644);

  // As the farmer starts: a fresh registry, then the reconciliation.
  hosting_ = std::make_unique<Hosting>(pool(), BareRepoOptions{.gitRoot = root_.string()});
  // The new instance knows no repos until the rows are loaded, and the reconciliation needs to
  // know which directories ought to exist.
  ASSERT_TRUE(hosting_->reloadRepos(ctx_));
  hosting_->reconcileRepos(ctx_);
  // No waitSeeders here: reconcileRepos must have finished the seeding by the time it returns.
  EXPECT_EQ(state("web"), core::kRepoReady);
  EXPECT_EQ(git(dir("web"), {"rev-parse", "main"}), git(gh, {"rev-parse", "main"}));
  EXPECT_TRUE(fs::exists(dir("web") / "hooks" / "pre-receive"));
  // A repo a push created comes back empty: it is never seeded.
  EXPECT_EQ(state("pushed"), core::kRepoEmpty);
  // The mask keeps the nine permission bits, so set-id and sticky bits do not enter the
  // comparison.
  EXPECT_EQ((fs::status(root_ / ".github-credentials").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HostingTest, PurgeLeavesNoRowOfTheRepoAndItsCountStartsAgain) {
  populate("web");
  populate("api");
  // Assignments are checked apart: the boxes web's jobs held take api's jobs afterwards.
  const char* tables[] = {"change", "comment",           "run",     "result",
                          "job",    "check_expectation", "service", "deploy"};
  // Counts what must vanish: the repo row by slug, outputs through their run, and the listed
  // tables by their repo column. populate inserts 14 such rows for a slug.
  auto rowsOf = [&](const std::string& slug) {
    int64_t n =
        count("SELECT * FROM repo WHERE slug = $1", {slug}) +
        count("SELECT * FROM output o JOIN run r ON r.id = o.run_id WHERE r.repo = $1", {slug});
    for (const char* t : tables)
      n += count(fmt::format("SELECT * FROM {} WHERE repo = $1", t), {slug});
    return n;
  };
  // populate inserts no assignment itself. This guards against a check for zero that would pass
  // because there was nothing to purge.
  ASSERT_GE(count("SELECT * FROM assignment WHERE repo = 'web'"), 1) << "the fixture assigns";
  int64_t apiRows = rowsOf("api");

  ASSERT_TRUE(hosting_->purgeRepo(ctx_, "web"));
  EXPECT_EQ(rowsOf("web"), 0);
  EXPECT_EQ(count("SELECT * FROM assignment WHERE repo = 'web'"), 0);
  // Counted over the whole table because rowsOf joins through run: an output whose run was deleted
  // would be missed there. The one left is api's.
  EXPECT_EQ(count("SELECT * FROM output"), 1);
  EXPECT_EQ(rowsOf("api"), apiRows);
  EXPECT_EQ(count("SELECT * FROM box"), 2);
  EXPECT_EQ(count("SELECT * FROM audit_event WHERE target = 'web-1'"), 1);
  EXPECT_EQ(count("SELECT * FROM backup_rehearsal WHERE repo = 'web'"), 1);

  // Registered again, the slug counts its changes from 1.
  ASSERT_TRUE(hosting_->registerRepo(ctx_, "acme", "web", "web", "", ""));
  EXPECT_EQ(run("increment_change_seq", {"web"})[0].int64(0), 1);
}

TEST_F(HostingTest, AFailedPurgeLeavesEverything) {
  populate("web");
  // A statement-level trigger that raises makes the purge fail at deploy, wherever that table
  // comes in its order. Deletes made before it must be rolled back.
  must(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'deploys are kept'; END $$");
  must("CREATE TRIGGER keep BEFORE DELETE ON deploy FOR EACH STATEMENT EXECUTE FUNCTION refuse()");
  // A purge only removes rows, so an unchanged sum means that none of these tables lost any.
  int64_t before = count("SELECT * FROM change") + count("SELECT * FROM output") +
                   count("SELECT * FROM job") + count("SELECT * FROM run");
  auto s = hosting_->purgeRepo(ctx_, "web");
  ASSERT_FALSE(s);
  // The prefix names the repo being removed, and the database's own reason has to survive behind
  // it.
  EXPECT_THAT(s.error().message(), StartsWith("removing web: "));
  EXPECT_THAT(s.error().message(), HasSubstr("deploys are kept"));
  EXPECT_EQ(count("SELECT * FROM change") + count("SELECT * FROM output") +
                count("SELECT * FROM job") + count("SELECT * FROM run"),
            before);
  EXPECT_EQ(count("SELECT * FROM repo"), 1);
}

}  // namespace
}  // namespace kelvane::farmer::repos
