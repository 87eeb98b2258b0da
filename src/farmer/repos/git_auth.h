// The git authentication callback that the front web server asks before every git request,
// and push to create: the first push by a token holder to an unknown slug makes the repo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "db/pool.h"
#include "farmer/repos/hosting.h"
#include "http/server.h"

namespace kelvane::farmer::repos {

class GitAuth {
 public:
  // db checks tokens and records pushed repos; hosting makes their bare repositories.
  GitAuth(Hosting& hosting, db::Querier& db) : hosting_(hosting), db_(db) {}

  // /git-auth: 401 without a valid token (with WWW-Authenticate when no credentials came),
  // 403 when the token's scope does not cover the request (a git token pushing), else 200
  // with Kelvane-Subject naming the holder.
  void gitAuthHandler(http::Request& req, http::Response& resp);
  // Registers the repo a push to an unknown slug is about to create; any failure is logged
  // and ends it silently.
  void materializePushedRepo(const Context& ctx, std::string_view forwardedUri,
                             std::string_view owner);

 private:
  Hosting& hosting_;
  db::Querier& db_;
};

// The slug a push to create would register from a forwarded git request URI
// ("/<slug>.git/info/refs?service=git-receive-pack" or "/<slug>.git/git-receive-pack"), or
// none. Clones and fetches give none.
std::optional<std::string> pushedRepoSlug(std::string_view forwardedUri);

// Whether a forwarded git request URI only reads a repo (clone or fetch). A push, or a URI
// that names no repo (a missing header too), is not one.
bool isGitFetch(std::string_view forwardedUri);

// The password of HTTP Basic credentials in an Authorization value, or none when the value
// holds no Basic credentials.
std::optional<std::string> basicPassword(std::string_view authorization);

}  // namespace kelvane::farmer::repos
