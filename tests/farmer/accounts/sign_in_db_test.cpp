// Signing in with a login code on the served farmer: the link `kelvane login` prints, the
// sign-in page's form, the first sign-in's welcome page, and every way a code is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "accounts_fixture.h"
#include "base/text.h"
#include "farmer/accounts/login_code.h"
#include "farmer/accounts/sign_in.h"

namespace kelvane::farmer::accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs sign-ins over HTTP against a served farmer and checks both the answer and the rows it
// leaves in the account, token, login_code and audit_event tables. The tests sign their own codes
// with the farmer's session key, so expired, altered or foreign codes can be made at will, and
// send them by link through confirm() or by form through request(). An account's first sign-in by
// link answers 200 with the welcome page and later ones redirect with 303, so the order of
// sign-ins within a test decides which status is expected.
class SignInDbTest : public testing::ServedAccountsTest {
 protected:
  std::string key() { return sessionKey(farmer().config().secureKey); }
  // Signing leaves no row in login_code; one appears when a code is spent, which is what the row
  // counts below rely on. A negative life gives a code that has already expired. If signing fails,
  // the test is marked failed and an empty code is returned instead of reading an empty optional.
  std::string codeFor(int64_t account, std::chrono::seconds life = std::chrono::minutes(5)) {
    auto c = signLoginCode(key(), account, std::chrono::system_clock::now() + life);
    EXPECT_TRUE(c);
    return c ? *c : "";
  }
  // The code goes into the query as it stands, without percent-encoding, so it must hold only
  // characters that a query can carry.
  std::optional<farmer::testing::RawResponse> confirm(const std::string& code,
                                                      testing::Headers h = {}) {
    return request("GET", "/login/confirm?code=" + code, std::move(h));
  }
  // POST /login refuses a request that does not show it comes from the farmer's own origin, so
  // form tests send this header to get as far as the check of the code.
  static constexpr std::pair<const char*, const char*> kOurs{"Origin", "http://kelvane.test"};
};

