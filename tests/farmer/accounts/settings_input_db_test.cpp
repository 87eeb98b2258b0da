// The settings page's forms on the served farmer, against PostgreSQL and a real git root:
// text the database cannot store is refused 400 naming the field before any form acts, a
// repo whose registration fails leaves nothing on disk, and service names cannot pass for
// people.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "repos_fixture.h"

namespace kelvane::farmer::accounts {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Sends settings forms to a running farmer and checks that refused input changes nothing, in the
// database or under the git root. Each test takes a snapshot with stored(), posts a table of bad
// forms as ann and compares the snapshot again at the end. The refusals come in two shapes: a bare
// line of text for bytes that are not storable text, and the settings page with the reason in it
// for bad service names.
class SettingsInputDbTest : public testing::ServedAccountsTest {
 protected:
  void SetUp() override {
    // config() builds its paths from root_, so the directory has to exist before the base class
    // sets up the farmer.
    root_ = repos::testing::makeTempDir("settings-input");
    ServedAccountsTest::SetUp();
    ann_ = person("ann@example.com", true, "Ann");
  }
  void TearDown() override {
    // The farmer is torn down before its directory is deleted. The error_code form of remove_all
    // reports a failure without throwing out of TearDown.
    ServedAccountsTest::TearDown();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Config config() override {
    Config c = ServedAccountsTest::config();
    // Both paths lie inside the temporary directory, so a test leaves no repositories or
    // credentials elsewhere.
    c.gitRoot = (root_ / "git").string();
    c.credFile = (root_ / "credentials").string();
    return c;
  }
  farmer::testing::RawResponse post(const std::string& form) {
    auto r = request("POST", "/settings", {session(ann_), {"Sec-Fetch-Site", "same-origin"}}, form);
    // An ASSERT cannot be used in a function that returns a value, so a failed request is recorded
    // here and the caller gets an empty response.
    EXPECT_TRUE(r);
    return r ? *r : farmer::testing::RawResponse{};
  }
  // Everything a form could have stored.
  std::string stored() {
    db::Rows rows = must(
        "SELECT (SELECT count(*) FROM repo) || ' ' || (SELECT count(*) FROM service) || ' ' ||"
        " (SELECT count(*) FROM account) || ' ' || (SELECT count(*) FROM token) || ' ' ||"
        " (SELECT count(*) FROM commit_policy)");
    std::string dirs;
    // Iterating over a missing directory would throw, and the git directory need not exist yet.
    if (fs::exists(root_ / "git")) {
      for (const auto& e : fs::directory_iterator(root_ / "git"))
        dirs += " " + e.path().filename().string();
    }
    return rows[0].text(0) + dirs;
  }

  fs::path root_;
  int64_t ann_ = 0;
};

TEST_F(SettingsInputDbTest, FieldsThatAreNotTextAreRefusedNamingThem) {
  const std::string before = stored();
  struct Case {
    // %00 decodes to a zero byte, which PostgreSQL text cannot hold. %FF never occurs in UTF-8,
    // and %C3 starts a two-byte character whose second byte is missing. The last case shows that
    // even a field meant to be a number is checked.
    std::string form, want;
  } cases[] = {
      {"do=add+repo&owner=a%00&name=nulform&slug=nulform",
       "form field \"owner\" holds a zero byte"},
      {"do=add+repo&owner=acme&name=%FF&slug=nulform", "form field \"name\" is not valid UTF-8"},
      {"do=add+repo&owner=acme&name=n&slug=nulform&default_branch=%00",
       "form field \"default_branch\" holds a zero byte"},
      {"do=add+service&repo=web&name=a%00", "form field \"name\" holds a zero byte"},
      {"do=create+token&service=%C3", "form field \"service\" is not valid UTF-8"},
      {"do=save+commit+convention&pattern=&conventions=a%00",
       "form field \"conventions\" holds a zero byte"},
      {"do=revoke&id=%00", "form field \"id\" holds a zero byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto r = post(c.form);
    EXPECT_EQ(r.status, 400);
    // The body is exactly this line, not a page containing it.
    EXPECT_EQ(r.body, c.want + "\n");
  }
  EXPECT_EQ(stored(), before) << "no row, no repository";
  EXPECT_FALSE(fs::exists(root_ / "git" / "nulform.git"));
}

TEST_F(SettingsInputDbTest, ServiceNamesCannotPassForPeople) {
  const std::string before = stored();
  struct Case {
    // The names decode to an address with @, two with a space, and one with an accented letter.
    // That letter is valid UTF-8, so it passes the text check and is stopped by the name rule. The
    // last is one character over the limit of 100.
    std::string service, want;
  } cases[] = {
      {"ivan%40example.com", "a service name may hold only letters, digits"},
      {"deploy+bot", "a service name may hold only letters, digits"},
      {"Ivan+Petrov", "a service name may hold only letters, digits"},
      {"d%C3%A9ploy", "a service name may hold only letters, digits"},
      {std::string(101, 'x'), "service name is longer than 100 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    auto r = post("do=create+token&service=" + c.service);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr(c.want));
    EXPECT_THAT(r.body, HasSubstr("<title>settings</title>")) << "the page, with the reason";
  }
  EXPECT_EQ(stored(), before);

  // A good name makes the service; its token is shown, and listed, as a service's.
  auto r = post("do=create+token&service=+deploy-bot_2+");
  ASSERT_EQ(r.status, 303) << r.body;
  // The form answers with a redirect, so the label has to be looked for on the page it leads to.
  auto shown = request("GET", r.headers.get("Location"), {session(ann_)});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_THAT(shown->body, HasSubstr("deploy-bot_2 (service)"));
  EXPECT_EQ(count("SELECT 1 FROM account WHERE service AND name = 'deploy-bot_2'"), 1);
  // One made before names were checked is shown as a service too.
  int64_t old = service("ivan@example.com");
  tokenOf(old);
  auto page = request("GET", "/settings", {session(ann_)});
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("ivan@example.com (service)"));
}

TEST_F(SettingsInputDbTest, TextsPastTheirLimitsAreRefusedWithTheLimit) {
  const std::string before = stored();
  struct Case {
    // Each text is one past its limit: 101 characters against 100, and 65537 bytes against 64 ×
    // 1024 = 65536.
    std::string form, want;
  } cases[] = {
      {"do=add+repo&owner=acme&name=n&slug=" + std::string(101, 's'),
       "slug is longer than 100 characters"},
      {"do=add+repo&owner=" + std::string(101, 'o') + "&name=n&slug=n",
       "owner is longer than 100 characters"},
      {"do=add+service&repo=web&name=" + std::string(101, 's'),
       "service name is longer than 100 characters"},
      {"do=save+commit+convention&pattern=&conventions=" + std::string(65537, 'c'),
       "conventions is longer than 64 KiB (65536 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = post(c.form);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr(c.want));
  }
  // Compared once after all the cases, so a row or repository left by any one of them shows up
  // here.
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace kelvane::farmer::accounts
