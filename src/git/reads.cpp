#include "git/reads.h"

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::git {

Result<std::string> fileAtRef(const Context& ctx, const Git& git, std::string_view slug,
                              std::string_view revision, std::string_view path) {
  if (auto s = checkRef(revision); !s) return fail(s.error());
  return git.runGit(ctx, slug,
                    {"show", "--no-color", std::string(revision) + ":" + std::string(path)});
}

Result<std::optional<std::string>> branchTip(const Context& ctx, const Git& git,
                                             std::string_view slug, std::string_view branch) {
  Output out = git.gitOutput(ctx, slug, {},
                             {"rev-parse", "--verify", "-q", "refs/heads/" + std::string(branch)});
  if (out.ok()) return std::optional<std::string>(std::string(trimSpace(out.text)));
  if (exitCodeOf(out.status.error()) == 1) return std::optional<std::string>();
  return fail(out.status.error());
}

Result<std::string> countCommits(const Context& ctx, const Git& git, std::string_view slug,
                                 std::string_view from, std::string_view to) {
  if (auto s = checkRef(from); !s) return fail(s.error());
  auto out =
      git.runGit(ctx, slug, {"rev-list", "--count", std::string(from) + ".." + std::string(to)});
  if (!out) return fail(out.error());
  return std::string(trimSpace(*out));
}

}  // namespace kelvane::git
