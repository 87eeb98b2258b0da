/*
 * Proves that the stored bundles can be restored. rehearsalLoop wakes every period and, when
 * rehearsalDue says so, rehearse takes the registered repositories one after another. rehearseRepo
 * finds the newest bundle in the bucket listing, has tryRestore fetch, clone and check it in a
 * temporary directory, and records the outcome as a database row. A failed restore is thus a
 * recorded result, not an error to the caller. backupRows reads the rows back for display.
 */
#include "farmer/backups/rehearsals.h"

#include <fmt/core.h>

#include <charconv>
#include <map>
#include <optional>

#include "base/duration.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "farmer/backups/full_bundles.h"
#include "farmer/backups/temp_files.h"
#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::backups {

namespace {

// Splits on runs of blanks, so leading, trailing or doubled blanks give no empty fields. The views
// point into line and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                               line[i] == '\v' || line[i] == '\f')) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                                line[i] == '\v' || line[i] == '\f')) {
      ++i;
    }
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    // The last line may lack a newline; a text that ends in one gives no extra empty line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::map<std::string, std::string, std::less<>> refMap(std::string_view listing) {
  std::map<std::string, std::string, std::less<>> refs;
  eachLine(listing, [&](std::string_view line) {
    auto f = fields(line);
    // A show-ref line is a hash and then a name; lines without exactly two fields are ignored.
    if (f.size() == 2) refs[std::string(f[1])] = std::string(f[0]);
  });
  return refs;
}

std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// A git run outside the hosted repositories; its combined output, trimmed.
struct PlainGit {
  Status status;
  std::string output;
};

// With combined, standard error is merged and the output trimmed, which suits messages. Without it
// the output stays as git wrote it, because tryRestore compares it byte for byte, and standard
// error goes into the error instead.
PlainGit plainGit(const Context& ctx, std::vector<std::string> args, bool combined) {
  args.insert(args.begin(), "git");
  ProcessResult r = runProcess(ctx, {.argv = std::move(args), .mergeStderr = combined});
  if (!r.ok() && !combined) {
    std::string err(trimSpace(r.err));
    Error cause = r.status.error();
    if (!err.empty()) cause = Error(cause.message() + ": " + err, cause);
    return {fail(cause), std::move(r.out)};
  }
  return {std::move(r.status), combined ? std::string(trimSpace(r.out)) : std::move(r.out)};
}

Error withOutput(std::string_view what, const Error& cause, std::string_view output) {
  return Error(fmt::format("{}: {}: {}", what, cause.message(), output), cause);
}

}  // namespace

// Counts names, not lines. With main at 1 and dev at 2 in a, and main at 3 and tag at 4 in b, the
// first loop counts main and dev and the second counts tag, which makes 3. The second loop skips
// shared names so that main is not counted twice.
int countRefDiffs(std::string_view a, std::string_view b) {
  auto ma = refMap(a);
  auto mb = refMap(b);
  int n = 0;
  for (const auto& [name, hash] : ma) {
    auto it = mb.find(name);
    if (it == mb.end() || it->second != hash) ++n;
  }
  for (const auto& [name, hash] : mb) {
    if (!ma.contains(name)) ++n;
  }
  return n;
}

// Lines that do not parse as size, time and key are passed over, not reported, so one odd line
// does not hide the good bundles.
std::optional<ListedBundle> pickNewestFullBundle(std::string_view listing, std::string_view host,
                                                 std::string_view slug) {
  std::optional<ListedBundle> best;
  TimePoint bestTime{};
  eachLine(listing, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() != 3) return;
    int64_t size = 0;
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), size);
    if (ec != std::errc() || end != f[0].data() + f[0].size()) return;
    auto when = parseTime(f[1]);
    if (!when) return;
    // The listing prefix also matches longer slugs, so without this check a newer "web-api" bundle
    // could be taken for one of "web".
    if (!isFullBundleKey(f[2], host, slug)) return;
    // On equal times the bundle listed first stays. bestTime means something only once best is
    // set.
    if (best && *when <= bestTime) return;
    best = ListedBundle{.key = std::string(f[2]), .bytes = size};
    bestTime = *when;
  });
  return best;
}

Rehearsals::Rehearsals(db::Querier& db, const git::Git& git, const ObjectStorage& storage,
                       const repos::Registry& registry, Options opts)
    : db_(db), git_(git), storage_(storage), registry_(registry), opts_(std::move(opts)) {}

void Rehearsals::rehearsalLoop(const Context& ctx, std::chrono::nanoseconds period) const {
  while (!ctx.done()) {
    // The period is how often this looks, while opts_.every is the spacing of the rehearsals.
    // Without storage the database is not asked.
    if (storage_.configured() && rehearsalDue(ctx)) rehearse(ctx);
    if (ctx.waitFor(period)) return;
  }
}