TEST_F(SignInDbTest, TheFirstSignInShowsTheWelcomePageWithATokenShownOnce) {
  // The welcome page prints one remote command per repository, so the registry has to be filled
  // before the request.
  farmer().hosting().registry().replace(
      {repos::RepoConfig{.Slug = "api"}, repos::RepoConfig{.Slug = "web"}});
  int64_t ann = person("ann@example.com");
  auto r = confirm(codeFor(ann));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(r->body, HasSubstr("welcome to kelvane"));
  EXPECT_THAT(r->body, HasSubstr("kelvane git setup http://kelvane.test/git"));
  auto api = r->body.find("git remote set-url origin http://kelvane.test/git/api.git"),
       web = r->body.find("git remote set-url origin http://kelvane.test/git/web.git");
  // Both must be found before their order means anything: npos is the largest value of its type,
  // so the comparison below would also hold if web were missing.
  EXPECT_NE(api, std::string::npos);
  EXPECT_NE(web, std::string::npos);
  EXPECT_LT(api, web) << "in the registry's order";
  // The page shows the one token the account now holds.
  auto tokens = must("SELECT token_hash FROM token WHERE account_id = $1", {ann});
  ASSERT_EQ(tokens.size(), 1u);
  auto start = r->body.find("class=\"token\">");
  ASSERT_NE(start, std::string::npos);
  // The marker class="token"> is 14 characters long, so the text starts just past it and runs to
  // the closing tag, less the white space around it.
  std::string shown = r->body.substr(start + 14);
  shown = std::string(trimSpace(shown.substr(0, shown.find("</pre>"))));
  EXPECT_EQ(shown.size(), 48u);
  // The table keeps a hash and not the token, so the two can be compared only by hashing what the
  // page shows.
  EXPECT_EQ(hashToken(shown), tokens[0].text(0));
  // The session is the account's.
  std::string cookie = r->headers.get("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("kelvane_session=")) << cookie;
  // The prefix kelvane_session= is 16 characters long; the value runs from there to the first
  // semicolon, where the cookie's attributes begin.
  auto id = parseSession(key(), cookie.substr(16, cookie.find(';') - 16),
                         std::chrono::system_clock::now());
  EXPECT_EQ(id, ann);
  // The order counts: the login is recorded before the token it leads to, and nothing else is
  // recorded.
  EXPECT_THAT(trail(), ElementsAre("ann@example.com login local 127.0.0.1",
                                   "ann@example.com token-issue ann@example.com 127.0.0.1"));

  // A later sign-in goes home, or where the browser was going, and issues no token.
  r = confirm(codeFor(ann));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_THAT(r->headers.get("Location"), ::testing::EndsWith("/"));
  // The cookie holds the path percent-encoded; decoded it is /change/WEB-1?tab=diff, so the query
  // has to survive as well as the path.
  r = confirm(codeFor(ann), {{"Cookie", "kelvane_return_to=%2Fchange%2FWEB-1%3Ftab%3Ddiff"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_THAT(r->headers.get("Location"), ::testing::EndsWith("/change/WEB-1?tab=diff"));
  EXPECT_EQ(count("SELECT 1 FROM token"), 1);
}

TEST_F(SignInDbTest, TheReturnPathIsFollowedOnlyOnThisOrigin) {
  int64_t ann = person("ann@example.com");
  // This uses up the first sign-in. Without it the first case below would get the welcome page
  // with 200 instead of a redirect.
  ASSERT_EQ(confirm(codeFor(ann))->status, 200);  // the welcome page
  struct Case {
    std::string cookie, location;
  };
  // Decoded, the second value is //evil.test/x, which a browser reads as another host, and the
  // third is /\evil.test, where browsers treat the backslash as a slash. A leading slash is
  // therefore not enough to make a path local, and both must fall back to the home page like the
  // full URL and the bare host.
  const Case cases[] = {
      {"%2Fdeploys", "/deploys"},          {"%2F%2Fevil.test%2Fx", "/"}, {"%2F%5Cevil.test", "/"},
      {"https%3A%2F%2Fevil.test%2F", "/"}, {"evil.test", "/"},
  };
  for (const auto& c : cases) {
    auto r = confirm(codeFor(ann), {{"Cookie", "kelvane_return_to=" + c.cookie}});
    ASSERT_TRUE(r) << c.cookie;
    EXPECT_EQ(r->status, 303) << c.cookie;
    std::string loc = r->headers.get("Location");
    EXPECT_TRUE(loc == c.location || loc == "http://kelvane.test" + c.location)
        << c.cookie << " went to " << loc;
  }
}

TEST_F(SignInDbTest, CodesThatAreNotLiveOrWhoseAccountMayNotSignInAreRefused) {
  int64_t ann = person("ann@example.com"), off = person("off@example.com", false);
  std::string good = codeFor(ann);
  std::string changed = good;
  // The replacement depends on what is there, so the character is sure to differ: a 2 becomes 3
  // and anything else becomes 2. The tag is left as it was signed for the old id.
  changed[0] = changed[0] == '2' ? '3' : '2';
  std::string tagChanged = good;
  tagChanged.back() = tagChanged.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string what, code;
    int status;
    std::string_view text;
  };
  // Same account and same lifetime as the good code, so the key is the one thing that can get it
  // refused.
  auto other = signLoginCode(sessionKey("another key"), ann,
                             std::chrono::system_clock::now() + std::chrono::minutes(5));
  // The 401 cases fail on the code itself. The two 403 cases carry properly signed, unexpired
  // codes and fail on the account, so they show that the account is looked up after the signature
  // has been accepted.
  const Case cases[] = {
      {"empty", "", 401, kCodeNotLive},
      {"three groups", good.substr(0, good.rfind('-')), 401, kCodeNotLive},
      {"five groups", good + "-1", 401, kCodeNotLive},
      {"a character outside the alphabet", "U-1-1-1", 401, kCodeNotLive},
      {"another account id under the tag", changed, 401, kCodeNotLive},
      {"one digit of the tag changed", tagChanged, 401, kCodeNotLive},
      {"signed under another key", *other, 401, kCodeNotLive},
      {"expired", codeFor(ann, std::chrono::seconds(-1)), 401, kCodeNotLive},
      {"a deactivated account", codeFor(off), 403, kAccountNotActive},
      {"an account that does not exist", codeFor(ann + 1000), 403, kAccountNotActive},
  };
  for (const auto& c : cases) {
    auto r = confirm(c.code);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_THAT(r->body, HasSubstr(std::string(c.text))) << c.what;
    EXPECT_THAT(r->body, HasSubstr("kelvane git setup")) << c.what;
    // A refusal must not set a session cookie, whichever check it failed.
    EXPECT_EQ(r->headers.get("Set-Cookie"), "") << c.what;
  }
  EXPECT_EQ(count("SELECT 1 FROM login_code"), 0) << "no refused code is spent";
  EXPECT_EQ(count("SELECT 1 FROM audit_event"), 0);
  // The code is good and the origin is the farmer's own, so the 405 can come only from the method:
  // the link answers GET, and the form posts to /login.
  auto post = request("POST", "/login/confirm?code=" + good, {kOurs}, "x=1");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "method not allowed\n");
}

TEST_F(SignInDbTest, ACodeWorksOnceInWhateverSpelling) {
  int64_t ann = person("ann@example.com");
  auto lower = [](std::string s) {
    // The cast matters because std::tolower is undefined for a negative value other than EOF,
    // which a plain char can hold.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // Leading zeros leave the number in the first group unchanged, so this is the same code in other
  // characters. A spent code must be recognised by its meaning and not by its text.
  auto zeros = [](const std::string& s) { return "00" + s; };
  for (const auto& respell :
       std::vector<std::function<std::string(const std::string&)>>{lower, zeros}) {
    std::string code = codeFor(ann);
    auto first = confirm(code);
    ASSERT_TRUE(first);
    // The first round gets the welcome page with 200 and the second a redirect with 303, so the
    // check is just that the code was accepted.
    EXPECT_NE(first->status, 401);
    auto again = confirm(respell(code));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401) << respell(code);
    EXPECT_THAT(again->body, HasSubstr(std::string(kCodeUsed)));
    // Link and form share one record of spent codes, so a code used by link is refused by the form
    // too.
    auto posted = request("POST", "/login", {kOurs}, "code=" + code);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 401);
    EXPECT_THAT(posted->body, HasSubstr(std::string(kCodeUsed)));
  }
}

TEST_F(SignInDbTest, TwoBrowsersWithOneCodeLetExactlyOneIn) {
  int64_t ann = person("ann@example.com");
  // Two requests may miss each other in a single round, so the race is run five times, each with a
  // new code.
  for (int round = 0; round < 5; round++) {
    std::string code = codeFor(ann);
    int statuses[2] = {0, 0};
    // Each thread writes its own element and both are read after the joins, so no lock is needed.
    std::thread a([&] { statuses[0] = confirm(code)->status; });
    std::thread b([&] { statuses[1] = confirm(code)->status; });
    a.join();
    b.join();
    // Sorting puts the winner first whichever thread it was, since 200 and 303 are both below 401.
    // Round 0 is ann's first sign-in and gets the welcome page.
    std::sort(std::begin(statuses), std::end(statuses));
    EXPECT_EQ(statuses[0], round == 0 ? 200 : 303) << "round " << round;
    EXPECT_EQ(statuses[1], 401) << "round " << round;
  }
}

TEST_F(SignInDbTest, TheSignInFormTakesACodeOrASessionValue) {
  int64_t ann = person("ann@example.com"), off = person("off@example.com", false);
  auto page = request("GET", "/login");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("kelvane git setup http://kelvane.test/git"));
  EXPECT_THAT(page->body, HasSubstr("kelvane login"));
  // This fixture has no single sign-on settings, so the page must not offer it.
  EXPECT_THAT(page->body, Not(HasSubstr("/sso/start")));

  std::string live =
      signSession(key(), ann, std::chrono::system_clock::now() + std::chrono::hours(1));
  struct Case {
    std::string what, body;
    int status;
    std::string_view text;
  };
  // The cases run in order on the same accounts. The first is ann's first sign-in, yet the form
  // redirects where the link would show the welcome page. A session value can be used again,
  // unlike a code.
  const Case cases[] = {
      {"a login code", "code=" + codeFor(ann), 303, ""},
      {"a session value", "code=" + live, 303, ""},
      {"the same session value again", "code=" + live, 303, ""},
      {"nothing", "code=", 401, kCodeNotLive},
      {"garbage", "code=%3Cscript%3E", 401, kCodeNotLive},
      {"an expired session value",
       "code=" +
           signSession(key(), ann, std::chrono::system_clock::now() - std::chrono::seconds(1)),
       401, kCodeNotLive},
      {"a deactivated account's code", "code=" + codeFor(off), 403, kAccountNotActive},
  };
  for (const auto& c : cases) {
    auto r = request("POST", "/login", {kOurs}, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 303) {
      EXPECT_TRUE(r->headers.get("Set-Cookie").starts_with("kelvane_session=")) << c.what;
    } else {
      EXPECT_THAT(r->body, HasSubstr(std::string(c.text))) << c.what;
      EXPECT_THAT(r->body, Not(HasSubstr("&lt;script"))) << "the field is not echoed";
    }
  }
  // Of the seven posts one leaves a row: the accepted login code. Session values are not recorded,
  // and the deactivated account's code is refused before it is spent.
  EXPECT_EQ(count("SELECT 1 FROM login_code"), 1) << "only the code is spent";
  EXPECT_EQ(count("SELECT 1 FROM token"), 0) << "the form never shows the welcome page";
}

