// The merge as the farmer is made with it from its configuration: object storage from the four
// settings and the storage program's path, the bundle named by the farmer's host, and the
// repos of its own registry. Without the settings, a merge uploads nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "farmer/backups/bundles.h"
#include "farmer_fixture.h"
#include "merge_fixture.h"

namespace kelvane::farmer::testing {
namespace {

class FarmerMergeDb : public MergeTest {
 protected:
  std::unique_ptr<Farmer> farmer(bool storage) {
    Config cfg = testConfig();
    cfg.gitRoot = root_.string();
    cfg.credFile = (root_ / ".github-credentials").string();
    cfg.baseURL = *parseURL("https://farmer.test:8443");
    cfg.r2Path = KELVANE_TEST_R2;
    if (storage) {
      cfg.r2Backup = true;
      cfg.r2Settings = {"R2_ENDPOINT=" + storageDir_.string(), "R2_BUCKET=bucket",
                        "R2_ACCESS_KEY_ID=key-id", "R2_SECRET_ACCESS_KEY=secret"};
    }
    auto pool = db::Pool::open(url(), 2);
    EXPECT_TRUE(pool) << pool.error().message();
    auto f = std::make_unique<Farmer>(std::move(cfg), std::move(*pool));
    EXPECT_TRUE(f->hosting().reloadRepos(ctx_));
    return f;
  }
};

TEST_F(FarmerMergeDb, MergesThroughTheFarmer) {
  addRepo("web");
  for (bool storage : {true, false}) {
    SCOPED_TRACE(storage);
    core::Change c = openChange("web", std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}});
    auto f = farmer(storage);
    auto merged = f->merger().mergeChange(ctx_, c, std::nullopt);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->Status, "merged");
    EXPECT_EQ(tip("web", "main"), merged->MergeSHA);
    EXPECT_EQ(
        fs::exists(object(backups::mergeBundleKey("farmer.test:8443", "web", merged->MergeSHA))),
        storage);
    f->stop();
  }
  // One upload: the merge without storage settings ran no storage program.
  std::string calls = storageCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  EXPECT_TRUE(calls.starts_with("put ")) << calls;
}

}  // namespace
}  // namespace kelvane::farmer::testing
