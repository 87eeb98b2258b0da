#include "farmer/farmer.h"

#include <unistd.h>

#include <charconv>
#include <thread>

#include "farmer/accounts/guards.h"
#include "farmer/accounts/session_value.h"
#include "farmer/backups/temp_files.h"
#include "farmer/changes/gate.h"
#include "farmer/merge/policy.h"
#include "farmer/merge/squash.h"
#include "farmer/queries.h"
#include "farmer/run_farmer.h"
#include "farmer/site.h"
#include "farmer/sweepers/old_outputs.h"
#include "farmer/sweepers/stale_boxes.h"
#include "http/url.h"
#include "log/log.h"

namespace kelvane::farmer {

namespace {

// The static assets, served under their content-named URLs, and the views parsed with those
// URLs as base locals. Both are built into the executable, so a view that does not parse is a
// build fault: the process ends with the parser's message.
std::unique_ptr<render::Views> loadWeb(Assets& assets) {
  const EmbedFS& files = webFiles();
  auto asset = [&](std::string_view ext) {
    std::string path = fmt::format("static/a.{}", ext);
    auto content = files.read(path);
    if (!content) log::fatalkv(Context::background(), "at", "loadWeb", "error", content.error());
    return assets.add(ext, *content);
  };
  // The scripts a page names at its end, once the regions they work on are parsed: the
  // live-update script on every page with live regions, and the check page's follower of live
  // output.
  auto script = [&](std::string_view file) {
    auto content = files.read(fmt::format("static/{}", file));
    if (!content) log::fatalkv(Context::background(), "at", "loadWeb", "error", content.error());
    return fmt::format("<script src=\"{}\"></script>\n", assets.add("js", *content));
  };
  render::BaseLocals base{.cssURL = asset("css"),
                          .jsURL = asset("js"),
                          .iconURL = asset("png"),
                          .wakeScript = script("live.js"),
                          .liveScript = script("output.js")};
  auto views = render::Views::parse(files, "views", std::move(base));
  if (!views) log::fatalkv(Context::background(), "at", "parseViews", "error", views.error());
  return std::move(*views);
}

// The identity provider the single sign-on settings choose, or none.
std::unique_ptr<workos::IdentityProvider> identityProviderOf(
    const std::map<std::string, std::string, std::less<>>& settings) {
  return workos::newIdentityProvider([&settings](std::string_view name) {
    auto it = settings.find(name);
    return it == settings.end() ? std::string() : it->second;
  });
}

// The farmer's database, which every subsystem is built on: a farmer without one is a fault of
// its maker.
std::unique_ptr<db::Pool> required(std::unique_ptr<db::Pool> pool) {
  if (!pool) log::fatalkv(Context::background(), "at", "newFarmer", "error", "no database pool");
  return pool;
}

}  // namespace

Farmer::Farmer(Config cfg, std::unique_ptr<db::Pool> db)
    : cfg_(std::move(cfg)),
      pool_(required(std::move(db))),
      hosting_(*pool_,
               {.gitRoot = cfg_.gitRoot, .credFile = cfg_.credFile, .mirrorBase = cfg_.mirrorBase}),
      sessions_(*pool_, cfg_.baseURL, accounts::sessionKey(cfg_.secureKey)),
      gitAuth_(hosting_, *pool_),
      boxProtocol_(*pool_, boxStates_, outputs_, cfg_.timing.longPoll),
      notifications_(cfg_.dbURL, *pool_, boxStates_, wakes_, cfg_.timing.listenerRetry),
      pageStreams_(
          wakes_, outputs_, *pool_,
          [this](const core::Job& job) { return boxStates_.findBox(job); }, cfg_.timing.keepAlive),
      idp_(identityProviderOf(cfg_.ssoEnv)),
      sso_(sessions_, idp_.get()),
      changes_(*pool_, hosting_.git()),
      comments_(*pool_, hosting_.git()),
      jobQueue_(*pool_, hosting_.git()),
      pushIntake_({.db = *pool_,
                   .registry = hosting_.registry(),
                   .bare = hosting_.bare(),
                   .git = hosting_.git(),
                   .changes = changes_,
                   .jobs = jobQueue_,
                   .selfURL = [this](std::string_view path) { return selfURL(path); }}),
      reconciler_({.db = *pool_,
                   .registry = hosting_.registry(),
                   .git = hosting_.git(),
                   .intake = pushIntake_},
                  cfg_.timing.reconcile),
      storage_({.program = cfg_.r2Path,
                .settings = cfg_.r2Settings,
                .passed = backups::passedEnvironment()}),
      bundles_(hosting_.git(), storage_, cfg_.baseURL.host, cfg_.timing.backupTimeout),
      fullBundles_(hosting_.git(), storage_, hosting_.registry(), {.host = cfg_.baseURL.host}),
      rehearsals_(*pool_, hosting_.git(), storage_, hosting_.registry(),
                  {.host = cfg_.baseURL.host}),
      conflicts_(hosting_.git()),
      merger_({.db = *pool_,
               .registry = hosting_.registry(),
               .git = hosting_.git(),
               .changes = changes_,
               .bundles = bundles_}),
      api_({.db = *pool_,
            .hosting = hosting_,
            .changes = changes_,
            .comments = comments_,
            .wakes = wakes_,
            .selfURL = [this](std::string_view path) { return selfURL(path); },
            .headWait = std::chrono::ceil<Clock::duration>(cfg_.timing.headWait),
            .merger = merger_,
            .conflicts = conflicts_}) {
  views_ = loadWeb(assets_);
  changePages_ = std::make_unique<pages::ChangePages>(
      *views_,
      pages::ChangePages::farmerReads(*pool_, hosting_.git(), changes_, comments_, conflicts_));
  checkPages_ = std::make_unique<pages::CheckPages>(pages::CheckPages::Deps{
      .views = *views_,
      .db = *pool_,
      .selfURL = [this](std::string_view path) { return selfURL(path); },
      .redirect = [](http::Response& resp, http::Request& req,
                     std::string_view url) { farmer::redirect(resp, req, url); }});
  signIn_ = std::make_unique<accounts::SignIn>(accounts::SignIn::Deps{
      .sessions = sessions_,
      .views = *views_,
      .slugs =
          [this] {
            std::vector<std::string> slugs;
            for (const auto& repo : hosting_.registry().allRepos()) slugs.push_back(repo->Slug);
            return slugs;
          },
      .ssoConfigured = [this] { return sso_.configured(); },
      .limit = &signInLimit_,
  });
  if (!cfg_.mergePauseStep.empty()) {
    // A test's hold: the merge stops at the step until the farmer is killed.
    merger_.setFailpoint([step = cfg_.mergePauseStep](std::string_view at) -> Status {
      if (at != step) return ok();
      log::printkv(Context::background(), "at", "mergePaused", "step", step);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
}

Farmer::~Farmer() { stop(); }

std::string Farmer::selfURL(std::string_view path) const {
  return farmer::selfURL(cfg_.baseURL, path);
}

void Farmer::buildRoutes() {
  using boxes::requireBoxToken;
  const std::string& box = cfg_.boxToken;
  boxes::BoxProtocol& bp = boxProtocol_;

  // Pages, reached only through the session and same-origin guards (below); each names the
  // methods it serves, and answers others 405.
  inner_.handle("/live-stream/", http::kGetOrHead, pageStreams_.liveStreamHandler());
  inner_.handle("/wake", http::kGetOrHead, pageStreams_.wakeHandler());
  inner_.handle("/live/", http::kGetOrHead, render::liveHandler(*views_, liveSections_));
  inner_.handle("/change/", http::kGetOrHead,
                [this](http::Request& q, http::Response& r) { changePages_->changeHandler(q, r); });
  inner_.handle("/checks/", http::kGetOrHead,
                [this](http::Request& q, http::Response& r) { checkPages_->checkHandler(q, r); });
  inner_.handle("/retry", {"POST"},
                [this](http::Request& q, http::Response& r) { checkPages_->retryHandler(q, r); });
  buildDashboardRoutes();

  // Every route states its guard.
  outer_.handle("/box-ping", requireBoxToken(box, bp.boxPingHandler()));
  outer_.handle("/box-longpoll", requireBoxToken(box, bp.boxLongPollHandler()));
  outer_.handle("/box-runstatus",
                requireBoxToken(box, http::withBodyLimit(boxes::kRunStatusBodyLimit,
                                                         bp.boxRunStatusHandler())));
  outer_.handle("/box-livepoll", requireBoxToken(box, bp.boxLivePollHandler()));
  outer_.handle("/box-livesend", requireBoxToken(box, bp.boxLiveSendHandler()));
  // No guard: git's front web server calls it before every git request.
  outer_.handle("/git-auth",
                [this](http::Request& q, http::Response& r) { gitAuth_.gitAuthHandler(q, r); });
  // The post-receive hook of every bare repository reports each push here.
  outer_.handle("/git-push",
                push::requirePushToken(cfg_.pushToken, [this](http::Request& q, http::Response& r) {
                  pushIntake_.gitPushHandler(q, r);
                  // The push is stored but its heads did not move: the next pass picks it up,
                  // and keeps trying while the failure lasts.
                  if (r.status() >= 500) reconciler_.wake();
                }));
  outer_.handle("/api/", accounts::requireAPIToken(*pool_, api_.handler()));
  // No guard: signing out needs no session, and only ever clears the browser's cookie.
  outer_.handle("/logout",
                [this](http::Request& q, http::Response& r) { sessions_.logoutHandler(q, r); });
  // No session guard: this is where a session starts. Codes come by form post, so the
  // origin of the post is checked.
  outer_.handle("/login", {"GET", "HEAD", "POST"},
                accounts::requireSameOrigin(
                    cfg_.baseURL, http::withBodyLimit(accounts::kSignInBodyLimit,
                                                      [this](http::Request& q, http::Response& r) {
                                                        signIn_->loginHandler(q, r);
                                                      })));
  // No guard: the link `kelvane login` prints; GET only.
  outer_.handle("/login/confirm", {"GET"}, [this](http::Request& q, http::Response& r) {
    signIn_->loginConfirmHandler(q, r);
  });
  // No guard: single sign-on starts here and comes back to /sso, where a session starts. The
  // one-time state in its cookie ties the answer to the browser that asked.
  outer_.handle("/sso/start",
                [this](http::Request& q, http::Response& r) { sso_.ssoStartHandler(q, r); });
  outer_.handle("/sso", [this](http::Request& q, http::Response& r) { sso_.ssoHandler(q, r); });
  assets_.mount(outer_);  // no guard: assets are public
  // Every page: the session first, then the origin of writes.
  outer_.handle("/", accounts::requireLogin(
                         sessions_, accounts::requireSameOrigin(cfg_.baseURL, inner_.handler())));

  handler_ = withOrigin(outer_.handler(), cfg_.frontAddresses);
  if (cfg_.dumpReqs) {
    handler_ = withDump(
        handler_,
        [](std::string_view dump) {
          std::string text(dump);
          if (text.empty() || text.back() != '\n') text += '\n';
          (void)!::write(STDERR_FILENO, text.data(), text.size());
        },
        [](std::string_view path) {
          return path == "/box-runstatus" ? boxes::kRunStatusBodyLimit
                                          : http::ServerOptions().bodyLimit;
        });
  }
  handler_ = withSecurityHeaders(std::move(handler_));
}

void Farmer::buildDashboardRoutes() {
  home_ = std::make_unique<pages::HomePage>(pages::HomePage::Deps{.db = *pool_,
                                                                  .registry = hosting_.registry(),
                                                                  .git = hosting_.git(),
                                                                  .changes = changes_,
                                                                  .views = *views_});
  repoPage_ =
      std::make_unique<pages::RepoPage>(pages::RepoPage::Deps{.db = *pool_,
                                                              .registry = hosting_.registry(),
                                                              .git = hosting_.git(),
                                                              .changes = changes_,
                                                              .views = *views_});
  deployPage_ = std::make_unique<pages::DeployPage>(
      pages::DeployPage::Deps{.db = *pool_, .git = hosting_.git(), .views = *views_});
  settings_ = std::make_unique<pages::SettingsPage>(pages::SettingsPage::Deps{
      .db = *pool_,
      .hosting = hosting_,
      .sessions = sessions_,
      .views = *views_,
      .rehearsals = rehearsals_,
      .ssoOn = [this] { return sso_.configured(); },
      .backupOn = storage_.configured(),
      .selfURL = [this](std::string_view path) { return selfURL(path); }});
  liveSections_.insert_or_assign("reporows", home_->reporows());
  liveSections_.insert_or_assign("boxes", settings_->boxes());
  // Every path no other route takes reaches "/": the home page answers the unknown ones 404
  // whatever their method, so it checks its own.
  inner_.handle("/", [this](http::Request& q, http::Response& r) { home_->homeHandler(q, r); });
  inner_.handle("/repo/", http::kGetOrHead,
                [this](http::Request& q, http::Response& r) { repoPage_->repoHandler(q, r); });
  inner_.handle("/deploys", http::kGetOrHead, [](http::Request& q, http::Response& r) {
    pages::DeployPage::deploysRedirect(q, r);
  });
  inner_.handle("/deploys/", http::kGetOrHead,
                [this](http::Request& q, http::Response& r) { deployPage_->deployHandler(q, r); });
  inner_.handle("/settings", {"GET", "HEAD", "POST"},
                [this](http::Request& q, http::Response& r) { settings_->settingsHandler(q, r); });
}

http::Handler Farmer::handler() {
  if (!handler_) buildRoutes();
  return handler_;
}

void Farmer::spawn(std::function<void(const Context&)> task) {
  tasks_.emplace_back([task = std::move(task), ctx = life_.first] { task(ctx); });
}

void Farmer::startBackground() {
  // Bundles a killed farmer left would sit in the temporary directory for good.
  const Context& life = life_.first;
  if (auto removed = backups::removeLeftovers(); !removed) {
    log::error(life, removed.error(), "removing leftover backups");
  } else if (*removed > 0) {
    log::printkv(life, "at", "removeLeftovers", "removed", *removed);
  }
  spawn([this](const Context& ctx) { hosting_.reconcileRepos(ctx); });
  spawn([this](const Context& ctx) { notifications_.notify(ctx); });
  spawn([this](const Context& ctx) { sweepers::gcBoxes(ctx, *pool_, cfg_.timing.gcInterval); });
  spawn(
      [this](const Context& ctx) { sweepers::sweepOutputs(ctx, *pool_, cfg_.timing.outputSweep); });
  // A merge cut off after its base branch moved is finished now, not when someone asks again.
  spawn([this](const Context& ctx) { merger_.resumeLoop(ctx, cfg_.timing.listenerRetry); });
  spawn([this](const Context& ctx) { fullBundles_.backupLoop(ctx, std::chrono::hours(24)); });
  // A rehearsal restores the newest full bundles, so the first one waits for those made at
  // start: on a fresh install there are none before them.
  spawn([this](const Context& ctx) {
    if (fullBundles_.waitFirstRun(ctx)) rehearsals_.rehearsalLoop(ctx, std::chrono::hours(1));
  });
  spawn([this](const Context& ctx) { reconciler_.reconcileLoop(ctx); });
}

void Farmer::stop() {
  life_.second.cancel();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

Status Farmer::serve() {
  uint16_t port = 0;
  const std::string& p = cfg_.port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) {
    return fail(fmt::format("listen tcp {}:{}: unknown port", cfg_.listenHost, p));
  }
  http::Server server(
      handler(),
      {.writeStall = std::chrono::ceil<std::chrono::milliseconds>(cfg_.timing.writeStall),
       .maxConnections = cfg_.maxConnections});
  if (auto st = server.listen(cfg_.listenHost, port); !st) return st;
  if (!cfg_.listenSocket.empty()) {
    if (auto st = server.listenUnix(cfg_.listenSocket, cfg_.listenSocketGroup); !st) return st;
  }
  return server.serve();
}

void Main() {
  Context ctx = Context::background();
  processStart();
  loadQueries(ctx);
  auto cfg = loadConfig(processEnv());
  if (!cfg) log::fatalkv(ctx, "at", "newFarmer", "error", cfg.error());
  if (auto st = merge::checkStepName(cfg->mergePauseStep); !st) {
    log::fatalkv(ctx, "at", "newFarmer", "error", wrap("KELVANE_TEST_MERGE_PAUSE", st.error()));
  }
  // Opening the pool connects once, so it is also the ping.
  auto pool = db::Pool::open(ctx, cfg->dbURL, 0, cfg->dbLimits);
  Status ping = pool ? (*pool)->ping(ctx) : Status(fail(pool.error()));
  if (!ping) {
    log::fatalkv(ctx, "error",
                 Error("database not connected. check DATABASE_URL. " + ping.error().message(),
                       ping.error()));
  }
  Farmer f(std::move(*cfg), std::move(*pool));
  if (auto st = f.hosting().reloadRepos(ctx); !st) log::fatalkv(ctx, "error", st.error());
  f.startBackground();
  Status st = f.serve();
  log::fatalkv(ctx, "error", st ? Error("http: Server closed") : st.error());
}

}  // namespace kelvane::farmer
