// The farmer: the server object every handler and background loop hangs off, its start-up, its
// route table and the wrappers around it. Each subsystem keeps its own shared state here, each
// with its own lock (inside the member's class).
#pragma once

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "farmer/assets.h"
#include "farmer/boxes/box_states.h"
#include "farmer/boxes/wake.h"
#include "farmer/config.h"
#include "farmer/repos/hosting.h"
#include "farmer/stream/output_streams.h"
#include "http/router.h"
#include "http/server.h"

namespace kelvane::farmer {

// Where a request came from, for the audit trail; attached to every request by withOrigin.
struct AuditContext {
  std::string Location;   // the first X-Forwarded-For entry, else the peer's address
  std::string UserAgent;  // the User-Agent header
};

// Attaches the AuditContext, then calls next.
http::Handler withOrigin(http::Handler next);

// The dump of one request: request line, headers, an empty line and the body. The values of
// credential headers are left out whatever their letter case, and for sign-in and API paths
// (/login…, /sso…, /api…) so are the query and the body, which carry codes and tokens.
std::string dumpRequest(const http::Request& req, std::string_view body);
// Whether a path's query and body stay out of dumps.
bool dumpHidesDetails(std::string_view path);

// Writes every request's dump to sink before calling next. The body is read (within
// bodyLimit(path)) and put back for next; a failure to dump is logged and the request served.
http::Handler withDump(http::Handler next, std::function<void(std::string_view)> sink,
                       std::function<size_t(std::string_view path)> bodyLimit);

class Farmer {
 public:
  // db may be null for tests that need no database.
  Farmer(Config cfg, std::unique_ptr<db::Pool> db);
  // Stops the background tasks and waits for them.
  ~Farmer();
  Farmer(const Farmer&) = delete;
  Farmer& operator=(const Farmer&) = delete;

  const Config& config() const { return cfg_; }
  db::Pool& db() { return *db_; }
  // Ends when the farmer stops; background tasks run under it.
  const Context& lifetime() const { return life_.first; }

  // An absolute URL on this server: FARMER_URL with its path replaced by the cleaned "/" +
  // the formatted text.
  template <class... A>
  std::string selfURLf(fmt::format_string<A...> f, A&&... args) const {
    return selfURL(fmt::format(f, std::forward<A>(args)...));
  }
  std::string selfURL(std::string_view path) const;

  // The answer to a form post: 200 with Ajax-Location when the page script posted it (it sends
  // Ajax-Referer), otherwise a 303 to url.
  static void redirect(http::Response& resp, http::Request& req, std::string_view url);

  // Box assignments, mirrored from the database.
  boxes::BoxStates& boxStates() { return boxStates_; }
  // The box holding exactly this job, or "".
  std::string findBox(const core::Job& job) { return boxStates_.findBox(job); }
  // Rebuilds the mirror from the database, then wakes the long polls and every page.
  Status loadAllBoxState(const Context& ctx);

  // Page-wake subscribers; a subscriber must unsubscribe when done.
  std::shared_ptr<boxes::WakeChannel> subscribeStateChanges() { return wakeSubs_.subscribe(); }
  void unsubscribeStateChanges(const std::shared_ptr<boxes::WakeChannel>& ch) {
    wakeSubs_.unsubscribe(ch);
  }
  void wakeStateSubscribers() { wakeSubs_.wakeAll(); }
  boxes::WakeSubscribers& wakeSubscribers() { return wakeSubs_; }

  // Live output between boxes and watchers.
  stream::OutputStreams& outputStreams() { return outputs_; }

  // The content-named static assets.
  Assets& assets() { return assets_; }

  // Git hosting: the repo registry, the new-repo set, seed errors and the background seeders.
  repos::Hosting& hosting() { return hosting_; }

  // The whole server: the outer route table inside the request dump (when DUMP is on) and the
  // origin recorder. Built on the first call; the farmer must outlive it.
  http::Handler handler();

  // Starts the background tasks: the notification listener, the stale-box sweeper and the
  // output sweeper.
  void startBackground();
  // Stops the background tasks and waits for them (also done by the destructor).
  void stop();

  // Listens on PORT and serves until the server fails.
  Status serve();

 private:
  void buildRoutes();
  void spawn(std::function<void(const Context&)> task);

  Config cfg_;
  std::unique_ptr<db::Pool> db_;

  boxes::BoxStates boxStates_;
  boxes::WakeSubscribers wakeSubs_;
  stream::OutputStreams outputs_;
  Assets assets_;
  repos::Hosting hosting_;

  // The dashboard's pages; every request reaches them through pageGuards_ first.
  http::Router inner_;
  std::vector<http::Wrapper> pageGuards_;
  http::Router outer_;
  http::Handler handler_;

  std::pair<Context, Canceler> life_ = withCancel(Context::background());
  std::vector<std::thread> tasks_;
};

// `kelvane farmer`: reads the environment, connects to the database, starts the background
// tasks and serves. Never returns; a failure ends the process with one log line and status 1.
[[noreturn]] void Main();

}  // namespace kelvane::farmer
