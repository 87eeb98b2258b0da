#include "git/runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::git {

namespace {

// Subcommands whose output callers parse and an operator's configuration could change (forced
// colours, an external diff tool): they run with --no-color --no-ext-diff added.
bool wantsPlainOutput(std::string_view subcommand) {
  return subcommand == "diff" || subcommand == "log" || subcommand == "show";
}

}  // namespace

Output gitDir(const Context& ctx, const std::string& dir, const std::vector<std::string>& env,
              const std::vector<std::string>& args, std::string_view input) {
  Command cmd;
  cmd.argv.reserve(args.size() + 7);
  // safe.directory: pushes arrive through the front web server, whose user owns what it
  // writes, while the farmer runs as its own user.
  cmd.argv.insert(cmd.argv.end(), {"git", "-c", "safe.directory=" + dir, "-C", dir});
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  if (!args.empty() && wantsPlainOutput(args[0])) {
    cmd.argv.insert(cmd.argv.begin() + 6, {"--no-color", "--no-ext-diff"});
  }
  cmd.env = env;
  cmd.stdinData = input;
  ProcessResult r = runProcess(ctx, cmd);
  Output out{std::move(r.out), {}};
  if (!r.ok()) {
    const Error& cause = r.status.error();
    // The caller's arguments only: the options added above are ours, not what they asked.
    out.status = fail(Error(
        fmt::format("git {}: {}: {}", fmt::join(args, " "), cause.message(), trimSpace(r.err)),
        cause));
  }
  return out;
}

Status checkRef(std::string_view ref) {
  if (ref.starts_with('-'))
    return fail(fmt::format("revision {} must not start with '-'", quote(ref)));
  return {};
}

std::vector<std::string> splitNul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\0');
    std::string_view piece = text.substr(0, end);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace kelvane::git
