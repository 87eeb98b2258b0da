/*
 * Turns a repo address into either a full page or a bare fragment of further rows. The handler
 * splits the path into a slug and a tail, turns away bad methods, slugs and tails, and only then
 * reads the query and the database. Both answers are built from the same sections and locals, so
 * page and fragment rows cannot drift apart. A failed read answers 500 before anything is drawn.
 */
#include "farmer/pages/repo_page.h"

#include <algorithm>

#include "base/strconv.h"
#include "farmer/deploys/services.h"
#include "farmer/pages/home_page.h"
#include "farmer/render/respond.h"
#include "http/router.h"

namespace kelvane::farmer::pages {

namespace {

constexpr int kMaxRows = 1000;

// The clamp comes before the narrowing cast, so 5000000000 becomes INT32_MAX instead of wrapping
// to an unrelated number.
int intOr0(std::string_view text) {
  auto v = parseInt(text);
  if (!v) return 0;
  return static_cast<int>(std::clamp<int64_t>(*v, INT32_MIN, INT32_MAX));
}

}  // namespace

Window repoPageWindow(std::string_view nText, std::string_view afterText) {
  Window w{.n = std::clamp(intOr0(nText), 0, kMaxRows), .extra = 10, .rowsLinks = true};
  // Rows past the window are never there to skip: after counts commits of the window, which
  // holds n of them (automatic mode reaches no further than the log's first 201).
  int most = w.n > 0 ? w.n : 201;
  // With n=50 and after=80 this gives 50; with no n, after=300 gives 201.
  w.after = std::clamp(intOr0(afterText), 0, most);
  return w;
}

void RepoPage::repoHandler(http::Request& req, http::Response& resp) {
  if (req.method() != "GET" && req.method() != "HEAD") {
    http::httpError(resp, 405, "method not allowed");
    return;
  }
  std::string_view path = req.path();
  // The min keeps a path shorter than the prefix from being cut past its end, which would be
  // undefined.
  path.remove_prefix(std::min(path.size(), std::string_view("/repo/").size()));
  std::string_view slug = path, rest;
  if (auto slash = path.find('/'); slash != std::string_view::npos) {
    slug = path.substr(0, slash);
    rest = path.substr(slash + 1);
  }
  if (slug.empty()) {
    http::httpRedirect(req, resp, "/", 303);
    return;
  }
  if (!core::isSlugText(slug) || !d_.registry.repoBySlug(slug)) {
    render::writeNotFound(d_.views, resp, req);
    return;
  }
  if (!rest.empty() && rest != "rows") {
    render::writeNotFound(d_.views, resp, req);
    return;
  }
  Window w = repoPageWindow(req.queryValue("n"), req.queryValue("after"));
  const Context& ctx = req.context();
  auto services = deploys::listServices(ctx, d_.db, slug);
  if (!services) {
    http::httpError(resp, 500, services.error().message());
    return;
  }
  std::vector<core::Change> open;
  // Further rows never draw open changes, so the query is skipped and open stays empty.
  if (w.after == 0) {
    auto changes = d_.changes.listChanges(ctx, slug, core::kChangeInProgress, 100);
    if (!changes) {
      http::httpError(resp, 500, changes.error().message());
      return;
    }
    open = std::move(*changes);
  }
  std::vector<RepoSection> sections =
      repoSections(ctx, d_.db, d_.git, {std::string(slug)}, *services, open, w);
  wev::Map locals = sectionLocals(std::move(sections), false);
  if (rest.empty()) {
    locals.set("repo", std::string(slug));
    render::writePageStatus(d_.views, resp, req, 200, "repo", slug, locals);
  } else {
    render::writeFragment(d_.views, resp, req, "reporows", locals);
  }
}

}  // namespace kelvane::farmer::pages