TEST_F(SignInDbTest, TheSignInFormRefusesOtherOriginsAndHugeBodies) {
  int64_t ann = person("ann@example.com");
  std::string code = codeFor(ann);
  // The last set is empty: a write that says nothing about where it comes from is refused just
  // like one from another site.
  const testing::Headers origins[] = {
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "http://evil.test"}},
      {},
  };
  for (const auto& h : origins) {
    auto r = request("POST", "/login", h, "code=" + code);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "cross-origin write refused\n");
  }
  // The field name brings the body to 65541 bytes, just over 64 KiB.
  auto huge = request("POST", "/login", {kOurs}, "code=" + std::string(64 * 1024, 'A'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(count("SELECT 1 FROM login_code"), 0);
  // The same code was sent in the three refused posts; that it still works shows they were turned
  // away before it was spent.
  EXPECT_EQ(request("POST", "/login", {kOurs}, "code=" + code)->status, 303) << "still live";
}

TEST_F(SignInDbTest, ADatabaseThatCannotAnswerIsAServerErrorNeverARefusal) {
  int64_t ann = person("ann@example.com");
  std::string code = codeFor(ann), token = tokenOf(ann);
  auto s = session(ann);
  // Renaming a table makes statements that use it fail while the connection stays up, so each step
  // of a sign-in can be broken alone. The name is put back before the next step is tried.
  must("ALTER TABLE login_code RENAME TO login_code_away");
  auto r = confirm(code);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(r->body, HasSubstr("spending login code: "));
  must("ALTER TABLE login_code_away RENAME TO login_code");
  must("ALTER TABLE audit_event RENAME TO audit_event_away");
  // The same code gets past the spending step this time, so the earlier 500 did not use it up.
  r = confirm(code);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(r->body, HasSubstr("counting logins: "));
  must("ALTER TABLE audit_event_away RENAME TO audit_event");

  must("ALTER TABLE account RENAME TO account_away");
  struct Case {
    std::string what, method, target;
    testing::Headers headers;
    std::string body;
  };
  // Codes can still be signed with the account table away, since signing asks nothing of the
  // database. The last two cases show that a session cookie and a bearer token also depend on that
  // table, and that its loss must read as 500 and not as a bad credential.
  const Case cases[] = {
      {"the link", "GET", "/login/confirm?code=" + codeFor(ann), {}, ""},
      {"the form", "POST", "/login", {kOurs}, "code=" + codeFor(ann)},
      {"a page", "GET", "/nowhere", {s}, ""},
      {"the API", "GET", "/api/changes", {{"Authorization", "Bearer " + token}}, ""},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 500) << c.what;
    EXPECT_EQ(r->headers.get("Set-Cookie"), "") << c.what;
  }
  must("ALTER TABLE account_away RENAME TO account");
}

