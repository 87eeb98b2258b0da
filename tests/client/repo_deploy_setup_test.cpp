// repo add and list, deploy list and live, and git setup against the stand-in farmer.
#include <filesystem>

#include "base/text.h"
#include "client_fixture.h"

namespace kelvane::client::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A git repo whose origin is the outside mirror, as it stands before registration. The command
// reads owner and name from that origin and rewrites it at the end, so origin() tells whether a
// run got that far.
class RepoAdd : public ClientFixture {
 protected:
  RepoAdd() {
    storeToken("tok-ann");
    // The origin points at another host, so the farmer's address has to come from the global
    // gitconfig.
    git(home_, {"config", "--global", "kelvane.url", farmer_.url()});
    mirror_ = home_ + "/widget";
    fs::create_directories(mirror_);
    git(mirror_, {"init", "-q"});
    git(mirror_, {"remote", "add", "origin", "git@github.com:acme/widget.git"});
  }
  std::string origin() { return git(mirror_, {"config", "--get", "remote.origin.url"}); }
  std::string mirror_;
};

TEST_F(RepoAdd, RegistersWaitsThenMovesOrigin) {
  {
    std::lock_guard lock(farmer_.mu());
    farmer_.seeding.readyAfterPolls = 3;
  }
  Ran r = kelvane({"repo", "add", "widget"}, mirror_);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string url = farmer_.url() + "/git/widget.git";
  EXPECT_EQ(r.err, "registered widget (acme/widget)\nrewrote origin to " + url + "\n");
  EXPECT_EQ(origin(), url);
  auto seen = farmer_.seen();
  ASSERT_EQ(seen.size(), 4u);
  // This repo has no refs/remotes/origin/HEAD, so the base branch falls back to main.
  EXPECT_EQ(
      seen[0].method + " " + seen[0].path + " " + seen[0].body,
      R"(POST /api/repos {"Owner":"acme","Name":"widget","Slug":"widget","DefaultBranch":"main"})");
  EXPECT_EQ(seen[3].method + " " + seen[3].path + "?" + seen[3].query,
            "GET /api/repos?repo=widget");

  // Now the origin is the farmer's: registering again is refused and changes nothing.
  r = kelvane({"repo", "add", "widget"}, mirror_);
  // The refusal comes from looking at origin alone; the request count below stays at four, so the
  // farmer was not asked.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "origin " + url +
                       " is a farmer url, so widget is registered already; to re-register, point "
                       "origin back at the mirror first\n");
  EXPECT_EQ(farmer_.seen().size(), 4u);
}

