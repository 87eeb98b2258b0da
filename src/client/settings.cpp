/*
 * Works out which farmer to talk to and which repo is meant, reading git's configuration through
 * git itself. discover() combines the other lookups: it tries the clone's origin, lets KELVANE_URL
 * override the farmer, and otherwise weighs origin against the saved default. save() writes the
 * setting that saved() reads back.
 */
#include "client/settings.h"

#include <stdlib.h>

#include "base/text.h"
#include "client/git_call.h"

namespace kelvane::client {

Result<Located> origin(std::string_view dir) {
  std::vector<std::string> args;
  if (!dir.empty()) args = {"-C", std::string(dir)};
  args.insert(args.end(), {"config", "--get", "remote.origin.url"});
  auto url = git(std::move(args));
  if (!url || url->empty()) return fail("no origin remote here");
  auto loc = parseURL(*url);
  if (!loc) return fail("origin", loc.error());
  if (loc->repo.empty()) return fail("origin " + quote(*url) + " is not a farmer url");
  return loc;
}

Result<FarmerURL> saved() {
  auto url = git({"config", "--get", "kelvane.url"});
  if (!url || url->empty()) {
    return fail(
        "no farmer url: not in a kelvane clone, KELVANE_URL is unset, and gitconfig has no "
        "kelvane.url; run `kelvane git setup`");
  }
  auto loc = parseURL(*url);
  if (!loc) return fail("kelvane.url", loc.error());
  return loc->base;
}

Status save(const FarmerURL& base) {
  GitOutcome o =
      runGit({.args = {"config", "--global", "--replace-all", "kelvane.url", base.text()},
              .stderrToUser = true});
  // git already told the user why; the error adds how it ended.
  if (!o.status) return fail("git config --global kelvane.url", *o.status.error().cause());
  return ok();
}

Result<Located> discover() {
  // A failure here is kept, not returned: outside a clone the farmer can still come from
  // KELVANE_URL or kelvane.url.
  auto here = origin("");
  const char* env = ::getenv("KELVANE_URL");
  if (env != nullptr && *env != '\0') {
    auto named = parseURL(env);
    if (!named) return fail("bad KELVANE_URL", named.error());
    // A repo named in KELVANE_URL itself is not used: the clone says which repo is meant.
    Located out{.base = named->base};
    // The clone's repo is kept only if its origin is on the named host; otherwise repo stays
    // empty.
    if (here && here->base.sameHost(out.base)) out.repo = here->repo;
    return out;
  }
  // An unset kelvane.url matters only when origin gave no farmer either, so its error is returned
  // last.
  auto known = saved();
  if (here) {
    if (known && !here->base.sameHost(*known)) return Located{.base = *known};
    return here;
  }
  if (!known) return fail(known.error());
  return Located{.base = *known};
}

}  // namespace kelvane::client
