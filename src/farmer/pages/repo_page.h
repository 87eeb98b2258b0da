// Each repo's page ("/repo/<slug>"): the repo's history section as far back as the reader
// asked, and its further rows as a fragment ("/repo/<slug>/rows") that the page script
// appends in place.
#pragma once

#include "farmer/changes/change_store.h"
#include "farmer/pages/repo_history.h"
#include "farmer/render/views.h"
#include "farmer/repos/registry.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::pages {

// The window a repo page asks for: n (non-numbers 0, clamped to 0..1000), after (non-numbers
// 0, clamped to 0..n, and to the commits a window of n can hold).
Window repoPageWindow(std::string_view nText, std::string_view afterText);

class RepoPage {
 public:
  struct Deps {
    db::Querier& db;
    const repos::Registry& registry;
    const git::Git& git;
    changes::ChangeStore& changes;
    const render::Views& views;
  };
  explicit RepoPage(Deps deps) : d_(deps) {}

  // "/repo/...": GET only.
  void repoHandler(http::Request& req, http::Response& resp);

 private:
  Deps d_;
};

}  // namespace kelvane::farmer::pages
