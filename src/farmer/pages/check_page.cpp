/*
 * Answers two requests about a check run, the run's page and a retry of it. Both handlers find a
 * run number, load the run with findRun and work from its Job. checkHandler then collects the
 * change ID, whether the commit is still current, and either a live stream path or the stored
 * output, and passes them to the "check" view. retryHandler queues the job again, but only while
 * its commit is still current, and redirects to the new run's page. Neither keeps state between
 * requests.
 */
#include "farmer/pages/check_page.h"

#include <fmt/core.h>

#include "base/strconv.h"
#include "base/text.h"
#include "core/json.h"
#include "farmer/jobs/retry.h"
#include "farmer/jobs/runs_read.h"
#include "farmer/render/moments.h"
#include "farmer/render/respond.h"
#include "log/log.h"

namespace kelvane::farmer::pages {

namespace {

constexpr std::string_view kChecksPrefix = "/checks/";
constexpr std::string_view kNoOutput = "(no output stored for this run)";

// Percent-encodes everything but the unreserved characters.
void appendSegment(std::string& out, std::string_view seg) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // The byte is unsigned, so the shift and mask below give table indexes from 0 to 15. A "?" is
  // 0x3F and becomes "%3F"; a multi-byte UTF-8 character is encoded byte by byte.
  for (unsigned char c : seg) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// Appends each non-empty slash-separated part of text as one encoded segment.
void appendParts(std::string& out, std::string_view text) {
  // Leading, trailing and doubled slashes add nothing: "/a//b/" is appended as "/a/b", and "/"
  // alone appends nothing. A slash in the input separates parts and so is never encoded itself.
  while (!text.empty()) {
    size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    if (!part.empty()) {
      out += '/';
      appendSegment(out, part);
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string tabTitle(std::string_view changeID, std::string_view sha, std::string_view dir,
                     std::string_view name) {
  // Without a change ID, sha "0123456789ab", directory "/web" and name "test" give "01234567 /web
  // test".
  std::string title(changeID.empty() ? sha.substr(0, 8) : changeID);
  if (dir != "/") {
    title += ' ';
    title += dir;
  }
  title += ' ';
  title += name;
  return title;
}

std::string liveStreamPath(const core::Job& job) {
  // A job in directory "/" has no directory segment: repo "app", sha "ab12" and name "a b" give
  // "/live-stream/app/ab12/a%20b".
  std::string out = "/live-stream";
  appendParts(out, job.Repo);
  appendParts(out, job.SHA);
  appendParts(out, job.Dir);
  appendParts(out, job.Name);
  return out;
}

CheckPages::CheckPages(Deps deps) : d_(std::move(deps)) {}

void CheckPages::checkHandler(http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  std::string_view rest = req.path();
  if (rest.starts_with(kChecksPrefix)) rest.remove_prefix(kChecksPrefix.size());
  auto number = parseInt(rest);
  if (!number) {
    http::httpError(resp, 400, number.error().message());
    return;
  }
  // The result has two layers: a failed read answers 500, while a read that found no such run
  // answers 404.
  auto run = jobs::findRun(ctx, d_.db, *number);
  if (!run) {
    http::httpError(resp, 500, run.error().message());
    return;
  }
  if (!*run) {
    render::writeNotFound(d_.views, resp, req);
    return;
  }
  const core::Job& job = (*run)->Job;
  // The page can do without this lookup and the next one, so their errors are only logged. The
  // title then falls back to the short sha, and the retry option stays off.
  std::string changeID;
  if (auto id = jobs::changeIDForSHA(ctx, d_.db, job.Repo, job.SHA); id) {
    changeID = std::move(*id);
  } else {
    log::error(ctx, id.error(), "changeIDForSHA");
  }
  bool current = false;
  if (auto head = jobs::shaIsCurrentHead(ctx, d_.db, job.Repo, job.SHA); head) {
    current = *head;
  } else {
    log::error(ctx, head.error(), "shaIsCurrentHead");
  }

  bool live = (*run)->Live;
  std::string output;
  std::string stream;
  // Just one of output and stream is filled: a live run gets the stream path and leaves output
  // empty, a finished one the reverse.
  if (live) {
    stream = liveStreamPath(job);
  } else {
    auto stored = jobs::runOutput(ctx, d_.db, *number);
    if (!stored) {
      log::error(ctx, stored.error(), "runOutput");
      // The error text and the stored output are escaped here because output is wrapped in a
      // SafeString further down. A new branch that puts outside text into it must escape it too.
      output = htmlEscape("fetching output: " + stored.error().message());
    } else if (!*stored) {
      output = std::string(kNoOutput);
    } else {
      output = htmlEscape(**stored);
    }
  }

  core::Check check{.Dir = job.Dir, .Name = job.Name};
  wev::Map locals;
  locals.set("changeid", std::string(changeID));
  locals.set("changeurl", "/change/" + changeID);
  locals.set("commiturl", fmt::format("/change/{}/{}", changeID, job.SHA));
  locals.set("sha", job.SHA.substr(0, std::min<size_t>(8, job.SHA.size())));
  locals.set("checkname", check.fullName());
  // This value is only as fresh as the page, so retryHandler asks for the current head again
  // before it queues anything.
  locals.set("canretry", !live && current);
  locals.set("live", live);
  locals.set("output", wev::SafeString{std::move(output)});
  locals.set("livestream", std::move(stream));
  render::writePageStatus(d_.views, resp, req, 200, "check",
                          tabTitle(changeID, job.SHA, job.Dir, job.Name), locals);
}

void CheckPages::retryHandler(http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  int64_t number = 0;
  std::string prefix = d_.selfURL("checks") + "/";
  std::string referer = req.header("Referer");
  // The run number follows the prefix, so a Referer ending in "checks/42" retries run 42. Once the
  // prefix matches, a number that does not parse is a 400 and the body is not tried; any other
  // Referer, or none, leads to the JSON body.
  if (referer.starts_with(prefix)) {
    auto n = parseInt(std::string_view(referer).substr(prefix.size()));
    if (!n) {
      http::httpError(resp, 400, "bad referer: " + n.error().message());
      return;
    }
    number = *n;
  } else {
    auto body = req.readBody();
    if (!body) {
      http::httpError(resp, 400, "bad request body: " + body.error().message());
      return;
    }
    auto retry = core::decodeJson<core::RetryReq>(*body);
    if (!retry) {
      http::httpError(resp, 400, "bad request body: " + retry.error().message());
      return;
    }
    number = retry->ResultID;
  }
  auto run = jobs::findRun(ctx, d_.db, number);
  if (!run) {
    http::httpError(resp, 500, run.error().message());
    return;
  }
  if (!*run) {
    http::httpError(resp, 404, "404 page not found");
    return;
  }
  const core::Job& job = (*run)->Job;
  // Unlike on the page, a failed head lookup stops the request here, so no job is queued for a
  // commit whose standing is unknown.
  auto current = jobs::shaIsCurrentHead(ctx, d_.db, job.Repo, job.SHA);
  if (!current) {
    http::httpError(resp, 500, current.error().message());
    return;
  }
  if (!*current) {
    http::httpError(resp, 409, "cannot retry: commit is no longer the head of an open change");
    return;
  }
  auto queued = jobs::insertRetryJob(ctx, d_.db, job);
  if (!queued) {
    http::httpError(resp, 500, queued.error().message());
    return;
  }
  d_.redirect(resp, req, d_.selfURL(fmt::format("checks/{}", *queued)));
}

}  // namespace kelvane::farmer::pages
