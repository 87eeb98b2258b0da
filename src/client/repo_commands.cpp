// repo add and repo list.
#include <stdlib.h>

#include <iostream>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "client/api.h"
#include "client/commands.h"
#include "client/git_call.h"
#include "client/mirror.h"
#include "client/terminal_text.h"
#include "core/records.h"

namespace kelvane::client {

namespace {

using namespace std::chrono_literals;

const char kRepoUsage[] = "usage: kelvane repo add <slug>\n       kelvane repo list";
const char kRepoAddHelp[] =
    "usage: kelvane repo add <slug>\n"
    "Registers the clone in the current directory with the farmer, as a mirror of its origin\n"
    "(owner/name on GitHub), waits until the farmer holds its history, then points origin at\n"
    "the farmer. On any failure origin is left as it was. The slug is lower case: letters,\n"
    "digits, '_' and '-'.";
const char kRepoListHelp[] =
    "usage: kelvane repo list\n"
    "Lists the registered repos: slug, mirror, base branch and state, with any seeding error.";

// How long repo add waits for the farmer to seed a repo; KELVANE_SEED_WAIT (a duration such as
// 2s) shortens it for tests.
std::chrono::nanoseconds seedWait() {
  // The override counts only when it parses to more than zero: 2s gives two seconds, while 0s, a
  // negative or an unreadable value falls through to the 30 seconds below.
  const char* env = ::getenv("KELVANE_SEED_WAIT");
  if (env != nullptr && *env != '\0') {
    if (auto d = parseDuration(env); d && d->count() > 0) return *d;
  }
  return 30s;
}

// Local checks come first, then the POST, then the wait, and origin is rewritten as the very last
// step, so each earlier return leaves the clone as it was. The registration is not undone here
// when seeding then fails or times out.
Status repoAdd(const Args& args) {
  FlagSet fs("repo add");
  if (auto st = fs.parseCommand(args, kRepoAddHelp); !st) return st;
  if (fs.args().size() != 1) return fail("usage: kelvane repo add <slug>");
  const std::string& slug = fs.args()[0];
  if (!core::isSlugText(slug)) return fail("slug must be alphanumeric, '_', or '-'");
  // A slug with capitals, such as App, is refused rather than converted, so the name the user
  // typed is the name that gets registered.
  if (asciiLower(slug) != slug) return fail("slug must be lowercase");
  auto s = newClient("");
  if (!s) return fail(s.error());
  auto origin = git({"config", "--get", "remote.origin.url"});
  if (!origin || origin->empty()) {
    return fail("no origin remote found; run kelvane repo add inside a clone");
  }
  // Only an origin on this farmer's host is the farmer's: a mirror whose path happens to start
  // with /git/ is still a mirror.
  if (auto loc = parseURL(*origin);
      loc && !loc->repo.empty() && loc->base.sameHost(s->client.Base)) {
    return fail("origin " + *origin + " is a farmer url, so " + loc->repo +
                " is registered already; to re-register, point origin back at the mirror first");
  }
  auto mirror = parseMirror(*origin);
  if (!mirror) return fail(mirror.error());
  // The base branch is main unless the clone records origin's default branch; a failed lookup is
  // not an error.
  std::string branch = "main";
  if (auto head = git({"symbolic-ref", "refs/remotes/origin/HEAD"})) {
    constexpr std::string_view prefix = "refs/remotes/origin/";
    // Only the prefix is cut, so refs/remotes/origin/release/2 gives release/2 with its slash. The
    // size test keeps a bare prefix from yielding an empty branch.
    if (head->starts_with(prefix) && head->size() > prefix.size()) {
      branch = head->substr(prefix.size());
    }
  }
  auto reg = s->client.call<core::Repo>("POST", "/api/repos", {},
                                        jsonObject({{"Owner", mirror->owner},
                                                    {"Name", mirror->name},
                                                    {"Slug", slug},
                                                    {"DefaultBranch", branch}}));
  if (!reg) return fail(reg.error());
  std::cerr << "registered " << slug << " (" << mirror->owner << "/" << mirror->name << ")\n"
            << std::flush;

  // The clone gives up its mirror origin only once the farmer holds the history.
  const auto deadline = Clock::now() + seedWait();
  bool ready = false;
  // A failed call or an empty list is not final: the loop sleeps and asks again until the
  // deadline, so a brief outage does not end the wait. The deadline is tested only between rounds,
  // so a slow call can run past it.
  while (Clock::now() < deadline) {
    auto repos = s->client.call<std::vector<core::Repo>>("GET", "/api/repos", {{"repo", slug}});
    if (repos && !repos->empty()) {
      const core::Repo& r = repos->front();
      // Ready is tested before SeedError, so a repo that is ready counts as seeded even if it
      // still carries an error text.
      if (r.State == core::kRepoReady) {
        ready = true;
        break;
      }
      if (!r.SeedError.empty()) {
        return fail("seeding " + slug + " failed; origin not changed: " + r.SeedError);
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  if (!ready) return fail("seeding " + slug + " timed out; origin not changed");
  // For the slug app the new origin is the farmer's base with /git/app.git, the form that the
  // check at the top of this function recognises on a second run.
  std::string url = s->client.Base.url("/git/" + slug + ".git");
  if (auto st = git({"remote", "set-url", "origin", url}); !st) {
    return fail("rewriting origin to " + url, st.error());
  }
  std::cerr << "rewrote origin to " << url << '\n';
  return ok();
}

Status repoList(const Args& args) {
  FlagSet fs("repo list");
  if (auto st = fs.parseCommand(args, kRepoListHelp); !st) return st;
  auto s = newClient("");
  if (!s) return fail(s.error());
  auto repos = s->client.call<std::vector<core::Repo>>("GET", "/api/repos");
  if (!repos) return fail(repos.error());
  std::string rows = "Slug\tRepo\tBranch\tState\n";
  for (const core::Repo& r : *repos) {
    // shown() with its default kind drops tabs and newlines, so a value from the farmer cannot add
    // a column or a row to the table.
    rows += shown(r.Slug) + "\t" + shown(r.Owner) + "/" + shown(r.Name) + "\t" +
            shown(r.DefaultBranch) + "\t" + shown(r.State) + "\n";
    // The error gets a row of its own, indented by two spaces and without tabs, directly under the
    // repo it belongs to.
    if (!r.SeedError.empty()) rows += "  " + shown(r.SeedError) + "\n";
  }
  std::cout << alignTabs(rows) << std::flush;
  return ok();
}

}  // namespace

// The subcommand word is cut off before the rest is passed on, so each handler's flag parser sees
// only its own arguments. No arguments or an unknown word ends in the usage error.
Status repo(const Args& args) {
  if (!args.empty() && args[0] == "add") return repoAdd(Args(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "list") return repoList(Args(args.begin() + 1, args.end()));
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "-help")) {
    // A request for help also returns a failure, but one that carries kHelpRequested, which sets
    // it apart from the plain usage error below.
    return fail(Error(std::string(kRepoUsage), &kHelpRequested));
  }
  return fail(kRepoUsage);
}

}  // namespace kelvane::client
