// Test-side stand-in for the API's change creation, until the API exists: creates a change of
// a repo through the change store, against a running stack's database and git root, and prints
// its change ID.
//   create_change DATABASE_URL GIT_ROOT SLUG
#include <cstdio>
#include <optional>

#include "base/context.h"
#include "db/pool.h"
#include "farmer/changes/change_store.h"
#include "farmer/queries.h"
#include "farmer/repos/registry.h"
#include "git/git.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  if (argc != 4) {
    std::fprintf(stderr, "usage: create_change DATABASE_URL GIT_ROOT SLUG\n");
    return 2;
  }
  Context ctx = Context::background();
  farmer::loadQueries(ctx);
  auto pool = db::Pool::open(ctx, argv[1], 2);
  if (!pool) {
    std::fprintf(stderr, "create_change: %s\n", pool.error().message().c_str());
    return 1;
  }
  farmer::repos::Registry registry;
  if (auto s = registry.reloadRepos(ctx, **pool); !s) {
    std::fprintf(stderr, "create_change: %s\n", s.error().message().c_str());
    return 1;
  }
  git::Git git(argv[2], [&](std::string_view slug) {
    farmer::repos::RepoPtr r = registry.repoBySlug(slug);
    return r ? r->DefaultBranch : std::string();
  });
  farmer::changes::ChangeStore store(**pool, git);
  auto change = store.createChange(ctx, argv[3], std::nullopt);
  if (!change) {
    std::fprintf(stderr, "create_change: %s\n", change.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", change->ID.c_str());
  return 0;
}
