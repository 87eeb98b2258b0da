// Every run's page, /checks/<run>: the output followed live while the run is queued or
// running, the stored output afterwards; and /retry, which queues the check again on a commit
// that is still the head of an open change and leads to the new run's page.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "db/pool.h"
#include "farmer/render/views.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::pages {

class CheckPages {
 public:
  struct Deps {
    const render::Views& views;
    db::Querier& db;
    // An absolute URL on this farmer for a path.
    std::function<std::string(std::string_view path)> selfURL;
    // The answer to an accepted form post (303, or Ajax-Location for the page script).
    std::function<void(http::Response&, http::Request&, std::string_view url)> redirect;
  };
  explicit CheckPages(Deps deps);

  // /checks/<run>
  void checkHandler(http::Request& req, http::Response& resp);
  // /retry: the run is the one whose page posted (its Referer), else a JSON RetryReq body.
  void retryHandler(http::Request& req, http::Response& resp);

 private:
  Deps d_;
};

// The address of a job's live output stream, each part percent-encoded, so a directory or
// name holding "?", "#", "%" or a blank still names the job.
std::string liveStreamPath(const core::Job& job);

// The check page's title: the change ID (or the sha's first 8 characters), then the directory
// unless it is "/", then the check's name.
std::string tabTitle(std::string_view changeID, std::string_view sha, std::string_view dir,
                     std::string_view name);

}  // namespace kelvane::farmer::pages
