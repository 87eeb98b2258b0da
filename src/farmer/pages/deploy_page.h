// Each deploy's page ("/deploys/<number>"): who shipped which commit to which service, the
// changes it carried since the service's previous deploy and their combined diff; and the
// "/deploys?repo=<slug>" link, which leads to the repo's page.
#pragma once

#include <string>
#include <vector>

#include "db/pool.h"
#include "farmer/render/moments.h"
#include "farmer/render/views.h"
#include "git/git.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::pages {

// The deployer as the page shows it: "(unknown)" when empty; "Name <text>" when an account of
// that e-mail has a name; the text otherwise.
std::string deployerText(std::string_view deployer, std::string_view accountName);

class DeployPage {
 public:
  struct Deps {
    db::Querier& db;
    const git::Git& git;
    const render::Views& views;
  };
  explicit DeployPage(Deps deps) : d_(deps) {}

  // "/deploys/<number>".
  void deployHandler(http::Request& req, http::Response& resp);
  // "/deploys?repo=<slug>": 303 to the repo's page, or to "/" without a valid slug.
  static void deploysRedirect(http::Request& req, http::Response& resp);

 private:
  Deps d_;
};

}  // namespace kelvane::farmer::pages
