// What the dashboard benchmarks share: hosted repositories with long histories made quickly,
// their merged changes and services in the database, and page handlers called as the server
// calls them, with the answer thrown away.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "db/pool.h"
#include "farmer/repos/bare_repo.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::bench {

// Registers slug (its repo row and bare repository) and gives main n commits, each the squash
// commit of a merged change when merged is set. The commits, oldest first.
inline Result<std::vector<std::string>> hostedHistory(const Context& ctx, db::Querier& db,
                                                      const farmer::repos::BareRepos& bare,
                                                      const std::string& slug, int n, bool merged) {
  auto row = db.query(ctx, "INSERT INTO repo (owner, name, slug) VALUES ('acme', $1, $1)", {slug});
  if (!row) return fail("repo row", row.error());
  farmer::repos::RepoConfig cfg{slug, "acme", slug, "main", "form", "r2"};
  if (auto s = bare.createBareRepo(ctx, cfg); !s) return fail(s.error());
  std::string dir = bare.bareRepoDir(slug);
  std::string stream;
  for (int i = 0; i < n; i++) {
    std::string msg = fmt::format("change {} of {}\n", i, slug);
    stream += "commit refs/heads/main\n";
    stream += fmt::format("committer Bench <bench@example.com> {} +0000\n", 1700000000 + i);
    stream += fmt::format("data {}\n{}\n", msg.size(), msg);
    std::string text = fmt::format("{}\n", i);
    stream += fmt::format("M 100644 inline f{}\ndata {}\n{}\n", i % 100, text.size(), text);
  }
  auto imp =
      runProcess(ctx, {.argv = {"git", "-C", dir, "fast-import", "--quiet"}, .stdinData = stream});
  if (!imp.ok()) return fail("fast-import: " + imp.err);
  auto list = runProcess(ctx, {.argv = {"git", "-C", dir, "rev-list", "--reverse", "main"}});
  if (!list.ok()) return fail("rev-list: " + list.err);
  std::vector<std::string> shas;
  std::string_view rest = list.out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    shas.emplace_back(trimSpace(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  if (merged) {
    auto ins = db.query(ctx,
                        "INSERT INTO change (repo, num, title, branch, merge_sha, status) "
                        "SELECT $1, i, 'change ' || i, 'b' || i, s, 'merged' "
                        "FROM unnest($2::text[]) WITH ORDINALITY AS t(s, i)",
                        {slug, db::Param::textArray(shas)});
    if (!ins) return fail("merged changes", ins.error());
    auto seq = db.query(ctx, "UPDATE repo SET change_seq = $2 WHERE slug = $1",
                        {slug, static_cast<int64_t>(shas.size())});
    if (!seq) return fail("change counter", seq.error());
  }
  return shas;
}

class DiscardSink : public http::detail::Sink {
 public:
  std::string formatHead(int s, const http::Headers&) override {
    status = s;
    return {};
  }
  Status writeAll(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  int status = 0;
  size_t bytes = 0;
};

// One GET of target through handler; its status and the time it took, in milliseconds.
template <class H>
Result<double> timedGet(H&& handler, const std::string& target) {
  http::Request::Parts parts;
  parts.method = "GET";
  parts.target = target;
  parts.remoteAddr = "127.0.0.1:40000";
  http::Request req;
  if (auto s = req.init(std::move(parts), Context::background(), nullptr, 1 << 20); !s) {
    return fail(s.error());
  }
  DiscardSink sink;
  http::Response resp;
  resp.init(&sink, "GET", true, true, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  handler(req, resp);
  resp.finish();
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (sink.status != 200) return fail(fmt::format("GET {} answered {}", target, sink.status));
  return ms;
}

}  // namespace kelvane::bench