TEST_F(RepoAdd, TheBaseBranchComesFromOriginHead) {
  // The https form without .git must yield the same owner and name as the ssh form in the fixture.
  git(mirror_, {"remote", "set-url", "origin", "https://github.com/acme/widget"});
  // Nothing was fetched, so the ref is written by hand. It may point at a branch that does not
  // exist, as only its name is read.
  git(mirror_, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  Ran r = kelvane({"repo", "add", "wid_get-2"}, mirror_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(farmer_.seen()[0].body,
            R"({"Owner":"acme","Name":"widget","Slug":"wid_get-2","DefaultBranch":"trunk"})");
}

// Moving origin is the last step, so any failure before it must leave the mirror's address in
// place. The rows fail in turn by a seeding error reported in a poll, by a repo that stays
// unready, and by a refused POST.
TEST_F(RepoAdd, OriginStaysUnlessTheFarmerHoldsTheHistory) {
  struct Case {
    Seeding seeding;
    std::string err;
  };
  const Case cases[] = {
      {{.error = "cloning git@github.com:acme/widget.git: not found"},
       "seeding widget failed; origin not changed: cloning git@github.com:acme/widget.git: not "
       "found\n"},
      {{.readyAfterPolls = -1}, "seeding widget timed out; origin not changed\n"},
      {{.refusal = "slug widget is taken by acme/other"},
       "/api/repos: slug widget is taken by acme/other\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    {
      std::lock_guard lock(farmer_.mu());
      farmer_.seeding = c.seeding;
      // Drops the repo registered by the row before, so that each row starts with an empty farmer.
      farmer_.repos.clear();
    }
    // The shorter wait lets the row that stays unready time out after about a second.
    Ran r = kelvane({"repo", "add", "widget"}, mirror_, "", {"KELVANE_SEED_WAIT=1s"});
    EXPECT_EQ(r.status, 1);
    // Only the end is compared, as progress lines may come before the error.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(origin(), "git@github.com:acme/widget.git");
  }
}

// Mistakes the client can find by itself: wrong arguments, a bad slug, or an origin that gives no
// owner and name. Usage errors exit with 1 here.
TEST_F(RepoAdd, UsageAndClonesItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string err;
  };
  // An ordinary repo without any remote, not a bare one in git's sense.
  std::string bare = home_ + "/plain";
  fs::create_directories(bare);
  git(bare, {"init", "-q"});
  std::string odd = home_ + "/odd";
  fs::create_directories(odd);
  git(odd, {"init", "-q"});
  // The path has a single part, so there is no owner to split off.
  git(odd, {"remote", "add", "origin", "https://github.com/widget"});
  const Case cases[] = {
      {{"repo", "add"}, mirror_, "usage: kelvane repo add <slug>\n"},
      {{"repo", "add", "a", "b"}, mirror_, "usage: kelvane repo add <slug>\n"},
      {{"repo", "add", "App"}, mirror_, "slug must be lowercase\n"},
      {{"repo", "add", "my.app"}, mirror_, "slug must be alphanumeric, '_', or '-'\n"},
      {{"repo", "add", ""}, mirror_, "slug must be alphanumeric, '_', or '-'\n"},
      {{"repo", "add", "plain"},
       bare,
       "no origin remote found; run kelvane repo add inside a clone\n"},
      {{"repo", "add", "odd"},
       odd,
       "cannot parse owner/name from origin \"https://github.com/widget\"\n"},
      {{"repo", "frob"}, mirror_, "usage: kelvane repo add <slug>\n       kelvane repo list\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = kelvane(c.args, c.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after the loop, which proves that none of the rows sent a request.
  EXPECT_TRUE(farmer_.seen().empty());
}

// Fills the farmer with repos, deploys and services that cover the odd rows of the tables: a
// seeding error, a service without a deploy, and one that belongs to another repo.
class Listings : public ClientFixture {
 protected:
  Listings() {
    storeToken("tok-ann");
    git(home_, {"config", "--global", "kelvane.url", farmer_.url()});
    // The client works out ages from the real clock, so the offsets leave room for a slow run:
    // 5min still reads "5 minutes ago" almost a minute later, and 49h reads "2 days ago" for most
    // of a day.
    auto now = std::chrono::system_clock::now();
    // The server is already running and its handlers read these lists under the same mutex.
    std::lock_guard lock(farmer_.mu());
    farmer_.repos = {
        {.Slug = "app", .Owner = "acme", .Name = "app", .DefaultBranch = "main", .State = "ready"},
        {.Slug = "widget",
         .Owner = "acme",
         .Name = "widget",
         .DefaultBranch = "main",
         .State = "missing",
         .SeedError = "clone failed"},
        {.Slug = "zed", .Owner = "acme", .Name = "zed", .DefaultBranch = "trunk", .State = "empty"},
    };
    core::Deploy latest{.ID = 2,
                        .Repo = "app",
                        .Service = "web-prod",
                        .SHA = fakeSHA('d'),
                        .Deployer = "ci",
                        .DeployedAt = now - 5min,
                        .Changes = {"APP-1", "APP-2", "APP-3", "APP-4", "APP-5", "APP-6"}};
    core::Deploy first{.ID = 1,
                       .Repo = "app",
                       .Service = "web-prod",
                       .SHA = fakeSHA('e'),
                       .Deployer = "ann@example.com",
                       .DeployedAt = now - 49h};
    farmer_.deploys = {latest, first};
    // Empties only the copy in the deploy list. The variable latest keeps its six changes, which
    // the live entry for web-prod takes below.
    farmer_.deploys[0].Changes.clear();
    // A copy of the first deploy under another service name. It has no changes, so its Shipped
    // column shows a dash.
    core::Deploy api = first;
    api.Service = "api";
    farmer_.services = {{.Repo = "app", .Name = "api", .Live = api},
                        {.Repo = "app", .Name = "web-prod", .Live = latest},
                        {.Repo = "app", .Name = "web-staging"},
                        {.Repo = "web", .Name = "www"}};
  }
};

TEST_F(Listings, Tables) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string request;
  };
  // An error line splits the repo table: app and widget share column widths, while zed after it is
  // aligned by itself. Live shows at most four changes, so six become four "and 2 more". Query
  // keys are expected in alphabetical order.
  const Case cases[] = {
      {{"repo", "list"},
       "Slug    Repo         Branch  State\n"
       "app     acme/app     main    ready\n"
       "widget  acme/widget  main    missing\n"
       "  clone failed\n"
       "zed  acme/zed  trunk  empty\n",
       "/api/repos?"},
      {{"deploy", "list", "--repo", "app", "--service", "web-prod"},
       "ID  Service   SHA      When           Deployer\n"
       "2   web-prod  ddddddd  5 minutes ago  ci\n"
       "1   web-prod  eeeeeee  2 days ago     ann@example.com\n",
       "/api/deploys?repo=app&service=web-prod"},
      {{"deploy", "live", "--repo", "app"},
       "Service      SHA      When           Shipped\n"
       "api          eeeeeee  2 days ago     -\n"
       "web-prod     ddddddd  5 minutes ago  APP-1 APP-2 APP-3 APP-4 and 2 more\n"
       "web-staging  -                       (not deployed)\n",
       "/api/deploys?live=1&repo=app"},
      {{"deploy", "list", "--service", "nope"},
       "ID  Service  SHA  When  Deployer\n",
       "/api/deploys?service=nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Run outside any clone, so a repo reaches the query only through --repo; the last row sends
    // none.
    Ran r = kelvane(c.args, home_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // The command has ended by now, so the latest request recorded is its own.
    const Seen s = farmer_.seen().back();
    EXPECT_EQ(s.path + "?" + s.query, c.request);
  }
  // In a clone, the clone's repo is meant.
  std::string clone = farmerRepo("web");
  Ran r = kelvane({"deploy", "live"}, clone);
  EXPECT_EQ(r.out, "Service  SHA  When  Shipped\nwww      -          (not deployed)\n");
  EXPECT_EQ(farmer_.seen().back().query, "live=1&repo=web");
  // The flag wins over the clone's repo. The client passes "a/b" on unchecked, and the farmer's
  // refusal comes back with the request path in front.
  r = kelvane({"deploy", "list", "--repo", "a/b"}, clone);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "/api/deploys: bad repo\n");
}

// Gives git a file-backed credential helper inside the test's home, so the tests can read exactly
// what was stored, and reads the saved farmer address back from the global gitconfig.
class GitSetup : public ClientFixture {
 protected:
  GitSetup() {
    git(home_, {"config", "--global", "credential.helper", "store --file=" + home_ + "/.creds"});
  }
  // A line of git's credential store, which writes the host's colon escaped.
  std::string storedLine(const std::string& token) {
    std::string host = farmer_.host();
    host.replace(host.find(':'), 1, "%3a");
    return "http://kelvane:" + token + "@" + host + "\n";
  }
  // The store file appears only once something is saved, so its absence counts as empty.
  std::string stored() { return fs::exists(home_ + "/.creds") ? readFile(home_ + "/.creds") : ""; }
  std::string savedURL() {
    // git config --get exits with an error for an unset key, so the status is asked first and an
    // unset key reads as "".
    return gitStatus(home_, {"config", "--global", "--get", "kelvane.url"}) == 0
               ? git(home_, {"config", "--global", "--get", "kelvane.url"})
               : "";
  }
};

TEST_F(GitSetup, StoresTheTokenAndTheFarmer) {
  // Both inputs are tidied: the token loses its surrounding blanks and newline, and the address
  // saved below loses its /git/ path.
  Ran r = kelvane({"git", "setup", farmer_.url() + "/git/"}, home_, "  tok-ann\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored a token for " + farmer_.url() +
                       " in git's credential helper\nset kelvane.url in your global gitconfig as "
                       "the default farmer\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stored(), storedLine("tok-ann"));
  EXPECT_EQ(savedURL(), farmer_.url());

  // Now any command finds the farmer and the token, from anywhere.
  r = kelvane({"repo", "list"}, home_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(farmer_.seen().back().authorization, "Bearer tok-ann");
}

TEST_F(GitSetup, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string err;  // how the error ends
  };
  const std::string url = farmer_.url() + "/git/";
  // Git's credential format is made of key=value lines, so a token with a line break would add a
  // second host line. The NUL row passes a length of 5, because a string built from the bare
  // literal would end at "tok".
  const Case cases[] = {
      {{"git", "setup"}, "t\n", "usage: kelvane git setup <farmer-git-url> (token on stdin)\n"},
      {{"git", "setup", url, "tok"},
       "",
       "usage: kelvane git setup <farmer-git-url> (token on stdin)\n"},
      {{"git", "setup", url}, " \n", "no token on stdin\n"},
      {{"git", "setup", "farmer.example/git/"},
       "t\n",
       "\"farmer.example/git/\" is not a farmer url: want scheme://host\n"},
      {{"git", "setup", url},
       "tok\nhost=evil.example\n",
       "git credential approve: the password holds a line break or NUL byte; refusing it\n"},
      {{"git", "setup", url},
       std::string("tok\0x", 5),
       "git credential approve: the password holds a line break or NUL byte; refusing it\n"},
      {{"setup-git", url, "a", "b"},
       "",
       "usage: kelvane git setup <farmer-git-url> (token on stdin)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = kelvane(c.args, home_, c.stdinData);
    EXPECT_EQ(r.status, 1);
    // Only the end is compared, since the deprecated setup-git form prints a notice before its
    // error.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
  }
  // One look after the loop covers all the rows: a refusal may leave neither a token nor a farmer
  // address behind.
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(savedURL(), "");

  // Without a credential helper nothing can be kept: say where to look.
  git(home_, {"config", "--global", "--unset", "credential.helper"});
  Ran r = kelvane({"git", "setup", url}, home_, "tok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with("git credential fill: exit status 128\ncheck `git config --get "
                      "credential.helper`; git setup needs one configured (osxkeychain, "
                      "libsecret, store)\n"))
      << r.err;

  // A helper earlier in the list answers for the host with another token.
  git(home_, {"config", "--global", "credential.helper",
              "!printf 'username=kelvane\\npassword=older\\n' #"});
  // Using --add keeps the first helper and puts the file store second. Git stops asking once it
  // has a username and password, so "older" comes back although "tok" was handed over for storing.
  git(home_,
      {"config", "--global", "--add", "credential.helper", "store --file=" + home_ + "/.creds"});
  r = kelvane({"git", "setup", url}, home_, "tok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "read back a different token for " + farmer_.host() +
                       " than the one stored; look for a conflicting credential.* helper\n");
  // The address is still unset, so it must be written only after the token read back has matched.
  EXPECT_EQ(savedURL(), "");
}

TEST_F(GitSetup, ATypedTokenIsNeverShown) {
  // Must match the prompt's text, as the typed answer is tied to it.
  const std::string prompt = "token (from the farmer's /settings page): ";
  Ran r = onTerminal({"git", "setup", farmer_.url() + "/git/"}, {{prompt, "sekret-tok-1\n"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("stored a token for " + farmer_.url()), std::string::npos) << r.out;
  // Searching for the start of the token also catches an echo of just a part of it.
  EXPECT_EQ(r.out.find("sekret"), std::string::npos) << r.out;
  EXPECT_EQ(stored(), storedLine("sekret-tok-1"));

  // The deprecated form asks for both, the token again without echo.
  r = onTerminal({"setup-git"}, {{"farmer git url (e.g. ", farmer_.url() + "/git/\n"},
                                 {prompt, "sekret-tok-2\n"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("kelvane setup-git is deprecated; use kelvane git setup"),
            std::string::npos);
  EXPECT_EQ(r.out.find("sekret"), std::string::npos) << r.out;
  EXPECT_EQ(stored(), storedLine("sekret-tok-2"));

  // Given on the command line, it works and the user is told to rotate it.
  Ran c = kelvane({"setup-git", farmer_.url(), "tok-3"}, home_);
  // This form also takes the address without /git/.
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err,
            "kelvane setup-git is deprecated; use kelvane git setup\n"
            "that token is now in your shell history and was in ps output; rotate it at "
            "/settings\n");
  // Exactly one line is left: the store helper replaces the earlier entry for the same host and
  // user, so tok-3 took the place of sekret-tok-2.
  EXPECT_EQ(stored(), storedLine("tok-3"));
}

}  // namespace
}  // namespace kelvane::client::testing
