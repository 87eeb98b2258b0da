/*
 * Draws the settings page and carries out the forms posted from it. A GET gathers everything into
 * one map of locals and renders it; a POST is sent by its "do" field to one form handler. Those
 * handlers share a pattern: bad input redraws the page with a message and status 400, a failing
 * store answers 500, and success redirects so that a reload does not post again. A newly issued
 * token crosses that redirect inside shown_, stored under the session and fetched back by a key in
 * the address. The free functions turn stored records into display rows and counts.
 */
#include "farmer/pages/settings_page.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/unicode.h"
#include "farmer/accounts/cookies.h"
#include "farmer/accounts/settings_actions.h"
#include "farmer/deploys/services.h"
#include "farmer/input_limits.h"
#include "farmer/merge/policy.h"
#include "farmer/refusal.h"
#include "farmer/render/respond.h"
#include "farmer/site.h"
#include "log/log.h"

namespace kelvane::farmer::pages {

namespace {

constexpr size_t kHolderChars = 30;
constexpr std::string_view kShownParam = "shown";

// Stores the rows under one name and whether there are any under another. The emptiness is read
// first because the move leaves rows in an unspecified state, and the list is built from the copy
// m now holds, not from the parameter, which ends with this call.
template <class T>
void setRows(wev::Map& m, std::string_view name, std::string_view any, std::vector<T> rows) {
  bool has = !rows.empty();
  const auto& kept = m.keep(std::move(rows));
  m.set(name, wev::list(kept));
  m.set(any, has);
}

// Storing a new token and fetching it back both take the session text from here, so the two sides
// always agree on it. A request without the cookie gives an empty string.
std::string sessionOf(const http::Request& req) {
  return req.cookie(accounts::kSessionCookie).value_or("");
}

}  // namespace

// The record type is built once, on the first call, and the reference stays good for the rest of
// the program. The quoted names are separate from the C++ members, so renaming a member does not
// rename the field. The functions below work the same way.
const wev::RecordType& wevRecord(const RepoRow*) {
  static const wev::RecordType t = wev::RecordBuilder<RepoRow>("pages.RepoRow")
                                       .field<&RepoRow::Slug>("Slug")
                                       .field<&RepoRow::Repo>("Repo")
                                       .field<&RepoRow::Branch>("Branch")
                                       .field<&RepoRow::Backup>("Backup")
                                       .field<&RepoRow::State>("State")
                                       .field<&RepoRow::Why>("Why")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const ServiceRow*) {
  static const wev::RecordType t = wev::RecordBuilder<ServiceRow>("pages.ServiceRow")
                                       .field<&ServiceRow::Repo>("Repo")
                                       .field<&ServiceRow::Name>("Name")
                                       .field<&ServiceRow::Live>("Live")
                                       .field<&ServiceRow::Removable>("Removable")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const BoxRow*) {
  static const wev::RecordType t = wev::RecordBuilder<BoxRow>("pages.BoxRow")
                                       .field<&BoxRow::ID>("ID")
                                       .field<&BoxRow::Host>("Host")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const AccountAction*) {
  static const wev::RecordType t = wev::RecordBuilder<AccountAction>("pages.AccountAction")
                                       .field<&AccountAction::ID>("ID")
                                       .field<&AccountAction::Display>("Display")
                                       .field<&AccountAction::State>("State")
                                       .field<&AccountAction::Action>("Action")
                                       .field<&AccountAction::Note>("Note")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const TokenRow*) {
  static const wev::RecordType t = wev::RecordBuilder<TokenRow>("pages.TokenRow")
                                       .field<&TokenRow::ID>("ID")
                                       .field<&TokenRow::When>("When")
                                       .field<&TokenRow::Used>("Used")
                                       .field<&TokenRow::Holder>("Holder")
                                       .field<&TokenRow::Revoked>("Revoked")
                                       .field<&TokenRow::Since>("Since")
                                       .field<&TokenRow::Scope>("Scope")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const RehearsalRow*) {
  static const wev::RecordType t = wev::RecordBuilder<RehearsalRow>("pages.RehearsalRow")
                                       .field<&RehearsalRow::Repo>("Repo")
                                       .field<&RehearsalRow::When>("When")
                                       .field<&RehearsalRow::Result>("Result")
                                       .field<&RehearsalRow::Detail>("Detail")
                                       .field<&RehearsalRow::OK>("OK")
                                       .build();
  return t;
}

// Only exactly 1 takes the singular, so zero reads "0 boxes".
std::string plural(int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return "1 " + std::string(one);
  return std::to_string(n) + " " + std::string(many);
}

// The set counts each host once. Three boxes on hosts a, a and b read "3 boxes on 2 hosts"; two
// boxes both on a read "2 boxes on a", naming the host; no boxes read "0 boxes on 0 hosts".
std::string boxHosts(const std::vector<BoxRow>& rows) {
  std::set<std::string> hosts;
  for (const auto& r : rows) hosts.insert(r.Host);
  std::string count = plural(static_cast<int64_t>(rows.size()), "box", "boxes");
  if (hosts.size() == 1) return count + " on " + *hosts.begin();
  return count + " on " + plural(static_cast<int64_t>(hosts.size()), "host", "hosts");
}

// IDs are cut to their first eight characters for display; a shorter one is kept whole.
std::vector<BoxRow> boxRowsOf(const std::vector<boxes::BoxInfo>& boxes) {
  std::vector<BoxRow> out;
  out.reserve(boxes.size());
  for (const auto& b : boxes) out.push_back({.ID = b.ID.substr(0, 8), .Host = b.Host});
  return out;
}

// The two counts must be set before setRows, which takes the rows away. The failed flag changes
// only the text meant for an empty list, so a reader can tell a failed read from a quiet fleet.
void boxesLocals(wev::Map& m, std::vector<BoxRow> rows, bool failed) {
  m.set("noboxes", failed ? "(boxes unavailable)" : "(no boxes have pinged)");
  m.set("boxcount", plural(static_cast<int64_t>(rows.size()), "box", "boxes"));
  m.set("boxhosts", boxHosts(rows));
  setRows(m, "boxes", "anyboxes", std::move(rows));
}

// Decides what each account's row offers. Active people are counted in a pass of their own,
// because whether a row is the last one depends on the accounts after it too. With two active
// people, the viewer's row gets "(you)" and the other "deactivate"; with one active person who is
// not the viewer, that row gets "(the last)". Service accounts neither count as operators nor get
// an action.
std::vector<AccountAction> accountActions(const std::vector<accounts::Account>& all,
                                          std::optional<int64_t> me) {
  int64_t operators = 0;
  for (const auto& a : all) {
    if (a.Active && !a.Service) operators++;
  }
  std::vector<AccountAction> out;
  out.reserve(all.size());
  for (const auto& a : all) {
    AccountAction row{.ID = a.ID, .Display = a.Display()};
    if (a.Service) {
      row.State = "service";
    } else if (a.Active) {
      row.State = "active";
      // This test comes before the operator count, so a viewer who is also the only operator sees
      // "(you)", not "(the last)".
      if (me && *me == a.ID) {
        row.Action = "note";
        row.Note = "(you)";
      } else if (operators == 1) {
        row.Action = "note";
        row.Note = "(the last)";
      } else {
        row.Action = "deactivate";
      }
    } else {
      row.State = "inactive";
      row.Action = "activate";
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Relies on the State words that accountActions writes: a word other than "active" or "service" is
// counted as waiting, so a new state needs a branch here. Two active, one inactive and one service
// account read "2 active, 1 waiting, 1 service"; the active part is shown even at zero.
std::string accountCount(const std::vector<AccountAction>& rows) {
  int64_t active = 0, waiting = 0, services = 0;
  for (const auto& r : rows) {
    if (r.State == "active") {
      active++;
    } else if (r.State == "service") {
      services++;
    } else {
      waiting++;
    }
  }
  std::string s = std::to_string(active) + " active";
  if (waiting > 0) s += ", " + std::to_string(waiting) + " waiting";
  if (services > 0) s += ", " + plural(services, "service", "services");
  return s;
}

// Cuts by characters, not bytes, so a multi-byte character is never split: "héllo" cut to 2 takes
// 1 + 2 bytes and gives "hé". Text shorter than n comes back whole.
std::string cutChars(std::string_view s, size_t n) {
  size_t bytes = 0;
  for (size_t i = 0; i < n && bytes < s.size(); i++) {
    // Each step advances at least one byte, even if the decoder reports a size of zero.
    bytes += std::max<size_t>(1, decodeRune(s.substr(bytes)).size);
  }
  return std::string(s.substr(0, bytes));
}

// Both optional times have a text for their absence: "never" for a token not yet used, and an
// empty Since for one not revoked. Every relative time is measured from the same now, so the rows
// of one page agree with each other.
TokenRow tokenRow(const accounts::TokenView& t, TimePoint now) {
  return TokenRow{.ID = t.ID,
                  .When = render::at(t.CreatedAt, now),
                  .Used = t.LastUsedAt ? render::reltime(*t.LastUsedAt, now) : "never",
                  .Holder = cutChars(t.Holder, kHolderChars),
                  .Revoked = t.Revoked(),
                  .Since = t.RevokedAt ? render::reltime(*t.RevokedAt, now) : "",
                  .Scope = std::string(accounts::scopeName(t.Scope))};
}

std::string tokenCount(const std::vector<TokenRow>& rows) {
  int64_t live = 0, revoked = 0;
  // The conditional picks which counter to increment. Two live and one revoked read "2 tokens, 1
  // revoked"; with only the revoked one left it is "0 tokens, 1 revoked".
  for (const auto& r : rows) (r.Revoked ? revoked : live)++;
  std::string s = plural(live, "token", "tokens");
  if (revoked > 0) s += ", " + std::to_string(revoked) + " revoked";
  return s;
}

Result<std::vector<BoxRow>> SettingsPage::boxRows(const Context& ctx) {
  auto boxes = boxes::listBoxes(ctx, d_.db);
  if (!boxes) return fail(boxes.error());
  return boxRowsOf(*boxes);
}

// The section's callback captures this page, so the page must outlive it. A failed read is
// returned to the caller as an error here, whereas the full page draws an empty list and carries
// on; that is why the failed flag passed on is always false.
render::Section SettingsPage::boxes() {
  return render::Section{
      .locals = [this](http::Request& req, const core::Change*) -> Result<wev::Map> {
        auto rows = boxRows(req.context());
        if (!rows) return fail(rows.error());
        wev::Map m;
        boxesLocals(m, std::move(*rows), false);
        return m;
      },
      .etag = {}};
}

void SettingsPage::settingsHandler(http::Request& req, http::Response& resp) {
  if (req.method() == "GET" || req.method() == "HEAD") {
    std::string key = req.queryValue(kShownParam);
    if (key.empty()) {
      renderSettings(resp, req, "", "", "");
      return;
    }
    // The one load that shows a token issued by the post before it; never stored by a cache.
    resp.headers().set("Cache-Control", "no-store");
    // The session is given along with the key, so the key is not the whole of the lookup. When
    // nothing is found the page is still drawn, just without a token.
    auto shown = shown_.take(key, sessionOf(req), std::chrono::system_clock::now());
    renderSettings(resp, req, shown ? shown->token : "", shown ? shown->holder : "", "");
    return;
  }
  if (req.method() == "POST") {
    post(req, resp);
    return;
  }
  http::httpError(resp, 405, "method not allowed");
}

// The body has to be parsed before any form value is read. The action texts must match what the
// page's forms send in "do"; anything else redraws the page with "unknown form".
void SettingsPage::post(http::Request& req, http::Response& resp) {
  if (auto st = req.parseForm(); !st) {
    http::httpError(resp, 400, st.error().message());
    return;
  }
  const std::string action = req.formValue("do");
  if (action == "revoke") {
    accounts::revoke(resp, req, d_.sessions, req.formValue("id"));
  } else if (action == "activate" || action == "deactivate") {
    accounts::setActive(resp, req, d_.sessions, req.formValue("id"), action == "activate");
  } else if (action == "add repo") {
    addRepo(req, resp);
  } else if (action == "add service") {
    addServiceForm(req, resp);
  } else if (action == "remove repo") {
    removeRepo(req, resp);
  } else if (action == "create token") {
    // Two callbacks receive the outcome: the first gets a new token and its holder, the second the
    // reason for a refusal. Both capture this function's locals by reference, so they may only run
    // before it returns.
    accounts::issue(
        resp, req, d_.sessions,
        [&](const std::string& token, const std::string& holder) {
          std::string key =
              shown_.put(sessionOf(req), {token, holder}, std::chrono::system_clock::now());
          if (key.empty()) {
            // No key to fetch it by: show it in this answer, the only chance there is.
            renderSettings(resp, req, token, holder, "");
            return;
          }
          // The address carries only the lookup key, never the token itself, and reloading after
          // the redirect repeats a GET instead of issuing a second token.
          redirect(resp, req, "/settings?" + std::string(kShownParam) + "=" + key);
        },
        [&](std::string_view why) { renderSettings(resp, req, "", "", why); });
  } else if (action == "remove service") {
    removeServiceForm(req, resp);
  } else if (action == "save commit convention") {
    commitPolicyForm(req, resp);
  } else {
    renderSettings(resp, req, "", "", "unknown form");
  }
}

void SettingsPage::addRepo(http::Request& req, http::Response& resp) {
  auto r = d_.hosting.registerRepo(req.context(), req.formValue("owner"), req.formValue("name"),
                                   req.formValue("slug"), req.formValue("default_branch"),
                                   req.formValue("backup"));
  if (!r) {
    // A refusal is something the reader can correct, so its message goes on the page; any other
    // error is answered with a plain 500.
    if (isRefusal(r.error())) {
      renderSettings(resp, req, "", "", r.error().message());
    } else {
      http::httpError(resp, 500, r.error().message());
    }
    return;
  }
  redirect(resp, req, "/settings");
}

// The checks run from the text itself to the registry, and the first to fail gives the one message
// shown. Nothing is written until all of them have passed.
void SettingsPage::addServiceForm(http::Request& req, http::Response& resp) {
  // Names are trimmed before they are checked, so " web " and "web" mean the same service. The
  // removal form trims the same way and so finds what was added here.
  const std::string repo(trimSpace(req.formValue("repo")));
  const std::string name(trimSpace(req.formValue("name")));
  if (name.empty()) {
    renderSettings(resp, req, "", "", "a service needs a name");
    return;
  }
  if (!deploys::isServiceName(name)) {
    renderSettings(resp, req, "", "", "service name must be alphanumeric, '_', or '-'");
    return;
  }
  if (auto st = checkChars("service name", name, kNameChars); !st) {
    renderSettings(resp, req, "", "", st.error().message());
    return;
  }
  if (!d_.hosting.repoBySlug(repo)) {
    renderSettings(resp, req, "", "", "unknown repo " + repo);
    return;
  }
  if (auto st = deploys::addService(req.context(), d_.db, repo, name); !st) {
    http::httpError(resp, 500, st.error().message());
    return;
  }
  redirect(resp, req, "/settings");
}

void SettingsPage::removeServiceForm(http::Request& req, http::Response& resp) {
  const std::string repo(trimSpace(req.formValue("repo")));
  const std::string name(trimSpace(req.formValue("name")));
  // Deploys are looked up again at the time of the post, because the page's Removable flag only
  // tells how things stood when it was drawn.
  auto deployed = deploys::serviceDeployed(req.context(), d_.db, repo, name);
  if (!deployed) {
    http::httpError(resp, 500, deployed.error().message());
    return;
  }
  if (*deployed) {
    renderSettings(resp, req, "", "",
                   name + " has deploys; removing it would take their history with it");
    return;
  }
  if (auto st = deploys::removeService(req.context(), d_.db, repo, name); !st) {
    http::httpError(resp, 500, st.error().message());
    return;
  }
  redirect(resp, req, "/settings");
}

// Removes a repo in three steps: purge its records, reload the repo list, delete the bare
// directory. The directory goes last, so a failure in either earlier step returns with the git
// data still on disk.
void SettingsPage::removeRepo(http::Request& req, http::Response& resp) {
  const std::string slug = req.formValue("slug");
  if (!d_.hosting.repoBySlug(slug)) {
    renderSettings(resp, req, "", "", "unknown repo " + slug);
    return;
  }
  // The comparison is exact apart from surrounding space: for "web", " web " is accepted and "Web"
  // is not.
  if (trimSpace(req.formValue("confirm")) != slug) {
    renderSettings(resp, req, "", "", "to remove " + slug + ", type its slug in the confirm box");
    return;
  }
  const Context& ctx = req.context();
  if (auto st = d_.hosting.purgeRepo(ctx, slug); !st) {
    http::httpError(resp, 500, st.error().message());
    return;
  }
  if (auto st = d_.hosting.reloadRepos(ctx); !st) {
    http::httpError(resp, 500, st.error().message());
    return;
  }
  // By now the records are gone and the list is reloaded, so a leftover directory is only logged
  // and the reader still gets the normal redirect.
  if (auto st = d_.hosting.bare().removeBareRepo(slug); !st) {
    log::error(ctx, st.error(), "removing " + d_.hosting.bare().bareRepoDir(slug));
  }
  log::printkv(ctx, "at", "removeRepo", "repo", slug);
  redirect(resp, req, "/settings");
}

// The pattern is kept just as typed, since spaces can be part of it, while the conventions are
// trimmed. Both are checked before the single save, so a bad one leaves the stored policy
// untouched.
void SettingsPage::commitPolicyForm(http::Request& req, http::Response& resp) {
  const std::string pattern = req.formValue("pattern");
  const std::string conventions(trimSpace(req.formValue("conventions")));
  if (auto st = merge::checkPattern(pattern); !st) {
    renderSettings(resp, req, "", "", st.error().message());
    return;
  }
  if (auto st = checkBody("conventions", conventions); !st) {
    renderSettings(resp, req, "", "", st.error().message());
    return;
  }
  if (auto st = merge::saveCommitPolicy(req.context(), d_.db, pattern, conventions); !st) {
    http::httpError(resp, 500, st.error().message());
    return;
  }
  redirect(resp, req, "/settings");
}

// Builds the whole page and writes the answer itself, so callers return right after it. The page
// is written only at the very end, which lets a failed load on the way answer 500 with nothing
// already sent. A non-empty error turns the status into 400. Token and holder are filled only
// straight after a token is issued.
void SettingsPage::renderSettings(http::Response& resp, http::Request& req, std::string_view token,
                                  std::string_view holder, std::string_view error) {
  const Context& ctx = req.context();
  const TimePoint now = std::chrono::system_clock::now();
  auto failed = [&](const Error& e) { http::httpError(resp, 500, e.message()); };
  wev::Map m;

  // Repos.
  std::vector<RepoRow> repoRows;
  std::vector<std::string> seedErrors;
  bool ownRepo = false;
  for (const auto& r : d_.hosting.allRepos()) {
    RepoRow row{.Slug = r->Slug,
                .Repo = r->Owner + "/" + r->Name,
                .Branch = r->DefaultBranch,
                .Backup = r->Backup,
                .State = std::string(d_.hosting.bare().repoState(ctx, *r)),
                .Why = d_.hosting.bare().seedError(r->Slug)};
    // A real seed error takes precedence; this explanation is given only to a pushed or bootstrap
    // repo that is still empty. It is stored in Why, so it also lands in the seederrors list
    // below, as "<slug>: no mirror to seed from; ...".
    if (row.Why.empty() &&
        (r->Origin == repos::kOriginPush || r->Origin == repos::kOriginBootstrap) &&
        row.State == core::kRepoEmpty) {
      row.Why = "no mirror to seed from; the first push brings the history";
    }
    if (!row.Why.empty()) seedErrors.push_back(row.Slug + ": " + row.Why);
    // The bootstrap repo does not count as the reader's own, so the last checklist step needs a
    // repo of another origin.
    if (r->Origin != repos::kOriginBootstrap) ownRepo = true;
    repoRows.push_back(std::move(row));
  }
  // Counts are taken before setRows moves the rows out; the same order holds for each table below.
  m.set("repocount", plural(static_cast<int64_t>(repoRows.size()), "repo", "repos"));
  setRows(m, "repos", "anyrepos", std::move(repoRows));
  std::vector<wev::Value> fails;
  // The values are made from string views, so the strings are first moved into m, which ties their
  // life to the map's and not to a local's. The backup failures below are handled alike.
  for (const auto& f : m.keep(std::move(seedErrors)))
    fails.push_back(wev::Value(std::string_view(f)));
  m.set("anyseederrors", !fails.empty());
  m.set("seederrors", std::move(fails));

  // Services.
  auto services = deploys::listServices(ctx, d_.db, "");
  if (!services) return failed(services.error());
  std::vector<ServiceRow> serviceRows;
  for (const auto& s : *services) {
    // A service without a live deploy has nothing to dereference, so it shows "(not deployed)" and
    // is offered for removal; otherwise the first eight characters of the commit are shown.
    serviceRows.push_back({.Repo = s.Repo,
                           .Name = s.Name,
                           .Live = s.Live ? s.Live->SHA.substr(0, 8) : "(not deployed)",
                           .Removable = !s.Live});
  }
  m.set("servicecount", plural(static_cast<int64_t>(serviceRows.size()), "service", "services"));
  setRows(m, "services", "anyservices", std::move(serviceRows));

  // Boxes: a failure is shown, not fatal.
  auto boxes = boxRows(ctx);
  if (!boxes) log::error(ctx, boxes.error(), "boxRows");
  // After a failure the rows are empty and the text reads "(boxes unavailable)", while the rest of
  // the page is drawn as usual.
  boxesLocals(m, boxes ? std::move(*boxes) : std::vector<BoxRow>{}, !boxes);
  m.set("boxesstale", boxes ? "" : "1");
  m.set("reporowsstale", "");

  // Who is here.
  std::optional<accounts::Account> me = d_.sessions.sessionAccountRow(req);
  m.set("account", me.has_value());
  m.set("accountname", me ? me->Name : "");
  m.set("accountemail", me ? me->Email : "");

  auto accounts = accounts::listAccounts(ctx, d_.db);
  if (!accounts) return failed(accounts.error());
  std::vector<AccountAction> actions =
      accountActions(*accounts, me ? std::optional<int64_t>(me->ID) : std::nullopt);
  m.set("accountcount", accountCount(actions));
  setRows(m, "accounts", "anyaccounts", std::move(actions));

  auto policy = merge::commitPolicy(ctx, d_.db);
  if (!policy) return failed(policy.error());
  m.set("pattern", policy->Pattern);
  m.set("conventions", policy->Conventions);
  // An empty pattern means commits are not gated, so both the flag and its label come from the
  // pattern alone; conventions without a pattern gate nothing.
  m.set("gated", !policy->Pattern.empty());
  m.set("policystate", policy->Pattern.empty() ? "not gated" : "gated");

  auto tokens = accounts::listTokens(ctx, d_.db);
  if (!tokens) return failed(tokens.error());
  bool s2 = false, s3 = false;
  std::vector<TokenRow> tokenRows;
  for (const auto& t : *tokens) {
    // Only the viewer's own live tokens move the checklist: holding one completes step two, and
    // one with a recorded API use completes step three. Revoking the only such token opens both
    // steps again.
    if (me && t.AccountID == me->ID && !t.Revoked()) {
      s2 = true;
      if (t.LastAPIAt) s3 = true;
    }
    tokenRows.push_back(tokenRow(t, now));
    // A service's token says so, past the cut, so that it never reads as a person's.
    for (const auto& a : *accounts) {
      // The mark is added after tokenRow has cut the holder to kHolderChars, so a long name cannot
      // push it out.
      if (a.ID == t.AccountID && a.Service) tokenRows.back().Holder += " (service)";
    }
  }
  m.set("tokencount", tokenCount(tokenRows));
  setRows(m, "tokens", "anytokens", std::move(tokenRows));

  auto rehearsals = d_.rehearsals.backupRows(ctx);
  if (!rehearsals) return failed(rehearsals.error());
  std::vector<RehearsalRow> rehearsalRows;
  std::vector<std::string> backupFails;
  for (const auto& r : *rehearsals) {
    rehearsalRows.push_back({.Repo = r.Repo,
                             .When = render::at(r.When, now),
                             .Result = r.Result,
                             .Detail = r.Detail,
                             .OK = r.OK});
    if (!r.OK) backupFails.push_back(r.Repo + ": " + r.Detail);
  }
  // The order of the tests decides: switched off hides everything else, then a single failed row
  // among many gives "failing", and "ok" needs at least one row with no failures. No rows at all
  // gives "no rehearsal yet".
  std::string backupState = !d_.backupOn             ? "off"
                            : !backupFails.empty()   ? "failing"
                            : !rehearsalRows.empty() ? "ok"
                                                     : "no rehearsal yet";
  m.set("backupon", d_.backupOn);
  m.set("backupstate", backupState);
  setRows(m, "rehearsals", "anyrehearsals", std::move(rehearsalRows));
  std::vector<wev::Value> bf;
  for (const auto& f : m.keep(std::move(backupFails)))
    bf.push_back(wev::Value(std::string_view(f)));
  m.set("anybackupfails", !bf.empty());
  m.set("backupfails", std::move(bf));

  // The callback may be unset, so it is tested before the call. It is asked on each render, so a
  // change shows on the next load.
  m.set("ssoon", d_.ssoOn && d_.ssoOn());
  std::string gitURL = d_.selfURL("git");
  // Must come before the next line, which moves gitURL away.
  m.set("cloneurl", gitURL + "/kelvane.git");
  m.set("giturl", std::move(gitURL));
  m.set("token", std::string(token));
  m.set("holder", std::string(holder));
  m.set("error", std::string(error));

  bool s2done = s2, s3done = s3, s4done = ownRepo;
  m.set("s2done", s2done);
  m.set("s2current", !s2done);
  m.set("s3done", s3done);
  // A step is current only when the ones before it are done, so at most one is highlighted. With
  // steps two and four done but not three, three is current and four is simply done.
  m.set("s3current", s2done && !s3done);
  m.set("s4done", s4done);
  m.set("s4current", s2done && s3done && !s4done);
  // Step one always counts as done. The others are counted whatever their order, so steps two and
  // four done without three gives 1 + 1 + 0 + 1, "3 of 4".
  int steps = 1 + int(s2done) + int(s3done) + int(s4done);
  m.set("checkliststate", std::to_string(steps) + " of 4");

  render::writePageStatus(d_.views, resp, req, error.empty() ? 200 : 400, "settings", "settings",
                          m);
}

}  // namespace kelvane::farmer::pages
