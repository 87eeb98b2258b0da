/*
 * Turns an address into the scheme and host that requests use, plus the repo its path may name.
 * parseURL refuses text without a host before it looks at the path; a path of another shape is no
 * error and leaves repo empty.
 */
#include "client/farmer_url.h"

#include "base/text.h"
#include "base/url.h"

namespace kelvane::client {

bool FarmerURL::sameHost(const FarmerURL& o) const { return equalFold(host, o.host); }

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Located> parseURL(std::string_view text) {
  auto notFarmer = [&] { return fail(quote(text) + " is not a farmer url: want scheme://host"); };
  // Without "://" there is no host to talk to (a bare host name, a path, git's scp-like
  // "host:path" form).
  size_t sep = text.find("://");
  // sep == 0 is "://host", which has no scheme.
  if (sep == std::string_view::npos || sep == 0) return notFarmer();
  auto parts = kelvane::parseURL(text);
  if (!parts) return fail(parts.error());
  if (parts->scheme.empty() || parts->hostname().empty()) return notFarmer();
  Located out;
  out.base.scheme = parts->scheme;
  out.base.host = parts->host;
  std::string_view path = trimSlashes(parts->path);
  if (path.starts_with("git/") && path.size() > 4) {
    std::string_view rest = path.substr(4);
    // "/git/team/app.git/" is trimmed to "git/team/app.git", rest is "team/app.git" and the repo
    // becomes "app". A bare "/git/" trims to "git" and names none.
    size_t slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last.ends_with(".git")) last.remove_suffix(4);
    out.repo = std::string(last);
  }
  return out;
}

}  // namespace kelvane::client
