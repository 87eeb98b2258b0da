/*
 * Renders one deploy by comparing it with the service's previous one. deployHandler loads both
 * records, uses the range between their commits for the commit list and the combined diff, and
 * matches the commits to merged changes before filling the "deploy" view. A failed read of either
 * deploy ends the request with 500, whereas failed git, account or change lookups are logged and
 * the page is shown with less in it.
 */
#include "farmer/pages/deploy_page.h"

#include "base/strconv.h"
#include "farmer/accounts/accounts.h"
#include "farmer/deploys/deploys.h"
#include "farmer/pages/change_rows.h"
#include "farmer/pages/repo_history.h"
#include "farmer/render/respond.h"
#include "git/diff.h"
#include "git/history.h"
#include "http/router.h"
#include "log/log.h"

namespace kelvane::farmer::pages {

namespace {

// A diff of exactly 300 files is still shown; from 301 on, a note with the count takes its place.
constexpr size_t kMostFiles = 300;

}  // namespace

std::string deployerText(std::string_view deployer, std::string_view accountName) {
  if (deployer.empty()) return "(unknown)";
  if (!accountName.empty()) {
    return std::string(accountName) + " <" + std::string(deployer) + ">";
  }
  return std::string(deployer);
}

void DeployPage::deploysRedirect(http::Request& req, http::Response& resp) {
  // The query value becomes part of the redirect address only after it passes the slug check.
  std::string repo = req.queryValue("repo");
  http::httpRedirect(req, resp, core::isSlugText(repo) ? repoURL(repo, 0) : "/", 303);
}

void DeployPage::deployHandler(http::Request& req, http::Response& resp) {
  std::string_view num = req.path();
  // Taking the smaller length keeps remove_prefix within the string; a path shorter than the
  // prefix becomes empty.
  num.remove_prefix(std::min(num.size(), std::string_view("/deploys/").size()));
  auto id = parseInt(num);
  if (!id) {
    http::httpError(resp, 400, id.error().message());
    return;
  }
  const Context& ctx = req.context();
  auto found = deploys::findDeploy(ctx, d_.db, *id);
  if (!found) {
    http::httpError(resp, 500, found.error().message());
    return;
  }
  if (!*found) {
    render::writeNotFound(d_.views, resp, req);
    return;
  }
  const core::Deploy& d = **found;
  auto prev = deploys::prevDeploy(ctx, d_.db, d);
  if (!prev) {
    http::httpError(resp, 500, prev.error().message());
    return;
  }
  std::string name;
  // An error or an unknown account leaves name empty, and deployerText then shows the deployer's
  // own text.
  if (auto a = accounts::findAccountByEmail(ctx, d_.db, d.Deployer); !a) {
    log::error(ctx, a.error(), "findAccountByEmail");
  } else if (*a) {
    name = (*a)->Name;
  }

  bool missing = false, diffMissing = false;
  std::string diffNote;
  std::vector<git::CommitRef> commits;
  std::vector<FileRow> files;
  // A first deploy has nothing to compare with, so no git call is made and both lists stay empty
  // without being flagged as missing.
  if (*prev) {
    // The range runs from the previous deploy's commit, itself excluded, to this one. The log and
    // the diff are read separately, so one can fail and the other still be shown.
    std::string range = (*prev)->SHA + ".." + d.SHA;
    if (auto c = git::commitLogN(ctx, d_.git, d.Repo, range, 0); !c) {
      log::error(ctx, c.error(), "commitsSince");
      missing = true;
    } else {
      commits = std::move(*c);
    }
    if (auto diff = git::diffRange(ctx, d_.git, d.Repo, range); !diff) {
      log::error(ctx, diff.error(), "deploy diff");
      diffMissing = true;
    } else if (diff->size() > kMostFiles) {
      diffNote = "(" + std::to_string(diff->size()) +
                 " files, too many to show; read them on the changes above)";
    } else {
      files = fileRows(*diff);
    }
  }
  std::vector<std::string> shas;
  shas.reserve(commits.size());
  for (const auto& c : commits) shas.push_back(c.SHA);
  std::map<std::string, deploys::MergedChange> merged;
  // If this lookup fails, merged stays empty and landedRows still receives the commits.
  if (auto m = deploys::changesByMergeSHA(ctx, d_.db, d.Repo, shas); !m) {
    log::error(ctx, m.error(), "changesByMergeSHA");
  } else {
    merged = std::move(*m);
  }

  wev::Map l;
  l.set("service", d.Service);
  l.set("repo", d.Repo);
  l.set("repourl", repoURL(d.Repo, 0));
  l.set("deployer",
        d.DeployerIsService ? d.Deployer + " (service)" : deployerText(d.Deployer, name));
  l.set("sourceref", d.SourceRef);
  l.set("when", wev::value(l.keep(render::at(d.DeployedAt))));
  l.set("missing", missing);
  const auto& rows = l.keep(deploys::landedRows(commits, merged));
  l.set("changes", wev::list(rows));
  l.set("anychanges", !rows.empty());
  l.set("diffnote", diffNote);
  l.set("anyprev", prev->has_value());
  // The vector is moved into the map, so the emptiness test below has to read kept and not files.
  const auto& kept = l.keep(std::move(files));
  l.set("files", wev::list(kept));
  l.set("anyfiles", !kept.empty());
  l.set("diffmissing", diffMissing);
  l.set("sha", d.SHA);
  std::string title = d.Service + " " + d.SHA.substr(0, 8);
  render::writePageStatus(d_.views, resp, req, 200, "deploy", title, l);
}

}  // namespace kelvane::farmer::pages
