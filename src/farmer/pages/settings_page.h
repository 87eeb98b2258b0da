// "/settings": the one page on which operators configure the farmer, in four groups: access
// (accounts, tokens), repos (registered repos, services), policy (the commit convention) and
// fleet (boxes, backup rehearsals), under a first-hour checklist. Every form posts here with a
// field "do" naming the action; a refused form renders the page again with the reason (400),
// an accepted one redirects back. The boxes are also a live region of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "farmer/accounts/accounts.h"
#include "farmer/accounts/sessions.h"
#include "farmer/accounts/tokens.h"
#include "farmer/backups/rehearsals.h"
#include "farmer/boxes/box_list.h"
#include "farmer/pages/shown_tokens.h"
#include "farmer/render/moments.h"
#include "farmer/render/section.h"
#include "farmer/render/views.h"
#include "farmer/repos/hosting.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::pages {

struct RepoRow {
  std::string Slug{};
  std::string Repo{};  // owner/name
  std::string Branch{};
  std::string Backup{};
  std::string State{};
  std::string Why{};  // why its seed failed, or ""
};
const wev::RecordType& wevRecord(const RepoRow*);

struct ServiceRow {
  std::string Repo{};
  std::string Name{};
  std::string Live{};  // short sha of the live deploy, or "(not deployed)"
  bool Removable = false;
};
const wev::RecordType& wevRecord(const ServiceRow*);

struct BoxRow {
  std::string ID{};  // first 8 characters
  std::string Host{};
  bool operator==(const BoxRow&) const = default;
};
const wev::RecordType& wevRecord(const BoxRow*);

struct AccountAction {
  int64_t ID = 0;
  std::string Display{};
  std::string State{};   // "service", "active", "inactive"
  std::string Action{};  // "note", "deactivate", "activate" or ""
  std::string Note{};    // "(you)", "(the last)" or ""
  bool operator==(const AccountAction&) const = default;
};
const wev::RecordType& wevRecord(const AccountAction*);

struct TokenRow {
  int64_t ID = 0;
  render::TimeCell When{};
  std::string Used{};  // relative time of the last use, or "never"
  std::string Holder{};
  bool Revoked = false;
  std::string Since{};  // relative time of the revocation, or ""
  std::string Scope{};  // what the token may do: git, deploy or all
};
const wev::RecordType& wevRecord(const TokenRow*);

struct RehearsalRow {
  std::string Repo{};
  render::TimeCell When{};
  std::string Result{};
  std::string Detail{};
  bool OK = false;
};
const wev::RecordType& wevRecord(const RehearsalRow*);

// "1 box", "0 boxes", "3 boxes".
std::string plural(int64_t n, std::string_view one, std::string_view many);
// "<count> on <host>" for one distinct host, else "<count> on <n hosts>".
std::string boxHosts(const std::vector<BoxRow>& rows);
// boxes, anyboxes, noboxes, boxcount, boxhosts into m (rows are kept by m).
void boxesLocals(wev::Map& m, std::vector<BoxRow> rows, bool failed);
std::vector<BoxRow> boxRowsOf(const std::vector<boxes::BoxInfo>& boxes);
// The rows of the access group: each account's state and the one action it offers.
std::vector<AccountAction> accountActions(const std::vector<accounts::Account>& all,
                                          std::optional<int64_t> me);
std::string accountCount(const std::vector<AccountAction>& rows);
TokenRow tokenRow(const accounts::TokenView& t, TimePoint now);
std::string tokenCount(const std::vector<TokenRow>& rows);
// The first n characters of s (characters, not bytes).
std::string cutChars(std::string_view s, size_t n);

class SettingsPage {
 public:
  struct Deps {
    db::Querier& db;
    repos::Hosting& hosting;
    const accounts::Sessions& sessions;
    const render::Views& views;
    const backups::Rehearsals& rehearsals;
    std::function<bool()> ssoOn;
    bool backupOn = false;
    // An absolute URL on the farmer.
    std::function<std::string(std::string_view path)> selfURL;
  };
  explicit SettingsPage(Deps deps) : d_(std::move(deps)) {}

  // "/settings": GET renders, POST dispatches on "do".
  void settingsHandler(http::Request& req, http::Response& resp);
  // The page, with a token minted for holder shown once (when token is not empty) and a
  // refusal (when error is not empty, status 400).
  void renderSettings(http::Response& resp, http::Request& req, std::string_view token,
                      std::string_view holder, std::string_view error);
  // The "boxes" live region.
  render::Section boxes();

  ShownTokens& shownTokens() { return shown_; }

 private:
  void post(http::Request& req, http::Response& resp);
  void addRepo(http::Request& req, http::Response& resp);
  void addServiceForm(http::Request& req, http::Response& resp);
  void removeServiceForm(http::Request& req, http::Response& resp);
  void removeRepo(http::Request& req, http::Response& resp);
  void commitPolicyForm(http::Request& req, http::Response& resp);
  Result<std::vector<BoxRow>> boxRows(const Context& ctx);

  Deps d_;
  ShownTokens shown_;
};

}  // namespace kelvane::farmer::pages
