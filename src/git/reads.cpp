#include "git/reads.h"

#include <fmt/core.h>

#include <charconv>

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::git {

Result<std::string> fileAtRef(const Context& ctx, const Git& git, std::string_view slug,
                              std::string_view revision, std::string_view path) {
  if (auto s = checkRef(revision); !s) return fail(s.error());
  return git.runGit(ctx, slug,
                    {"show", "--no-color", std::string(revision) + ":" + std::string(path)});
}

Result<std::map<std::string, std::string>> filesAtRef(const Context& ctx, const Git& git,
                                                      std::string_view slug,
                                                      std::string_view revision,
                                                      const std::vector<std::string>& paths) {
  if (auto s = checkRef(revision); !s) return fail(s.error());
  std::string input;
  for (const std::string& p : paths) {
    if (p.find('\n') != std::string::npos) return fail(fmt::format("bad path {}", quote(p)));
    input += std::string(revision) + ":" + p + "\n";
  }
  std::map<std::string, std::string> files;
  if (paths.empty()) return files;
  Output out = git.gitOutput(ctx, slug, {}, {"cat-file", "--batch"}, input);
  if (!out.ok()) return fail(out.status.error());
  // Each answer: "<object> <type> <size>\n<content>\n", or "<name> missing\n" (or
  // "ambiguous"), in the order asked.
  std::string_view rest = out.text;
  for (const std::string& p : paths) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return fail("git cat-file --batch: answer cut short");
    std::string_view head = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // No content follows these; a found object's line never ends so.
    if (head.ends_with(" missing") || head.ends_with(" ambiguous")) continue;
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : head.find(' ', sp1 + 1);
    size_t size = 0;
    std::from_chars_result got{};
    if (sp2 != std::string_view::npos) {
      got = std::from_chars(head.data() + sp2 + 1, head.data() + head.size(), size);
    }
    if (sp2 == std::string_view::npos || got.ec != std::errc() ||
        got.ptr != head.data() + head.size() || rest.size() < size + 1) {
      return fail(fmt::format("git cat-file --batch: bad answer {}", quote(head)));
    }
    std::string_view type = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (type == "blob") files.emplace(p, std::string(rest.substr(0, size)));
    rest.remove_prefix(size + 1);
  }
  return files;
}

Result<std::optional<std::string>> branchTip(const Context& ctx, const Git& git,
                                             std::string_view slug, std::string_view branch) {
  Output out = git.gitOutput(ctx, slug, {},
                             {"rev-parse", "--verify", "-q", "refs/heads/" + std::string(branch)});
  if (out.ok()) return std::optional<std::string>(std::string(trimSpace(out.text)));
  if (exitCodeOf(out.status.error()) == 1) return std::optional<std::string>();
  return fail(out.status.error());
}

Result<bool> hasCommit(const Context& ctx, const Git& git, std::string_view slug,
                       std::string_view commit) {
  if (auto s = checkRef(commit); !s) return fail(s.error());
  Output out = git.gitOutput(ctx, slug, {},
                             {"rev-parse", "--verify", "-q", std::string(commit) + "^{commit}"});
  if (out.ok()) return true;
  if (exitCodeOf(out.status.error()) == 1) return false;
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
