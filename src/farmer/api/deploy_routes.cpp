// /api/deploys: deploys listed, services with what they run, and deploys reported by
// deploying tools.
#include <fmt/core.h>

#include "base/text.h"
#include "core/json.h"
#include "farmer/accounts/sessions.h"
#include "farmer/api/api.h"
#include "farmer/api/values.h"
#include "farmer/deploys/deploys.h"
#include "farmer/deploys/services.h"
#include "farmer/input_limits.h"
#include "git/reads.h"
#include "http/json_handler.h"
#include "log/log.h"

namespace kelvane::farmer::api {

// Only the exact value "1" selects the live view; "live=true" falls through to the list of
// deploys.
void Api::deploys(http::Request& req, http::Response& resp) {
  const std::string& m = req.method();
  if (m == "GET") {
    if (req.queryValue("live") == "1") return liveServices(req, resp);
    return listDeploys(req, resp);
  }
  if (m == "POST") return recordDeploy(req, resp);
  http::httpError(resp, 405, "method not allowed");
}

// An empty repo skips the slug check and is passed on as it is, as is the service filter.
void Api::listDeploys(http::Request& req, http::Response& resp) {
  std::string repo = req.queryValue("repo");
  if (!repo.empty() && !core::isSlugText(repo)) return http::httpError(resp, 400, "bad repo");
  auto limit = apiLimit(req.queryValue("limit"));
  if (!limit) return http::httpError(resp, 400, limit.error().message());
  auto list = deploys::listDeploys(req.context(), d_.db, repo, req.queryValue("service"), *limit);
  if (!list) return http::httpError(resp, 500, list.error().message());
  http::json::write(req.context(), resp, 200, *list);
}

// Lists the services first, then asks git and the database what each live deploy shipped, so the
// work grows with the number of services that have one.
void Api::liveServices(http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  std::string repo = req.queryValue("repo");
  if (!repo.empty() && !core::isSlugText(repo)) return http::httpError(resp, 400, "bad repo");
  auto services = deploys::listServices(ctx, d_.db, repo);
  if (!services) return http::httpError(resp, 500, services.error().message());
  // Taken by reference because the changes are written into the list that is sent.
  for (core::Service& s : *services) {
    // A service with nothing live stays in the answer, just without changes.
    if (!s.Live) continue;
    auto shipped = deploys::shippedChanges(ctx, d_.db, d_.hosting.git(), *s.Live);
    if (!shipped) {
      // One service's failure is logged and leaves only that service without its changes; the
      // others are still answered.
      log::error(ctx, shipped.error(), "shippedChanges ", s.Repo, "/", s.Name);
      continue;
    }
    s.Live->Changes = std::move(*shipped);
  }
  http::json::write(ctx, resp, 200, *services);
}

// Checks the text of the fields first, then the service in the database, then the commit in git,
// and stores the deploy only when all have passed.
void Api::recordDeploy(http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  core::Deploy d;
  if (auto st = http::json::read(req, d); !st) {
    return http::httpError(resp, 400, st.error().message());
  }
  if (!core::isSlugText(d.Repo)) return http::httpError(resp, 400, "bad repo");
  if (!d_.hosting.repoBySlug(d.Repo)) {
    return http::httpError(resp, 404, "unknown repo " + d.Repo);
  }
  if (!isFullSHA(d.SHA)) {
    return http::httpError(resp, 400, "sha must be a full 40-character commit hash");
  }
  // Lower-cased before the lookup and the insert, so one commit is not stored under two spellings.
  d.SHA = asciiLower(d.SHA);
  if (d.Service.empty()) return http::httpError(resp, 400, "service is required");
  if (!deploys::isServiceName(d.Service)) {
    return http::httpError(resp, 400, "service must be alphanumeric, '_', or '-'");
  }
  // All three checks run before the loop starts, and the first failure in this order is reported:
  // if deployer and source ref both fail, the answer names the deployer.
  for (const Status& st : {checkChars("service", d.Service, kNameChars),
                           checkChars("deployer", d.Deployer, kEmailChars),
                           checkChars("source ref", d.SourceRef, kRefChars)}) {
    if (!st) return http::httpError(resp, 400, st.error().message());
  }
  // A report does not create its service, so a mistyped name is refused and does not appear as a
  // new one.
  auto known = deploys::serviceExists(ctx, d_.db, d.Repo, d.Service);
  if (!known) return http::httpError(resp, 500, known.error().message());
  if (!*known) {
    return http::httpError(
        resp, 404,
        fmt::format("unknown service {}/{}; register it at /settings", d.Repo, d.Service));
  }
  // A deploy of a commit the repository lacks would have no history to show what it shipped
  // or where a change is live; it is refused until the commit is pushed.
  auto has = git::hasCommit(ctx, d_.hosting.git(), d.Repo, d.SHA);
  if (!has) return http::httpError(resp, 500, has.error().message());
  if (!*has) {
    return http::httpError(
        resp, 400,
        fmt::format(
            "commit {} is not in repo {}; push it to the farmer before reporting its deploy", d.SHA,
            d.Repo));
  }
  // A tool may name who deployed; the token's holder is only the fallback.
  if (d.Deployer.empty()) d.Deployer = accounts::actorOf(callerOf(req));
  auto stored = deploys::insertDeploy(ctx, d_.db, d);
  if (!stored) return http::httpError(resp, 500, stored.error().message());
  // Answers with the record insertDeploy returned, not with the one the client sent.
  http::json::write(ctx, resp, 201, *stored);
}

}  // namespace kelvane::farmer::api
