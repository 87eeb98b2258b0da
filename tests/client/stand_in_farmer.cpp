/*
 * Runs an in-memory HTTP server on the loopback address that answers the client's API calls for
 * the tests. A request is recorded, offered to the test's intercept hook, and otherwise goes to
 * serve, which checks the bearer token, takes the mutex and has api pick the route. Handlers work
 * on plain lists that tests fill and inspect under the same mutex. A waiting GET gives the mutex
 * up while it sleeps, so whatever it found before must be looked up again afterwards, and wake()
 * makes it look before its time is up.
 */
#include "stand_in_farmer.h"

#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "core/changeid.h"
#include "core/json.h"
#include "http/url.h"

namespace kelvane::client::testing {

namespace {

Answer text(int status, std::string msg) {
  return {status, "text/plain; charset=utf-8", msg + "\n"};
}

template <class T>
Answer json(int status, const T& v) {
  return {status, "application/json; charset=utf-8", core::encodeJson(v) + "\n"};
}

// Joins the encoded elements by hand, with a comma before each one but the first. An empty vector
// gives [], not null.
template <class T>
Answer jsonList(const std::vector<T>& vs) {
  std::string out = "[";
  for (size_t i = 0; i < vs.size(); i++) out += (i ? "," : "") + core::encodeJson(vs[i]);
  return {200, "application/json; charset=utf-8", out + "]\n"};
}

// Accepts a full hash of 40 hex digits in either letter case. The cast matters because isxdigit is
// undefined for negative char values.
bool isSHA(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// limit: empty is 100, a positive number is capped at 500, anything else is refused.
std::optional<int64_t> apiLimit(const std::string& v) {
  if (v.empty()) return 100;
  auto n = parseInt(v);
  if (!n || *n <= 0) return std::nullopt;
  return std::min<int64_t>(*n, 500);
}

// Decodes a body object; std::nullopt and the decoder's text in err when it is no JSON object.
std::optional<nlohmann::json> body(const Seen& s, std::string& err) {
  // The last argument turns exceptions off, so bad input, an empty body included, comes back as a
  // discarded value.
  auto j = nlohmann::json::parse(s.body, nullptr, false);
  if (j.is_discarded()) {
    err = "invalid character in JSON body";
    return std::nullopt;
  }
  // A JSON null passes and later acts as an object without fields: a PATCH with body null changes
  // nothing but UpdatedAt.
  if (!j.is_object() && !j.is_null()) {
    err = "json: cannot unmarshal into an object";
    return std::nullopt;
  }
  return j;
}

// The value of key, matched regardless of letter case.
std::optional<std::string> field(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  std::optional<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A value that is no string counts as absent. If two keys differ only in case, the last one in
    // the library's sorted key order wins, so "body" beats "Body".
    if (asciiLower(it.key()) == asciiLower(key) && it->is_string()) out = it->get<std::string>();
  }
  return out;
}

// The outcome is dropped, so a git command that fails does not alter the farmer's reply.
void git(std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  (void)runProcess(Context::background(), {.argv = args});
}

}  // namespace

// The map goes from bearer token to user name. The handler captures this, so the object must stay
// at one address while the server runs.
StandInFarmer::StandInFarmer(std::map<std::string, std::string> tokens)
    : tokens_(std::move(tokens)) {
  server_ = std::make_unique<http::Server>([this](http::Request& req, http::Response& resp) {
    Seen s{req.method(),
           req.path(),
           req.rawQuery(),
           req.header("Authorization"),
           req.header("Content-Type"),
           ""};
    if (auto b = req.readBody()) s.body = *b;
    {
      // Recorded before the reply is sent, so a test sees a request as soon as its command has
      // ended. The lock ends with this block, which lets intercept take the mutex itself.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    std::optional<Answer> a;
    if (intercept) a = intercept(s);
    if (!a) a = serve(s, req.context());
    // Only a caller that sent no bearer token gets the challenge; one with an unknown token gets a
    // plain 401.
    if (a->status == 401 && !s.authorization.starts_with("Bearer ")) {
      resp.headers().set("WWW-Authenticate", "Bearer realm=\"kelvane\"");
    }
    // A 204 answer has an empty content type and so sends no such header.
    if (!a->contentType.empty()) resp.headers().set("Content-Type", a->contentType);
    (void)resp.send(a->status, a->body);
  });
  (void)server_->listen("127.0.0.1", 0);
  server_->start();
}

StandInFarmer::~StandInFarmer() {
  wake();
  server_->stop();
}

std::string StandInFarmer::url() const { return "http://" + host(); }
// The constructor listens on port 0, which lets the system pick a free port, so the number has to
// be read back from the server.
std::string StandInFarmer::host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

// Taking the mutex for a moment waits until a request that has just tested its condition is really
// asleep. Without it the notification could fall between that test and the sleep and be lost. The
// caller must have released the mutex, as locking it twice would hang.
void StandInFarmer::wake() {
  { std::lock_guard lock(mu_); }
  cond_.notify_all();
}

// Returns a copy, so a test can go through it while further requests come in.
std::vector<Seen> StandInFarmer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

// Takes no lock itself: the caller must hold the mutex, and must not keep the pointer after
// releasing it or after the list has changed.
core::Change* StandInFarmer::find(std::string_view id) {
  for (auto& c : changes) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

// An unknown path outside /api/ is a 404 even without a token; inside it, a missing or unknown
// token is a 401 before any route is tried.
Answer StandInFarmer::serve(const Seen& s, const Context& ctx) {
  if (!s.path.starts_with("/api/")) return text(404, "404 page not found");
  std::string caller;
  if (s.authorization.starts_with("Bearer ")) {
    auto it = tokens_.find(s.authorization.substr(7));
    if (it != tokens_.end()) caller = it->second;
  }
  if (caller.empty()) return text(401, "unauthorized");
  // A unique_lock, because a waiting GET further down hands it to the condition variable, which
  // must be able to release it.
  std::unique_lock lock(mu_);
  return api(caller, s, ctx, lock);
}

Answer StandInFarmer::api(const std::string& caller, const Seen& s, const Context& ctx,
                          std::unique_lock<std::mutex>& lock) {
  // Drops "/api/", which serve has already checked. The view points into s.path, so it is good
  // only as long as s is.
  std::string_view rest = std::string_view(s.path).substr(5);
  if (rest == "deploys") return deploysRoute(s);
  if (rest == "repos") return reposRoute(s);
  if (rest.starts_with("comments/")) return comment(caller, s, rest.substr(9));
  if (rest.starts_with("checks/")) return checkOutput(s, rest.substr(7));
  if (rest == "changes") {
    http::Values q = http::parseQuery(s.query);
    if (s.method == "GET") {
      std::string repo = q.get("repo"), status = q.get("status");
      if (!repo.empty() && !core::isSlugText(repo)) return text(400, "bad repo");
      auto limit = apiLimit(q.get("limit"));
      if (!limit) return text(400, "bad limit");
      std::vector<core::Change> out;
      // Most recent activity first.
      std::vector<const core::Change*> sorted;
      for (const auto& c : changes) sorted.push_back(&c);
      // Sorts pointers so that the stored order stays as the test set it. Being stable, it leaves
      // changes with equal times in that order.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](auto* a, auto* b) { return a->UpdatedAt > b->UpdatedAt; });
      for (const core::Change* c : sorted) {
        if ((!repo.empty() && c->Repo != repo) || (!status.empty() && c->Status != status))
          continue;
        if (static_cast<int64_t>(out.size()) >= *limit) break;
        // A listing carries summary fields only; Body, Checks, HeadState and Comments are left
        // unset, and a client needs the single-change GET for them.
        out.push_back({.Repo = c->Repo,
                       .Num = c->Num,
                       .ID = c->ID,
                       .Title = c->Title,
                       .Branch = c->Branch,
                       .Head = c->Head,
                       .Status = c->Status,
                       .Author = c->Author,
                       .UpdatedAt = c->UpdatedAt});
      }
      return jsonList(out);
    }
    if (s.method == "POST") {
      std::string err;
      auto j = body(s, err);
      if (!j) return text(400, err);
      std::string repo = field(*j, "Repo").value_or("");
      if (!core::isSlugText(repo)) return text(400, "bad repo");
      auto known = std::find_if(repos.begin(), repos.end(),
                                [&](const core::Repo& r) { return r.Slug == repo; });
      if (known == repos.end()) return text(404, "unknown repo " + repo);
      // Numbers run per repo, one above the highest in use: with 1 and 6 present the next is 7,
      // and gaps are not filled.
      int64_t num = 1;
      for (const auto& c : changes) {
        if (c.Repo == repo) num = std::max(num, c.Num + 1);
      }
      std::string id = core::changeID(repo, static_cast<uint64_t>(num));
      auto now = std::chrono::system_clock::now();
      core::Change c{.Repo = repo,
                     .Num = num,
                     .ID = id,
                     .Branch = id,
                     .Status = std::string(core::kChangeInProgress),
                     .Author = caller,
                     .CreatedAt = now,
                     .UpdatedAt = now};
      // If a test has set a bare repo for this slug, the new branch is made there at the tip of
      // the default branch. The change's Head stays empty, meaning no commits of its own.
      if (auto bare = bareRepos.find(repo); bare != bareRepos.end()) {
        git({"-C", bare->second, "update-ref", "refs/heads/" + id,
             "refs/heads/" + known->DefaultBranch});
      }
      changes.push_back(c);
      return json(201, c);
    }
    return text(405, "method not allowed");
  }
  // The length test sends "changes/" with no id after it to the 404 below.
  if (rest.starts_with("changes/") && rest.size() > 8)
    return change(caller, s, rest.substr(8), ctx, lock);
  return text(404, "404 page not found");
}

Answer StandInFarmer::change(const std::string& caller, const Seen& s, std::string_view rest,
                             const Context& ctx, std::unique_lock<std::mutex>& lock) {
  // Splits "APP-7/merge" into "APP-7" and "merge". With no slash, substr up to npos takes the
  // whole text; a bare trailing slash gives an empty sub and means the change itself.
  size_t slash = rest.find('/');
  std::string_view idText = rest.substr(0, slash);
  std::string_view sub = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (!sub.empty() && sub != "comments" && sub != "merge") return text(404, "404 page not found");
  auto ref = core::parseChangeID(idText);
  if (!ref) return text(400, ref.error().message());
  // Built again from the parsed parts, so the lookup and the messages use the standard spelling of
  // the id.
  const std::string id = core::changeID(ref->Repo, ref->Num);
  core::Change* c = find(id);
  if (c == nullptr) return text(404, "no change " + id);
  http::Values q = http::parseQuery(s.query);
  auto now = std::chrono::system_clock::now();

  if (sub.empty() && s.method == "GET") {
    std::string sha = q.get("sha");
    if (!sha.empty() && !isSHA(sha)) return text(400, "bad sha");
    if (!q.get("wait").empty()) {
      // Tells whether a waiting GET may answer. A change that is gone or no longer in progress
      // ends the wait; an empty head, or one other than the sha asked for, prolongs it even if
      // that head is green; otherwise it must be green or failed. It looks c up anew because the
      // list may have changed during the sleep.
      auto settled = [&] {
        c = find(id);
        if (c == nullptr) return true;
        if (c->Status != core::kChangeInProgress) return true;
        if (c->Head.empty() || (!sha.empty() && sha != c->Head)) return false;
        return c->HeadState == core::kHeadGreen || c->HeadState == core::kHeadFailed;
      };
      // Fixed once before the loop, so repeated wakes cannot stretch the wait beyond hold.
      auto until = std::chrono::steady_clock::now() + hold;
      while (!settled() && !ctx.done()) {
        // Running out of time is no error: the reply then carries the change as it stands, and the
        // client can ask again.
        if (cond_.wait_until(lock, until) == std::cv_status::timeout) break;
      }
      // The loop may end by timeout without another call of settled, so the pointer is fetched
      // again before use.
      c = find(id);
      if (c == nullptr) return text(500, "no change " + id);
    }
    // Works on a copy, so the adjustments below do not reach the stored change.
    core::Change out = *c;
    // Here an unset list becomes an empty one, so the client reads "none" and not "unknown". The
    // replies to PATCH and merge do the opposite and unset it.
    if (!out.Checks) out.Checks = std::vector<core::Check>{};
    if (out.Head.empty()) {
      out.Checks = std::vector<core::Check>{};
      out.HeadState.clear();
    }
    // Comments come from the farmer's own comments map, not from what a test put in the change.
    out.Comments.clear();
    for (const auto& [n, sc] : comments) {
      if (sc.change == id) out.Comments.push_back(sc.comment);
    }
    return json(200, out);
  }
  if (sub.empty() && s.method == "PATCH") {
    std::string err;
    auto j = body(s, err);
    if (!j) return text(400, err);
    auto status = field(*j, "Status");
    auto title = field(*j, "Title");
    auto bodyText = field(*j, "Body");
    // All refusals come before the first assignment, so a PATCH that is turned down leaves the
    // change as it was. Only a status needs an open change; title and body can be edited after a
    // merge.
    if (status) {
      if (*status != core::kChangeClosed) return text(400, "status may only be set to closed");
      if (c->Status != core::kChangeInProgress) return text(409, "change is not open");
    }
    // Trimming serves this test only; the title is stored with its blanks.
    if (title && trimSpace(*title).empty()) return text(400, "title may not be empty");
    if (title) c->Title = *title;
    if (bodyText) c->Body = *bodyText;
    if (status) c->Status = *status;
    c->UpdatedAt = now;
    core::Change out = *c;
    out.Checks.reset();
    return json(200, out);
  }
  if (sub == "comments" && s.method == "POST") {
    std::string err;
    auto j = body(s, err);
    if (!j) return text(400, err);
    std::string b(trimSpace(field(*j, "Body").value_or("")));
    if (b.empty()) return text(400, "comment body is required");
    std::string sha(trimSpace(field(*j, "SHA").value_or("")));
    if (!sha.empty() && !isSHA(sha)) return text(400, "bad sha");
    // Someone other than the author must name the current head, which shows that they comment on
    // the newest commits. With a head set, bob leaving SHA out gets a 409 that tells him the head,
    // while the author may leave it out.
    if (!(c->Head.empty() || caller == c->Author || sha == c->Head)) {
      return text(409, "head is " + c->Head);
    }
    StoredComment sc{
        .comment = {.ID = nextComment_++, .Author = caller, .Body = b, .CreatedAt = now},
        .change = id,
        .author = caller};
    // By now sha equals the head, so this records the commit that was looked at. An author's
    // comment records none.
    if (!c->Head.empty() && caller != c->Author) sc.comment.ReviewedSHA = sha;
    comments[sc.comment.ID] = sc;
    return json(201, sc.comment);
  }
  if (sub == "merge" && s.method == "POST") {
    // This text alone decides: neither status nor HeadState is consulted, so a test that wants a
    // refusal has to set it. No git repo is touched, and MergeSHA is a fixed value.
    if (!mergeRefusal.empty()) return text(409, mergeRefusal);
    c->Status = core::kChangeMerged;
    c->MergeSHA = "abcdef0123456789abcdef0123456789abcdef01";
    c->UpdatedAt = now;
    core::Change out = *c;
    out.Checks.reset();
    return json(200, out);
  }
  return text(405, "method not allowed");
}

// Checks run from the general to the particular: method, id, existence, then owner, then whether
// the change is open. A GET returns before the last two, so anyone with a token can read a
// comment.
Answer StandInFarmer::comment(const std::string& caller, const Seen& s, std::string_view rest) {
  if (s.method != "GET" && s.method != "PATCH" && s.method != "DELETE") {
    return text(405, "method not allowed");
  }
  auto n = parseInt(rest);
  if (!n || *n <= 0) return text(400, "bad comment id");
  auto it = comments.find(*n);
  if (it == comments.end()) return text(404, "no comment " + std::string(rest));
  StoredComment& sc = it->second;
  if (s.method == "GET") return json(200, sc.comment);
  // A stored comment with an empty author belongs to nobody, so no caller can alter it.
  if (sc.author.empty() || sc.author != caller) {
    return text(403, "comment " + std::string(rest) + " is not yours");
  }
  core::Change* c = find(sc.change);
  // A comment whose change is not in the list skips this test and can still be edited or deleted.
  if (c != nullptr && c->Status != core::kChangeInProgress) {
    return text(409, c->ID + " is " + c->Status);
  }
  if (s.method == "DELETE") {
    comments.erase(it);
    return {204, "", ""};
  }
  std::string err;
  auto j = body(s, err);
  if (!j) return text(400, err);
  std::string b(trimSpace(field(*j, "Body").value_or("")));
  if (b.empty()) return text(400, "comment body is required");
  // Assigned only after the new text has passed, so a refused edit keeps the old body and leaves
  // EditedAt alone.
  sc.comment.Body = b;
  sc.comment.EditedAt = std::chrono::system_clock::now();
  return json(200, sc.comment);
}

Answer StandInFarmer::checkOutput(const Seen& s, std::string_view rest) {
  size_t slash = rest.find('/');
  // Only "checks/<id>/output" is served; anything else after the id is a 404.
  if (slash == std::string_view::npos || rest.substr(slash + 1) != "output") {
    return text(404, "404 page not found");
  }
  std::string idText(rest.substr(0, slash));
  auto id = parseInt(idText);
  if (!id || *id < 1) return text(400, "bad run id");
  if (s.method != "GET") return text(405, "method not allowed");
  auto it = runs.find(*id);
  if (it == runs.end()) return text(404, "no run " + idText);
  if (it->second.running) {
    return text(409,
                "run " + idText + " is still running; watch it at " + url() + "/checks/" + idText);
  }
  // Output that was not kept gives 204, while output that is kept but empty gives 200 with an
  // empty body.
  if (!it->second.output) return {204, "", ""};
  return {200, "text/plain; charset=utf-8", *it->second.output};
}

Answer StandInFarmer::deploysRoute(const Seen& s) {
  if (s.method != "GET") return text(405, "method not allowed");
  http::Values q = http::parseQuery(s.query);
  std::string repo = q.get("repo");
  if (!repo.empty() && !core::isSlugText(repo)) return text(400, "bad repo");
  // The live view ignores service and limit, so even a bad limit passes here.
  if (q.get("live") == "1") {
    std::vector<core::Service> out;
    for (const auto& v : services) {
      if (repo.empty() || v.Repo == repo) out.push_back(v);
    }
    return jsonList(out);
  }
  auto limit = apiLimit(q.get("limit"));
  if (!limit) return text(400, "bad limit");
  std::vector<core::Deploy> out;
  // Keeps the stored order, so a test that wants the newest first has to store them that way.
  for (const auto& d : deploys) {
    if ((!repo.empty() && d.Repo != repo) ||
        (!q.get("service").empty() && d.Service != q.get("service"))) {
      continue;
    }
    if (static_cast<int64_t>(out.size()) < *limit) out.push_back(d);
  }
  return jsonList(out);
}

Answer StandInFarmer::reposRoute(const Seen& s) {
  http::Values q = http::parseQuery(s.query);
  if (s.method == "GET") {
    std::string repo = q.get("repo");
    if (!repo.empty() && !core::isSlugText(repo)) return text(400, "bad repo");
    std::vector<core::Repo> out;
    for (auto& r : repos) {
      if (!repo.empty() && r.Slug != repo) continue;
      // Only a GET that names the repo counts as a poll; a plain listing does not move seeding on.
      if (!repo.empty() && r.State != core::kRepoReady) {
        // Seeding goes on while the client polls.
        if (!seeding.error.empty()) {
          // The state stays as it is; the error text alone tells the client that seeding has
          // failed.
          r.SeedError = seeding.error;
        } else if (seeding.readyAfterPolls >= 0 && ++polls_[r.Slug] >= seeding.readyAfterPolls) {
          r.State = core::kRepoReady;
        }
      }
      out.push_back(r);
    }
    return jsonList(out);
  }
  if (s.method == "POST") {
    std::string err;
    auto j = body(s, err);
    if (!j) return text(400, err);
    // Comes before anything is stored, so a refused registration leaves the repo list untouched.
    if (!seeding.refusal.empty()) return text(400, seeding.refusal);
    core::Repo r{.Slug = field(*j, "Slug").value_or(""),
                 .Owner = field(*j, "Owner").value_or(""),
                 .Name = field(*j, "Name").value_or(""),
                 .DefaultBranch = field(*j, "DefaultBranch").value_or(""),
                 .State = std::string(core::kRepoMissing)};
    if (!core::isSlugText(r.Slug)) return text(400, "bad repo");
    if (r.DefaultBranch.empty()) r.DefaultBranch = "main";
    // Registering a slug again replaces the old entry, and its poll count starts over below, so
    // seeding runs afresh.
    std::erase_if(repos, [&](const core::Repo& o) { return o.Slug == r.Slug; });
    repos.push_back(r);
    polls_[r.Slug] = 0;
    return json(201, r);
  }
  return text(405, "method not allowed");
}

}  // namespace kelvane::client::testing
