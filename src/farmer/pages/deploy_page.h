// Each deploy's page ("/deploys/<number>"): who shipped which commit to which service, the
// changes it carried since the service's previous deploy and their combined diff; and the
// "/deploys?repo=<slug>" link, which leads to the repo's page.
#pragma once

#include <string>
#include <vector>

#include "db/pool.h"
#include "farmer/pages/moments.h"
#include "farmer/pages/views.h"
#include "git/diff.h"
#include "git/git.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::pages {

// One file of a diff as the diff view shows it.
struct DiffFileRow {
  std::string Name{};
  std::string Adds{};  // "+3"
  std::string Dels{};  // "-1"
  std::string AddClass{};  // "adds", or "zero" for none
  std::string DelClass{};  // "dels", or "zero" for none
  wev::SafeString Patch{};  // the highlighted patch
};
const wev::RecordType& wevRecord(const DiffFileRow*);

std::vector<DiffFileRow> diffFileRows(const std::vector<git::CommitFile>& files);

// The deployer as the page shows it: "(unknown)" when empty; "Name <text>" when an account of
// that e-mail has a name; the text otherwise.
std::string deployerText(std::string_view deployer, std::string_view accountName);

class DeployPage {
 public:
  struct Deps {
    db::Querier& db;
    const git::Git& git;
    const Views& views;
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