// A guesser at codes is stopped: past the limit of failed attempts a minute, from one address
// or at one account from many, every attempt is answered 429, a good code included (and not
// spent). The log tells of it without the codes.
class SignInLimitDbTest : public SignInDbTest {
 protected:
  // A limit of 3 lets a few requests reach it.
  Config config() override {
    Config c = SignInDbTest::config();
    c.signInLimit = 3;
    return c;
  }
  // The client's address as the front forwards it: believed only on the front's socket.
  static std::pair<std::string, std::string> from(const std::string& address) {
    return {"X-Forwarded-For", address};
  }
  // The counterpart of confirm() through the front's socket, where the forwarded address is
  // believed and a test can choose who the client is.
  std::optional<farmer::testing::RawResponse> confirmFromFront(const std::string& code,
                                                               testing::Headers h = {}) {
    return fromFront("GET", "/login/confirm?code=" + code, std::move(h));
  }
};

TEST_F(SignInLimitDbTest, FailedAttemptsPerAddressAndPerAccountAreLimited) {
  farmer::testing::LogCapture log;
  int64_t ann = person("ann@example.com"), bob = person("bob@example.com");
  std::string forged = codeFor(ann);
  // The tag is wrong but the code still names ann, so each failure counts against her account as
  // well as against the address.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  // Three wrong codes from one address, by link and by form.
  for (int i = 0; i < 3; i++) {
    auto r = i % 2 ? fromFront("POST", "/login", {kOurs, from("10.0.0.1")}, "code=" + forged)
                   : confirmFromFront("ZZZZ-2-3-" + std::to_string(i), {from("10.0.0.1")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << i;
  }
  // Bob's code is good and is refused twice below because of the address alone; the end of the
  // test needs it unspent.
  std::string good = codeFor(bob);
  struct Attempt {
    std::string what, address;
    bool form;
  };
  for (const Attempt& a : {Attempt{"link", "10.0.0.1", false}, Attempt{"form", "10.0.0.1", true}}) {
    auto r = a.form ? fromFront("POST", "/login", {kOurs, from(a.address)}, "code=" + good)
                    : confirmFromFront(good, {from(a.address)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429) << a.what;
    EXPECT_EQ(r->headers.get("Retry-After"), "60") << a.what;
    EXPECT_THAT(r->body, HasSubstr("too many sign-in attempts; wait a minute")) << a.what;
  }
  EXPECT_EQ(count("SELECT 1 FROM login_code"), 0) << "a refused attempt spends nothing";

  // With the forged code above, two more from two other addresses close ann's account, not
  // bob's.
  for (const char* address : {"10.0.1.1", "10.0.1.2"}) {
    // Each address fails once, far from its own limit, while ann's count goes from 1 to 3.
    auto r = confirmFromFront(forged, {from(address)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << address;
  }
  // A new good code from an address with no failures: what refuses it is the count on ann's
  // account.
  auto r = confirmFromFront(codeFor(ann), {from("10.0.1.4")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  r = confirmFromFront(good, {from("10.0.1.5")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "bob's first sign-in, from an address with no failures";

  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("at=signInLimit outcome=refusing limit=3"));
  EXPECT_THAT(text, Not(HasSubstr(forged)));
  EXPECT_THAT(text, Not(HasSubstr(good)));
}

}  // namespace
}  // namespace kelvane::farmer::accounts
