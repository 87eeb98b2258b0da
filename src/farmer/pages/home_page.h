// The dashboard's home: one history section per registered repo, each with its changes in
// progress above the recent history of its base branch, ordered by recent activity. The list
// is one live region, "reporows", fetched again after every wake; each repo's part is kept
// with everything it shows, so a wake that moved nothing of a repo costs it no git run.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "farmer/changes/change_store.h"
#include "farmer/pages/repo_history.h"
#include "farmer/render/section.h"
#include "farmer/render/views.h"
#include "farmer/repos/registry.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::pages {

// Latest activity first; equal times keep the order given.
void byRecentActivity(std::vector<RepoSection>& sections);

class HomePage {
 public:
  struct Deps {
    db::Querier& db;
    const repos::Registry& registry;
    const git::Git& git;
    changes::ChangeStore& changes;
    const render::Views& views;
  };
  explicit HomePage(Deps deps) : d_(deps) {}

  // The ordered sections: every service, the open changes (at most 100), every registered
  // repo's section in automatic mode with 3 extra commits.
  Result<std::vector<RepoSection>> homeFor(const Context& ctx);
  // "/": the page; any other path 404.
  void homeHandler(http::Request& req, http::Response& resp);
  // The "reporows" live region of home.
  render::Section reporows();

  // How many sections were built afresh (not kept from an earlier request) since start.
  size_t builds() const;

 private:
  struct Kept {
    std::string key;
    RepoSection section;
  };
  Result<wev::Map> locals(const Context& ctx);

  Deps d_;
  mutable std::mutex mu_;  // guards kept_ and builds_
  std::map<std::string, Kept, std::less<>> kept_;
  size_t builds_ = 0;
};

// The locals of a list of sections: repos, anyrepos and namerepo.
wev::Map sectionLocals(std::vector<RepoSection> sections, bool namerepo);

}  // namespace kelvane::farmer::pages
