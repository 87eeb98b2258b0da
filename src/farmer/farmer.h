// The farmer: the server object that owns every subsystem and its shared state (each with its
// own lock, inside the member's class), wires them together, and holds the route table, the
// start-up and the background tasks. Only this file and farmer.cpp know all the subsystems;
// each of them is given the narrow pieces it uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "farmer/accounts/sessions.h"
#include "farmer/accounts/sign_in.h"
#include "farmer/accounts/single_sign_on.h"
#include "farmer/api/api.h"
#include "farmer/assets.h"
#include "farmer/backups/bundles.h"
#include "farmer/backups/full_bundles.h"
#include "farmer/backups/object_storage.h"
#include "farmer/backups/rehearsals.h"
#include "farmer/boxes/box_protocol.h"
#include "farmer/boxes/box_states.h"
#include "farmer/boxes/notification_loop.h"
#include "farmer/changes/change_store.h"
#include "farmer/changes/comments.h"
#include "farmer/config.h"
#include "farmer/jobs/queue.h"
#include "farmer/live/output_streams.h"
#include "farmer/live/page_streams.h"
#include "farmer/live/wake.h"
#include "farmer/merge/conflicts.h"
#include "farmer/merge/merge.h"
#include "farmer/pages/change_page.h"
#include "farmer/pages/check_page.h"
#include "farmer/pages/deploy_page.h"
#include "farmer/pages/home_page.h"
#include "farmer/pages/repo_page.h"
#include "farmer/pages/settings_page.h"
#include "farmer/push/push_intake.h"
#include "farmer/push/reconcile.h"
#include "farmer/render/section.h"
#include "farmer/render/views.h"
#include "farmer/repos/git_auth.h"
#include "farmer/repos/hosting.h"
#include "farmer/wrappers.h"
#include "http/router.h"
#include "http/server.h"

namespace kelvane::farmer {

class Farmer {
 public:
  // db is the farmer's database; it may not be null.
  Farmer(Config cfg, std::unique_ptr<db::Pool> db);
  // Stops the background tasks and waits for them.
  ~Farmer();
  Farmer(const Farmer&) = delete;
  Farmer& operator=(const Farmer&) = delete;

  const Config& config() const { return cfg_; }

  // Box assignments, mirrored from the database by the notification loop.
  boxes::BoxStates& boxStates() { return boxStates_; }
  // Page-wake subscribers (subscribeStateChanges, wakeStateSubscribers).
  live::WakeSubscribers& wakes() { return wakes_; }
  // The /wake and /live-stream/ handlers.
  live::PageStreams& pageStreams() { return pageStreams_; }
  // Git hosting: the repo registry, the new-repo set, seed errors and the background seeders.
  repos::Hosting& hosting() { return hosting_; }
  // The identity provider of single sign-on, chosen from the settings at start; null when
  // single sign-on is off.
  workos::IdentityProvider* identityProvider() { return idp_.get(); }
  // The change store.
  changes::ChangeStore& changes() { return changes_; }
  // The squash merge (mergeChange) and its lock.
  merge::Merger& merger() { return merger_; }

  // The whole server: the outer route table inside the request dump (when DUMP is on) and the
  // origin recorder. Built on the first call; the farmer must outlive it.
  http::Handler handler();

  // Starts the background tasks: the notification listener, the stale-box sweeper, the
  // output sweeper, the full-bundle backups, the restore rehearsals and the reconciliation of
  // change heads with their branches.
  void startBackground();
  // Stops the background tasks and waits for them (also done by the destructor).
  void stop();

  // Listens on PORT and serves until the server fails.
  Status serve();

 private:
  void buildRoutes();
  void buildDashboardRoutes();
  void spawn(std::function<void(const Context&)> task);
  // An absolute URL on this server: FARMER_URL with its path replaced by the cleaned "/" +
  // path.
  std::string selfURL(std::string_view path) const;

  Config cfg_;
  std::unique_ptr<db::Pool> pool_;  // never null

  boxes::BoxStates boxStates_;
  live::WakeSubscribers wakes_;
  live::OutputStreams outputs_;
  Assets assets_;
  std::unique_ptr<render::Views> views_;
  render::SectionTable liveSections_;  // the /live/ fragments
  repos::Hosting hosting_;
  accounts::Sessions sessions_;
  repos::GitAuth gitAuth_;
  boxes::BoxProtocol boxProtocol_;
  boxes::NotificationLoop notifications_;
  live::PageStreams pageStreams_;
  std::unique_ptr<workos::IdentityProvider> idp_;  // null: single sign-on is off
  accounts::SingleSignOn sso_;
  accounts::SignInLimit signInLimit_{cfg_.signInLimit};
  std::unique_ptr<accounts::SignIn> signIn_;  // made with the views
  changes::ChangeStore changes_;
  changes::CommentStore comments_;
  jobs::JobQueue jobQueue_;
  push::PushIntake pushIntake_;  // moves heads through changes_
  push::Reconciler reconciler_;  // hands missed pushes to pushIntake_
  backups::ObjectStorage storage_;
  backups::Bundles bundles_;
  backups::FullBundles fullBundles_;
  backups::Rehearsals rehearsals_;
  merge::Conflicts conflicts_;
  merge::Merger merger_;                             // records merges through changes_
  std::unique_ptr<pages::ChangePages> changePages_;  // the change and commit pages
  std::unique_ptr<pages::CheckPages> checkPages_;    // the check page and retry

  // The dashboard's pages, reached only by a signed-in, same-origin request.
  http::Router inner_;
  // The dashboard's own pages, made with the routes.
  std::unique_ptr<pages::HomePage> home_;
  std::unique_ptr<pages::RepoPage> repoPage_;
  std::unique_ptr<pages::DeployPage> deployPage_;
  std::unique_ptr<pages::SettingsPage> settings_;
  // The JSON API, reached only with a token.
  api::Api api_;
  http::Router outer_;
  http::Handler handler_;

  // Ends when the farmer stops; background tasks run under it.
  std::pair<Context, Canceler> life_ = withCancel(Context::background());
  std::vector<std::thread> tasks_;
};

}  // namespace kelvane::farmer
