// The audit trail against PostgreSQL: the stored event with where it came from, and a failed
// insert that is logged and does not stop the caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "changes_fixture.h"
#include "farmer/accounts/audit.h"

namespace kelvane::farmer::testing {
namespace {

using ::testing::HasSubstr;

// Checks that recording an audit event both stores a row and writes a log line, and that the log
// line does not depend on the row. Each test starts capturing the log before it records, then
// compares the captured text and, where the table still exists, the stored columns.
class AuditDb : public SchemaTest {};

TEST_F(AuditDb, RecordsWithItsOrigin) {
  CapturedLog log;
  AuditContext origin{.Location = "203.0.113.7", .UserAgent = "kelvane/1"};
  accounts::record(ctx_, pool(), &origin,
                   {.Actor = "ann@example.com", .Action = "merge", .Repo = "web", .Num = 1});
  accounts::record(ctx_, pool(), nullptr, {.Actor = "bo@example.com", .Action = "logout"});
  db::Rows rows =
      must("SELECT actor, action, target, location, user_agent FROM audit_event ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text(2), "WEB-1");
  EXPECT_EQ(rows[0].text(3), "203.0.113.7");
  EXPECT_EQ(rows[0].text(4), "kelvane/1");
  // With no repo, number or target the event is filed under the system's name.
  EXPECT_EQ(rows[1].text(2), "kelvane");
  EXPECT_EQ(rows[1].text(3), "");
  // The logged target is the same derived text as the stored one; number 1 is a single digit, so
  // WEB-1.
  EXPECT_THAT(log.text(), HasSubstr("at=audit actor=ann@example.com action=merge target=WEB-1\n"));
}

TEST_F(AuditDb, FailedInsertIsLoggedAndTheEventStillLogged) {
  CapturedLog log;
  // Makes the insert fail for real. The call after it returns nothing to check, so the log is the
  // only evidence of the failure.
  must("DROP TABLE audit_event");
  accounts::record(ctx_, pool(), nullptr,
                   {.Actor = "ann@example.com", .Action = "merge", .Repo = "web", .Num = 1});
  std::string text = log.text();
  // The logged error names the action that could not be recorded, ahead of the database's own
  // message.
  EXPECT_THAT(text, HasSubstr("error=\"audit: recording merge: "));
  EXPECT_THAT(text, HasSubstr("at=audit actor=ann@example.com action=merge target=WEB-1\n"));
}

}  // namespace
}  // namespace kelvane::farmer::testing
