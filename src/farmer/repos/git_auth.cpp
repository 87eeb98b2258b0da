/*
 * Answers whether a forwarded git request may go on, and turns a first push to an unknown slug
 * into a registered repo. The handler takes the password of the Basic credentials as a token,
 * checks it, then judges its scope by whether the URI is a fetch or a push; a repo is created
 * after both have passed. Both readings of the URI share one parse but lean opposite ways:
 * creating a repo needs an exact push form, while a fetch must show no trace of one.
 */
#include "farmer/repos/git_auth.h"

#include <fmt/core.h>

#include "base/base64.h"
#include "base/text.h"
#include "core/records.h"
#include "farmer/accounts/tokens.h"
#include "farmer/queries.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "log/log.h"

namespace kelvane::farmer::repos {

namespace {

// Whether the query has the pair key=value (as sent, unescaped).
bool queryHas(std::string_view query, std::string_view pair) {
  // The last pair has no '&' after it: substr(0, npos) is then the whole remainder, so it is
  // compared before the loop gives up.
  while (true) {
    size_t amp = query.find('&');
    if (query.substr(0, amp) == pair) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

namespace {

// A forwarded git request URI split into its repo slug and whether it pushes; none when it
// names no repo.
struct GitRequest {
  std::string_view slug;
  bool push = false;
};

std::optional<GitRequest> parseGitRequest(std::string_view uri) {
  std::string_view path = uri, query;
  if (size_t q = uri.find('?'); q != std::string_view::npos) {
    path = uri.substr(0, q);
    query = uri.substr(q + 1);
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  // "/app.git/info/refs?service=git-receive-pack" gives slug "app" and rest "info/refs" (cut + 5
  // skips ".git/"), and the query makes it a push.
  size_t cut = path.find(".git/");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view slug = path.substr(0, cut), rest = path.substr(cut + 5);
  if (slug.empty() || slug.find('/') != std::string_view::npos) return std::nullopt;
  bool push = rest == "git-receive-pack" ||
              (rest == "info/refs" && queryHas(query, "service=git-receive-pack"));
  return GitRequest{slug, push};
}

}  // namespace

std::optional<std::string> pushedRepoSlug(std::string_view uri) {
  auto r = parseGitRequest(uri);
  if (!r || !r->push) return std::nullopt;
  return std::string(r->slug);
}

bool isGitFetch(std::string_view uri) {
  // A '%' anywhere rules out a fetch, because an escaped spelling such as "receive%2Dpack" would
  // slip past the text search.
  auto r = parseGitRequest(uri);
  // Anything that names the receive-pack service, however spelled, counts as a push.
  return r && !r->push && asciiLower(uri).find("receive-pack") == std::string::npos &&
         uri.find('%') == std::string_view::npos;
}

std::optional<std::string> basicPassword(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() ||
      !equalFold(authorization.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = base64Decode(authorization.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Split at the first colon, since a user name cannot hold one but a password can: "x:a:b" gives
  // "a:b". The user name is ignored.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

void GitAuth::gitAuthHandler(http::Request& req, http::Response& resp) {
  std::optional<std::string> token = basicPassword(req.header("Authorization"));
  if (!token) {
    resp.headers().set("WWW-Authenticate", "Basic realm=\"kelvane git\"");
    http::httpError(resp, 401, "unauthorized");
    return;
  }
  // Two layers of result: an error means the check itself did not finish, an empty value that the
  // token was refused.
  auto checked = accounts::checkToken(req.context(), db_, *token, accounts::TokenChannel::git);
  if (!checked) {
    // Not a refusal: git answers a 401 by erasing the credential from its store.
    log::error(req.context(), checked.error(), "git-auth");
    http::httpError(resp, 503, "cannot check the token now");
    return;
  }
  if (!*checked) {
    http::httpError(resp, 401, "unauthorized");
    return;
  }
  const accounts::Account& holder = (*checked)->account;
  const std::string uri = req.header("X-Forwarded-Uri");
  // Whatever is not clearly a fetch needs push scope, including a request without the forwarded
  // URI.
  if (auto refused = accounts::scopeRefusal((*checked)->scope, isGitFetch(uri)
                                                                   ? accounts::TokenUse::gitFetch
                                                                   : accounts::TokenUse::gitPush)) {
    http::httpError(resp, 403, std::string(*refused));
    return;
  }
  const std::string subject = holder.actor();
  // Done before the 200 goes out, so that the repository is there when the push itself arrives. A
  // failure in it does not change the answer.
  materializePushedRepo(req.context(), uri, subject);
  resp.headers().set("Kelvane-Subject", subject);
  resp.writeHeader(200);
}

void GitAuth::materializePushedRepo(const Context& ctx, std::string_view forwardedUri,
                                    std::string_view owner) {
  std::optional<std::string> slug = pushedRepoSlug(forwardedUri);
  // A push asks for info/refs first and then posts to git-receive-pack; once the first request has
  // registered the slug, the second returns here. The slug must pass isSlug before it becomes a
  // directory name.
  if (!slug || !core::isSlug(*slug) || hosting_.repoBySlug(*slug)) return;
  const RepoConfig entry{*slug, std::string(owner), *slug, "main", std::string(kOriginPush), ""};
  if (auto s = hosting_.bare().createBareRepo(ctx, entry); !s) {
    log::error(ctx, s.error(), "pushToCreate ", *slug);
    return;
  }
  auto ins =
      db_.query(ctx, sql("insert_pushed_repo"), {entry.Owner, entry.Name, entry.Slug, "main"});
  if (!ins) {
    log::error(ctx, ins.error(), "pushToCreate ", *slug);
    return;
  }
  // Reloaded before the insert count is looked at, so a row that another request added first is
  // picked up too.
  if (auto s = hosting_.reloadRepos(ctx); !s) {
    log::error(ctx, s.error(), "pushToCreate ", *slug);
    return;
  }
  // Nothing inserted: another repo already holds the slug as its name. The push report will
  // find no repo, so there is no registration to announce.
  if (ins->affected() == 0) {
    log::printkv(ctx, "at", "pushToCreate", "outcome", "not_inserted", "repo", *slug, "owner",
                 owner);
    return;
  }
  hosting_.registry().addNewRepo(*slug);
  log::printkv(ctx, "at", "pushToCreate", "repo", *slug, "owner", owner);
}

}  // namespace kelvane::farmer::repos
