/*
 * Drives BoxAPI against a loopback FakeFarmer and checks both directions: what a call puts on the
 * wire, and how an answer or a failure comes back. The first two tests need no server and pin down
 * the error values: the status carried inside an Error, and the split between temporary and
 * lasting failures. The later ones read requests back through seen(), which lists them in order of
 * arrival, so the indexes follow the order of the calls.
 */
#include "runner/box_api.h"

#include <gtest/gtest.h>

#include "fake_farmer.h"
#include "httpclient/client.h"

namespace kelvane::runner {
namespace {

using namespace std::chrono_literals;
using testing::FakeFarmer;

TEST(BoxAPI, StatusErrorText) {
  EXPECT_EQ(httpStatusError(401, "POST", "/box-ping").message(), "401 POST /box-ping");
  EXPECT_EQ(httpStatusError(500, "", "").message(), "500");
  EXPECT_EQ(httpStatusOf(wrap("ping failed", httpStatusError(503, "POST", "/x"))), 503);
  EXPECT_EQ(httpStatusOf(Error("503 POST /x")), std::nullopt);  // never by text
}

// A 502 or 503 and a connection that timed out, ended early or was reset count as temporary; a
// 500, a 401, a failed connect and a cancellation do not. The transport cases are told apart by
// the kind attached to the Error, so the refused one, which has only text, is not temporary.
TEST(BoxAPI, TemporaryErrors) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"502", httpStatusError(502, "POST", "/box-ping"), true},
      {"503 wrapped", wrap("failed", httpStatusError(503, "POST", "/box-ping")), true},
      {"500", httpStatusError(500, "POST", "/box-ping"), false},
      {"401", httpStatusError(401, "POST", "/box-ping"), false},
      {"time-out", wrap("failed to POST /box-longpoll", Error("timed out", &httpclient::kTimeout)),
       true},
      {"end of input", Error("empty reply", &httpclient::kEndOfInput), true},
      {"reset", Error("reset", &httpclient::kConnectionReset), true},
      {"refused", Error("failed to connect"), false},
      {"canceled", errCanceled, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTemporaryError(c.err), c.want) << c.name;
}

TEST(BoxAPI, RequestsCarryTheTokenAndJSON) {
  FakeFarmer f([](const testing::Seen& s, const Context&) -> FakeFarmer::Answer {
    // The long-poll answer spells its keys in lower case and the live-poll answer capitalises
    // them; both must decode into the same Job fields.
    if (s.path == "/box-longpoll") {
      return {
          200,
          "{\"id\":\"b1\",\"job\":{\"repo\":\"web\",\"sha\":\"ab\",\"dir\":\"/\",\"name\":\"t\"}}"};
    }
    if (s.path == "/box-livepoll")
      return {200, "{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"\"}"};
    return {};
  });
  Timing t;
  BoxAPI api(f.url(), "tok", t);
  Context ctx = Context::background();
  ASSERT_TRUE(api.ping(ctx, {.ID = "b1", .Host = "h"}));
  auto state = api.longPoll(ctx, {.ID = "b1", .Job = {}});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->Job, (core::Job{"web", "ab", "/", "t"}));
  auto live = api.livePoll(ctx, "b1");
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(live->empty());
  ASSERT_TRUE(api.liveSend(ctx, "b1", {"web", "ab", "/x", "t"}, "chunk", true));

  auto seen = f.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/box-ping");
  EXPECT_EQ(seen[0].body, "{\"ID\":\"b1\",\"Host\":\"h\"}");
  EXPECT_EQ(seen[0].contentType, "application/json; charset=utf-8");
  EXPECT_EQ(seen[2].body, "{\"ID\":\"b1\"}");
  for (const auto& s : seen) EXPECT_EQ(s.boxToken, "tok") << s.path;
  // A chunk travels as the raw body with its job in headers, not as JSON, and the final argument
  // true becomes X-Done: 1. The fake farmer records these headers in a fixed order of its own, so
  // the comparison covers presence and value, not their order on the wire.
  EXPECT_EQ(seen[3].body, "chunk");
  EXPECT_EQ(seen[3].contentType, "text/plain; charset=utf-8");
  std::vector<std::pair<std::string, std::string>> want = {{"Box-ID", "b1"},  {"Job-Repo", "web"},
                                                           {"Job-SHA", "ab"}, {"Job-Dir", "/x"},
                                                           {"Job-Name", "t"}, {"X-Done", "1"}};
  EXPECT_EQ(seen[3].jobHeaders, want);

  // Without a token, no Box-Token header at all.
  BoxAPI anonymous(f.url(), "", t);
  ASSERT_TRUE(anonymous.ping(ctx, {.ID = "b1", .Host = "h"}));
  EXPECT_EQ(f.seen().back().boxToken, "");
}

TEST(BoxAPI, Failures) {
  FakeFarmer f([](const testing::Seen& s, const Context&) -> FakeFarmer::Answer {
    if (s.path == "/box-ping") return {401, "unauthorized\n"};
    if (s.path == "/box-longpoll") return {200, "not json"};
    if (s.path == "/box-livesend") return {500, "whatever"};
    return {503, "busy"};
  });
  Timing t;
  BoxAPI api(f.url(), "tok", t);
  Context ctx = Context::background();
  auto ping = api.ping(ctx, {.ID = "b1", .Host = "h"});
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), "401 POST /box-ping");
  EXPECT_FALSE(isTemporaryError(ping.error()));
  // The status here is 200; it is the body, which does not decode, that makes the call fail.
  auto poll = api.longPoll(ctx, {.ID = "b1", .Job = {}});
  ASSERT_FALSE(poll);
  auto status = api.runStatus(ctx, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "503 POST /box-runstatus");
  EXPECT_TRUE(isTemporaryError(status.error()));
  // Any answer to a chunk counts as delivered.
  EXPECT_TRUE(api.liveSend(ctx, "b1", {"web", "ab", "/", "t"}, "x", false));

  // Nothing is expected to listen on this port, so no answer arrives at all. That is when liveSend
  // must fail, unlike with the 500 above.
  BoxAPI nowhere("http://127.0.0.1:1", "tok", t);
  auto down = nowhere.ping(ctx, {.ID = "b1", .Host = "h"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("failed to POST /box-ping: "))
      << down.error().message();
  EXPECT_FALSE(nowhere.liveSend(ctx, "b1", {"web", "ab", "/", "t"}, "x", false));

  // A job whose directory would break the headers is never sent.
  const size_t before = f.seen().size();
  // Sent as it stands, the CR LF would end Job-Dir early and add a line X-Done: 1, although the
  // final argument is false.
  auto bad = api.liveSend(ctx, "b1", {"web", "ab", "/a\r\nX-Done: 1", "t"}, "x", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to build request /box-livesend: invalid value for header Job-Dir");
  EXPECT_EQ(f.seen().size(), before);
}

TEST(BoxAPI, ALongPollThatOutlastsTheClientIsTemporary) {
  FakeFarmer f([](const testing::Seen&, const Context& ctx) -> FakeFarmer::Answer {
    // The hold is fifty times the client's 200ms limit, so the poll ends by the client's time-out
    // and not by the answer.
    ctx.waitFor(10s);
    return {};
  });
  Timing t;
  t.longTimeout = 200ms;
  BoxAPI api(f.url(), "tok", t);
  auto poll = api.longPoll(Context::background(), {.ID = "b1", .Job = {}});
  ASSERT_FALSE(poll);
  EXPECT_TRUE(isTemporaryError(poll.error())) << poll.error().message();
}

}  // namespace
}  // namespace kelvane::runner
