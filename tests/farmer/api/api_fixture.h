// Test support for the JSON API: the API behind the token guard, served on a loopback port
// over PostgreSQL and real bare repositories under a temporary git root, with accounts and
// tokens made in the database, and the merge (without object storage, so without backups).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "changes_fixture.h"
#include "core/json.h"
#include "farmer/accounts/guards.h"
#include "farmer/accounts/tokens.h"
#include "farmer/api/api.h"
#include "farmer/backups/bundles.h"
#include "farmer/backups/object_storage.h"
#include "farmer/merge/conflicts.h"
#include "farmer/merge/merge.h"
#include "farmer/repos/hosting.h"
#include "farmer/wrappers.h"
#include "http/server.h"
#include "http/testing.h"

namespace kelvane::farmer::testing {

using http::testing::RawResponse;

// A JSON list of records; none when the text is not one.
template <class T>
std::optional<std::vector<T>> decodeList(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<T> out;
  for (const auto& e : j) {
    auto v = core::decodeJson<T>(e.dump());
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

class ApiTest : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    addRepo("web");
    ann_ = person("ann@example.com", "Ann");
    bob_ = person("bob@example.com", "");
    annToken_ = tokenOf(ann_);
    bobToken_ = tokenOf(bob_);
    hosting_ =
        std::make_unique<repos::Hosting>(pool(), repos::BareRepoOptions{.gitRoot = root_.string()});
    auto s = hosting_->reloadRepos(ctx_);
    ASSERT_TRUE(s) << s.error().message();
    changes_ = std::make_unique<changes::ChangeStore>(pool(), hosting_->git());
    comments_ = std::make_unique<changes::CommentStore>(pool(), hosting_->git());
    bundles_ = std::make_unique<backups::Bundles>(hosting_->git(), storage_, "kelvane.test");
    merger_ = std::make_unique<merge::Merger>(merge::Merger::Deps{.db = pool(),
                                                                  .registry = hosting_->registry(),
                                                                  .git = hosting_->git(),
                                                                  .changes = *changes_,
                                                                  .bundles = *bundles_});
    conflicts_ = std::make_unique<merge::Conflicts>(hosting_->git());
    serve(std::chrono::seconds(60));
  }
  void TearDown() override {
    server_.reset();
    api_.reset();
    merger_.reset();
    hosting_.reset();
  }

  // (Re)starts the served API with this head wait.
  void serve(Clock::duration headWait) {
    server_.reset();
    api_ = std::make_unique<api::Api>(api::Api::Deps{
        .db = pool(),
        .hosting = *hosting_,
        .changes = *changes_,
        .comments = *comments_,
        .wakes = wakes_,
        .selfURL = [](std::string_view path) { return "http://kelvane.test/" + std::string(path); },
        .headWait = headWait,
        .merger = *merger_,
        .conflicts = *conflicts_});
    server_ = std::make_unique<http::Server>(
        withOrigin(accounts::requireAPIToken(pool(), api_->handler())));
    auto s = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().message();
    server_->start();
  }

  int64_t person(const std::string& email, const std::string& name) {
    return must(
               "INSERT INTO account (external_id, email, name, active) "
               "VALUES ('local:' || $1::text, $1, $2, true) RETURNING id",
               {email, name})[0]
        .int64(0);
  }
  std::string tokenOf(int64_t account) {
    auto t = accounts::createToken(ctx_, pool(), account);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
  }

  // One request with the token (none when empty); a body is sent as JSON.
  RawResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                   std::optional<std::string> token = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> h;
    std::string t = token ? *token : annToken_;
    if (!t.empty()) h.emplace_back("Authorization", "Bearer " + t);
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = http::testing::roundTrip(server_->port(), method, target, h, body);
    EXPECT_TRUE(r) << method << " " << target << ": no answer";
    return r ? *r : RawResponse{};
  }

  // A change of ann's made through the API.
  core::Change create(const std::string& token = "") {
    RawResponse r =
        call("POST", "/api/changes", R"({"Repo":"web"})", token.empty() ? annToken_ : token);
    EXPECT_EQ(r.status, 201) << r.body;
    auto c = core::decodeJson<core::Change>(r.body);
    EXPECT_TRUE(c) << r.body;
    return c ? *c : core::Change{};
  }
  // A commit on the change's branch that a push reported: the change's head.
  std::string push(const core::Change& c, const std::string& file = "a.txt") {
    std::string head = commit("web", c.Branch, "work\n", {{file, "x\n"}});
    must("UPDATE change SET head = $3 WHERE repo = $1 AND num = $2", {c.Repo, c.Num, head});
    return head;
  }

  int64_t ann_ = 0, bob_ = 0;
  std::string annToken_, bobToken_;
  std::unique_ptr<repos::Hosting> hosting_;
  std::unique_ptr<changes::ChangeStore> changes_;
  std::unique_ptr<changes::CommentStore> comments_;
  live::WakeSubscribers wakes_;
  backups::ObjectStorage storage_{backups::StorageOptions{}};  // not configured: no backups
  std::unique_ptr<backups::Bundles> bundles_;
  std::unique_ptr<merge::Merger> merger_;
  std::unique_ptr<merge::Conflicts> conflicts_;
  std::unique_ptr<api::Api> api_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kelvane::farmer::testing