bool Rehearsals::rehearsalDue(const Context& ctx) const {
  auto rows = db_.query(ctx, sql("fetch_last_backup_rehearsal"));
  std::optional<TimePoint> last;
  Status st;
  if (rows) {
    auto found = rows->scanFirst(last);
    if (!found) st = fail(found.error());
  } else {
    st = fail(rows.error());
  }
  if (!st) {
    log::error(ctx, st.error(), "rehearsalDue");
    // When the last time cannot be read, an extra rehearsal is preferred to none.
    return true;
  }
  if (!last) return true;
  // The last time comes from the database and may predate this process, so the system clock is
  // used. With every at 24 hours, a rehearsal 25 hours ago is due and one 23 hours ago is not.
  return std::chrono::system_clock::now() - *last >= opts_.every;
}

void Rehearsals::rehearse(const Context& ctx) const {
  for (const repos::RepoPtr& repo : registry_.allRepos()) {
    if (ctx.done()) return;
    rehearseRepo(ctx, repo->Slug);
  }
}

void Rehearsals::rehearseRepo(const Context& ctx, std::string_view slug) const {
  auto [limited, stop] = withTimeout(ctx, opts_.repoLimit);
  ListedBundle found;
  Result<std::string> outcome = [&]() -> Result<std::string> {
    auto newest = newestFullBundle(limited, slug);
    if (!newest) return fail(newest.error());
    // Kept outside the lambda so that the row names the bundle even if its restore fails. If no
    // bundle was found, the key stays empty.
    found = *newest;
    return tryRestore(limited, slug, found.key);
  }();
  // The farmer is stopping: what was cut short says nothing about the backup.
  if (ctx.done()) return;
  std::string detail;
  if (outcome) {
    detail = *outcome;
  } else {
    detail = outcome.error().message();
    if (limited.done()) {
      detail += fmt::format(" (the rehearsal ran out of its {})", formatDuration(opts_.repoLimit));
    }
  }
  auto st =
      db_.exec(ctx, sql("insert_backup_rehearsal"),
               {std::string(slug), found.key, found.bytes, outcome.has_value(), oneLine(detail)});
  if (!st) log::error(ctx, st.error(), "recording the rehearsal of ", slug);
}

Result<ListedBundle> Rehearsals::newestFullBundle(const Context& ctx, std::string_view slug) const {
  const std::string prefix = fullBundlePrefix(opts_.host, slug);
  StorageRun ls = storage_.ls(ctx, prefix);
  if (!ls.status) return fail(withOutput("listing " + prefix + "*", ls.status.error(), ls.output));
  auto best = pickNewestFullBundle(ls.output, opts_.host, slug);
  // An empty bucket is a failed rehearsal, so missing backups show up among the results.
  if (!best) return fail(fmt::format("no full bundle of {} in the bucket", slug));
  return *best;
}

Result<std::string> Rehearsals::tryRestore(const Context& ctx, std::string_view slug,
                                           std::string_view key) const {
  auto dir = TempDir::create("kelvane-rehearsal-");
  if (!dir) return fail("making the rehearsal's directory", dir.error());
  const std::string bundle = dir->path() + "/repo.bundle";
  const std::string clone = dir->path() + "/repo";
  const std::string k(key);

  StorageRun get = storage_.get(ctx, key, bundle);
  if (!get.status) return fail(withOutput("fetching " + k, get.status.error(), get.output));
  // --mirror keeps the refs under their own names. A plain clone would put branches under
  // refs/remotes/origin, and the comparison with the hosted repository would not match.
  PlainGit c = plainGit(ctx, {"clone", "--mirror", "-q", "--", bundle, clone}, true);
  if (!c.status) return fail(withOutput("cloning " + k, c.status.error(), c.output));
  PlainGit check = plainGit(ctx, {"-C", clone, "fsck", "--no-dangling"}, true);
  if (!check.status) return fail(withOutput("checking " + k, check.status.error(), check.output));
  // Standard error is kept apart here so that a warning cannot end up among the ref lines.
  PlainGit restored = plainGit(ctx, {"-C", clone, "show-ref"}, false);
  if (!restored.status) {
    return fail(fmt::format("reading the refs of the {} clone", k), restored.status.error());
  }
  auto live = git_.runGit(ctx, slug, {"show-ref"});
  if (!live) return fail(fmt::format("reading the refs of {}", slug), live.error());
  if (restored.output == *live) return std::string(kRestoredSame);
  // Refs that differ still count as success: the hosted repository may have received pushes since
  // the bundle was made, and the clone has already passed its check. The count only tells how far
  // the two are apart.
  return fmt::format("restored; the bare repo moved since this bundle: {} refs differ",
                     countRefDiffs(restored.output, *live));
}

Result<std::vector<BackupRow>> Rehearsals::backupRows(const Context& ctx) const {
  auto rows = db_.query(ctx, sql("fetch_backup_rehearsals"));
  if (!rows) return fail("reading the rehearsals", rows.error());
  std::vector<BackupRow> out;
  for (const db::Row& r : *rows) {
    BackupRow b;
    std::string key;
    int64_t bytes = 0;
    // key and bytes are scanned to match the query's columns and then dropped. One row that cannot
    // be read fails the whole call, not just that row.
    if (auto st = r.scan(b.Repo, key, bytes, b.OK, b.Detail, b.When); !st) {
      return fail("reading a rehearsal row", st.error());
    }
    b.Result = b.OK ? "ok" : "failed";
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace kelvane::farmer::backups
