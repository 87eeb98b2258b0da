// The audit trail when its database write fails: the caller goes on, and the log keeps the
// event.
#include "farmer/accounts/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_fixture.h"

namespace kelvane::farmer::accounts {
namespace {

using ::testing::HasSubstr;

class RefusingDatabase : public db::Querier {
 public:
  Result<db::Rows> query(const Context&, std::string_view, const db::Params&) override {
    return fail("relation \"audit_event\" does not exist");
  }
  Status execScript(const Context&, std::string_view) override { return fail("no"); }
};

TEST(Record, AFailedInsertIsLoggedAndTheEventStillIs) {
  RefusingDatabase db;
  testing::LogCapture logs;
  record(Context::background(), db, nullptr,
         {.actor = "ann@example.com", .action = "token-revoke", .target = "runner"});
  std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("error=\"audit: recording token-revoke: relation"));
  EXPECT_THAT(text, HasSubstr("at=audit actor=ann@example.com action=token-revoke target=runner"));
}

}  // namespace
}  // namespace kelvane::farmer::accounts
