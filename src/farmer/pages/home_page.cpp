/*
 * Builds the home page from the services, the changes in progress and each registered repo's
 * history. homeFor groups the first two by repo, computes a key for each repo, and either reuses
 * the kept section with that key or builds one with repoHistory; it then updates the kept sections
 * and sorts the result. The full page and the "reporows" region both go through locals, so they
 * show the same data. The mutex is held only around the kept sections and the counter, not during
 * git or database reads.
 */
#include "farmer/pages/home_page.h"

#include <algorithm>

#include "farmer/deploys/services.h"
#include "farmer/render/respond.h"
#include "git/ref_files.h"
#include "http/response.h"
#include "http/router.h"

namespace kelvane::farmer::pages {

namespace {

// With n at 0, windowSize reaches back to the oldest running commit plus 3 more; with after at 0,
// the changes in progress are included.
constexpr Window kHomeWindow{.n = 0, .extra = 3, .after = 0, .rowsLinks = false};

// Everything a repo's part of home shows besides the base branch's history: its services
// with their live deploys, its open changes with their titles and times.
std::string partKey(std::string_view tip, const std::vector<const core::Service*>& services,
                    const std::vector<const core::Change*>& changes) {
  // Service "web" on live deploy 7 adds "\ns web 7", and "\ns web -" without one. Whatever else
  // repoHistory comes to show from services or changes must be added here, or a kept section would
  // go on showing the old value.
  std::string key(tip);
  for (const auto* s : services) {
    key += "\ns " + s->Name + " " + (s->Live ? std::to_string(s->Live->ID) : "-");
  }
  for (const auto* c : changes) {
    key += "\nc " + c->ID + " " + std::to_string(c->UpdatedAt.time_since_epoch().count()) + " " +
           c->Title;
  }
  return key;
}

}  // namespace

void byRecentActivity(std::vector<RepoSection>& sections) {
  std::stable_sort(sections.begin(), sections.end(),
                   [](const RepoSection& a, const RepoSection& b) { return a.At > b.At; });
}

wev::Map sectionLocals(std::vector<RepoSection> sections, bool namerepo) {
  wev::Map m;
  // Read before the move below, which leaves sections unspecified.
  bool any = !sections.empty();
  const auto& kept = m.keep(std::move(sections));
  m.set("repos", wev::list(kept));
  m.set("anyrepos", any);
  m.set("namerepo", namerepo);
  return m;
}

Result<std::vector<RepoSection>> HomePage::homeFor(const Context& ctx) {
  auto services = deploys::listServices(ctx, d_.db, "");
  if (!services) return fail(services.error());
  auto changes = d_.changes.listChanges(ctx, "", core::kChangeInProgress, 100);
  if (!changes) return fail(changes.error());

  // Both maps hold pointers into the two vectors just read, which must stay unchanged until the
  // loop is done.
  std::map<std::string, std::vector<const core::Service*>, std::less<>> svcBy;
  for (const auto& s : *services) svcBy[s.Repo].push_back(&s);
  std::map<std::string, std::vector<const core::Change*>, std::less<>> chBy;
  for (const auto& c : *changes) chBy[c.Repo].push_back(&c);

  std::vector<RepoSection> out;
  std::map<std::string, Kept, std::less<>> next;
  size_t built = 0;
  for (const auto& repo : d_.registry.allRepos()) {
    const std::string& slug = repo->Slug;
    const auto& svcs = svcBy[slug];
    const auto& chs = chBy[slug];
    auto tip = git::readRefFile(d_.git.bareRepoDir(slug), "refs/heads/" + repo->baseBranch());
    // When the branch tip cannot be read the key is empty, which skips both the lookup and the
    // storing, so the section is built anew on every request.
    std::string key = tip ? partKey(*tip, svcs, chs) : "";
    if (!key.empty()) {
      std::lock_guard lock(mu_);
      if (auto k = kept_.find(slug); k != kept_.end() && k->second.key == key) {
        // The section is copied while the lock is held, since another request may replace the kept
        // one. Its When cells are rendered again from At, because the key does not cover the
        // passing of time.
        RepoSection sec = k->second.section;
        for (auto& row : sec.Rows) row.When = render::at(row.At);
        next.emplace(slug, k->second);
        out.push_back(std::move(sec));
        continue;
      }
    }
    std::vector<core::Service> ownServices;
    for (const auto* s : svcs) ownServices.push_back(*s);
    std::vector<core::Change> ownChanges;
    for (const auto* c : chs) ownChanges.push_back(*c);
    // No lock is held here, so two requests at once may both build the same section; the later one
    // to finish has its section kept.
    RepoSection sec = repoHistory(ctx, d_.db, d_.git, slug, ownServices, ownChanges, kHomeWindow);
    built++;
    // A section that could not read its history is asked again next time.
    if (!key.empty() && !sec.Missing) next.emplace(slug, Kept{key, sec});
    out.push_back(std::move(sec));
  }
  {
    std::lock_guard lock(mu_);
    // Only the values are moved out of next; its keys remain for the erase below, which drops
    // repos that are no longer registered, had no readable tip or could not read their history.
    for (auto& [slug, k] : next) kept_.insert_or_assign(slug, std::move(k));
    std::erase_if(kept_, [&](const auto& e) { return !next.contains(e.first); });
    builds_ += built;
  }
  byRecentActivity(out);
  return out;
}

size_t HomePage::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

Result<wev::Map> HomePage::locals(const Context& ctx) {
  auto sections = homeFor(ctx);
  if (!sections) return fail(sections.error());
  return sectionLocals(std::move(*sections), true);
}

void HomePage::homeHandler(http::Request& req, http::Response& resp) {
  // The path is tested before the method, so a POST to an unknown path gets 404 and not 405.
  if (req.path() != "/") {
    render::writeNotFound(d_.views, resp, req);
    return;
  }
  if (req.method() != "GET" && req.method() != "HEAD") {
    http::methodNotAllowed(resp, "GET, HEAD");
    return;
  }
  auto l = locals(req.context());
  if (!l) {
    http::httpError(resp, 500, l.error().message());
    return;
  }
  render::writePageStatus(d_.views, resp, req, 200, "home", "kelvane", *l);
}

render::Section HomePage::reporows() {
  // The callback captures this, so the HomePage must outlive the returned Section.
  return render::Section{
      .locals = [this](http::Request& req, const core::Change*) { return locals(req.context()); },
      .etag = {}};
}

}  // namespace kelvane::farmer::pages
