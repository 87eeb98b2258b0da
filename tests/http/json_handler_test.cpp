/*
 * Runs JSON-wrapped functions behind a loopback server and compares the status, body and content
 * type that a client gets back. The fixture holds the router, the server and the errors seen by
 * the error writer; its tests register their routes, call start() and then post bodies. Refused
 * bodies show themselves in two ways: an answer that starts with "bad request: ", and a call
 * counter that stays at zero. The last two tests do without the fixture: one writes JSON straight
 * from a handler, the other asks shapeError about function types and calls none of them.
 */
#include "http/json_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "http/router.h"
#include "http/testing.h"
#include "json_types.h"

namespace kelvane::http {
namespace {

using namespace std::chrono_literals;
using testing::roundTrip;
using testtypes::Item;
using testtypes::Query;

// Returned bare by /list and wrapped by /fails, so that is() can be tried on both forms of the
// same error.
const Error errNoRepo("no such repo");

class JsonHandlerTest : public ::testing::Test {
 protected:
  // Has to run before route(), which hands onError_ to json::handler at the moment of
  // registration.
  void SetUp() override {
    // Like the farmer's error writer: the error's text as a 500.
    onError_ = [this](const Context&, Response& resp, const Error& err) {
      // Keeps the error object, since the text sent to the client no longer tells which error it
      // came from.
      errors_.push_back(err);
      httpError(resp, 500, err.message());
    };
  }
  template <class F>
  void route(std::string path, F fn) {
    router_.handle(std::move(path), json::handler(std::move(fn), onError_));
  }
  void start() {
    // Port 0 lets the system pick a free port, which post() then asks the server for.
    server_ = std::make_unique<Server>(router_.handler());
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
  }
  // Needs start() to have run, because the port comes from server_. Callers assert that the
  // optional holds a response before they look inside it.
  std::optional<testing::RawResponse> post(std::string path, std::string body) {
    return roundTrip(server_->port(), "POST", path, {{"Content-Type", "application/json"}}, body);
  }
  void TearDown() override {
    // server_ is null if a test ends before start() has built it.
    if (server_) server_->stop();
  }

  // Members are destroyed in reverse order: server_ goes first, then the router, the error list
  // and the writer that its handlers use.
  json::ErrorWriter onError_;
  std::vector<Error> errors_;
  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(JsonHandlerTest, ShapesAndAnswers) {
  int calls = 0;
  route("/list", [&](Context& ctx, Query q) -> Result<std::vector<Item>> {
    ++calls;
    if (q.Repo != "web") return fail(errNoRepo);
    std::vector<Item> out;
    // Limit 2 gives web-1 and web-2. With Limit left at its default of 0 the loop does not run and
    // the list is empty.
    for (int64_t i = 1; i <= q.Limit; ++i) out.push_back({i, q.Repo + "-" + std::to_string(i)});
    return out;
  });
  // Takes no JSON value, so the empty body in the table is no error. A function with a value
  // parameter refuses an empty body, as BadBodiesNeverReachTheFunction shows.
  route("/nothing", [&] { ++calls; });
  route("/status", [&](const Context&) -> Status { return ok(); });
  // wrap() puts "listing: " in front of the text, yet is() must still find errNoRepo in the
  // result.
  route("/fails", [&](Query) -> Status { return fail(wrap("listing", errNoRepo)); });
  // An absent list is answered as [], the same as an empty one, so a client gets a list in both
  // cases. /absent2 asks for the same when the optional sits inside a successful Result.
  route("/absent", []() -> std::optional<std::vector<Item>> { return std::nullopt; });
  route("/absent2", [](Context&) -> Result<std::optional<std::vector<int>>> {
    return std::optional<std::vector<int>>();
  });
  route("/empty", [] { return std::vector<Item>(); });
  route("/echo", [](Item it) { return it; });
  route("/path", [](Request& req) {
    return std::map<std::string, std::string>{{"path", req.path()}};
  });
  start();

  // status and want describe the whole answer, with the line feed that ends it. In the first case
  // "LIMIT" must fill Limit and "extra" must be skipped along with the object nested in it.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      // Keys match regardless of case; unknown keys are ignored; keys keep their order.
      {"/list", R"({"repo":"web","LIMIT":2,"extra":[1,{"x":2}]})", 200,
       R"([{"ID":1,"Name":"web-1"},{"ID":2,"Name":"web-2"}])"
       "\n"},
      {"/list", R"({"Repo":"nope"})", 500, "no such repo\n"},
      {"/nothing", "", 200, "{\"message\":\"ok\"}\n"},
      {"/status", "", 200, "{\"message\":\"ok\"}\n"},
      {"/fails", "{}", 500, "listing: no such repo\n"},
      {"/absent", "", 200, "[]\n"},
      {"/absent2", "", 200, "[]\n"},
      {"/empty", "", 200, "[]\n"},
      {"/echo", R"({"id":7,"name":"<b>&amp;</b>"})", 200,
       R"({"ID":7,"Name":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"
       "\n"},
      // White space may follow the value; anything else is refused, not left unread.
      {"/echo", "{\"name\":\"a\"} \r\n", 200,
       R"({"ID":0,"Name":"a"})"
       "\n"},
      {"/echo", R"({"name":"a"} {"name":"b"} garbage)", 500,
       "bad request: unexpected data after the JSON value\n"},
      {"/path", "", 200,
       R"({"path":"/path"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->headers.get("Content-Type"),
              c.status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
  }
  // /list ran twice, once failing inside the function, and /nothing ran once; the other routes do
  // not count.
  EXPECT_EQ(calls, 3);
  // The function's error reaches the error writer itself, not a copy of its text.
  ASSERT_EQ(errors_.size(), 3u);
  // The errors stand in table order: /list with repo "nope", then /fails, then the trailing data
  // sent to /echo. The third comes from reading the body, not from a function, so it is not
  // compared with errNoRepo.
  EXPECT_TRUE(is(errors_[0], errNoRepo));
  EXPECT_TRUE(is(errors_[1], errNoRepo));
}

// A string the database could not store as text never reaches the function: a zero byte
// (only \u0000 can put one there) or invalid UTF-8, in a value or a key, however long the
// string. The refusal names the field.
TEST_F(JsonHandlerTest, TextThatIsNotTextIsRefused) {
  int calls = 0;
  router_.handle("/item", withBodyLimit(8 << 20, json::handler(
                                                     [&](Item) {
                                                       ++calls;
                                                       // A default Status counts as success, which gives
                                                       // the accepted text at the end its 200.
                                                       return Status();
                                                     },
                                                     onError_)));
  start();
  // The zero byte comes after 100,000 good characters, so a check that looked at just the start of
  // a string would miss it.
  const std::string longText(100000, 'a');
  // want is the message after the "bad request: " prefix. Tags is no member of Item and is refused
  // all the same, so unknown fields are checked too. The lone surrogate is plain ASCII in the body
  // and turns bad only when its escape is decoded. The bare string has no field to name, hence
  // "the body" in its message.
  struct Case {
    std::string what, body, want;
  } cases[] = {
      {"zero byte", R"({"ID":1,"Name":"a\u0000b"})", R"(field "Name" holds a zero byte)"},
      {"zero byte in a long string", R"({"Name":")" + longText + R"(\u0000"})",
       R"(field "Name" holds a zero byte)"},
      {"zero byte in a list", R"({"Name":"x","Tags":["ok","\u0000"]})",
       R"(field "Tags" holds a zero byte)"},
      {"zero byte in a key", R"({"Na\u0000me":"x"})", "a field name holds a zero byte"},
      {"raw invalid byte", "{\"Name\":\"a\xff\"}", R"(field "Name" is not valid UTF-8)"},
      {"overlong form", "{\"Name\":\"\xc0\xaf\"}", R"(field "Name" is not valid UTF-8)"},
      {"lone surrogate", R"({"ID":2,"Name":"\ud800"})", R"(field "Name" is not valid UTF-8)"},
      {"invalid byte in a key",
       "{\"ID\":1,\"N\xff"
       "ame\":\"x\"}",
       "a field name is not valid UTF-8"},
      {"a bare string", R"("\u0000")", "the body holds a zero byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = post("/item", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "bad request: " + c.want + "\n");
  }
  EXPECT_EQ(calls, 0);
  // Text that only looks unusual is text.
  auto r = post("/item", R"({"Name":"\u00e9\ud83d\ude00 \u0001"})");
  // The escapes stand for é, an emoji written as a full surrogate pair, and the control character
  // 1. Unlike half a pair or a zero byte, these pass.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(calls, 1);
}

// Long strings are read apart from the rest of the body; they must come out exactly as a plain
// parse of the same body gives them, wherever they stand and whatever they hold.
TEST_F(JsonHandlerTest, LongStringsDecodeAsTheyRead) {
  std::string plain(100000, 'a');
  std::string escaped;
  // Each round is 13 bytes in the body and 8 once decoded, so a length taken from the raw text
  // would be wrong for the result.
  for (int i = 0; i < 20000; i++) escaped += R"(x\"y\\z\/\n\t)";
  std::string unicode;
  // Mixes escapes with a raw ü: 20 bytes a round in the body, 8 bytes of UTF-8 once decoded.
  for (int i = 0; i < 20000; i++) unicode += R"(\u00e9\ud83d\ude00ü)";
  std::optional<Item> got;
  // The raised limit is needed: the fourth body holds about 1,220,000 bytes of long strings, more
  // than the 1 MiB that BodyLimits in server_test.cpp shows as the default.
  router_.handle("/item",
                 withBodyLimit(8 << 20, json::handler([&](Item it) { got = it; }, onError_)));
  start();
  // The fourth body places long strings in a key, in a list under a key that Item lacks, and in
  // Name itself, with ID still to be read after them.
  const std::vector<std::string> bodies = {
      R"({"Name":")" + plain + R"(","ID":7})",
      R"({"Name":")" + escaped + R"(","ID":8})",
      R"({"Name":")" + unicode + R"(","ID":9})",
      R"({")" + plain + R"(":")" + escaped + R"(","Other":[")" + plain + R"(",")" + unicode +
          R"("],"Name":")" + escaped + plain + R"(","ID":10})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    // Cleared so that a function that was not called cannot pass with the item of the body before.
    got.reset();
    auto r = post("/item", body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
    // Each body has one closing brace, its last character, so the cut keeps the whole text.
    auto want = nlohmann::json::parse(body.substr(0, body.find('}') + 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, want["ID"].get<int64_t>());
    // EXPECT_EQ would print both strings on a failure, hundreds of thousands of characters long.
    EXPECT_TRUE(got->Name == want["Name"].get<std::string>());
  }
  // A long string does not hide what is wrong around it.
  for (std::string body :
       {R"({"Name":")" + plain + R"(" "ID":1})", R"({"Name":")" + plain + R"(\q","ID":1})",
        R"({"Name":")" + plain, R"({"ID":11,"Name":"short"} ")" + plain + R"(" trailing)"}) {
    // The four bodies have, in order, a missing comma after the long string, an unknown escape at
    // its end, no end at all, and a second value after a complete object.
    auto r = post("/item", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.starts_with("bad request: ")) << r->body.substr(0, 200);
  }
}

TEST_F(JsonHandlerTest, BadBodiesNeverReachTheFunction) {
  int calls = 0;
  route("/echo", [&](Item it) {
    ++calls;
    return it;
  });
  router_.handle("/small", withBodyLimit(8, json::handler([&](Item it) { ++calls; }, onError_)));
  start();
  // Not JSON, a string where ID needs a number, nothing at all, an object cut short, and a list
  // where an object is needed. The last is valid JSON and is refused by field() in json_types.cpp.
  for (std::string body : {"nope", R"({"ID":"seven"})", "", R"({"Name": )", "[1,2]"}) {
    SCOPED_TRACE(body);
    auto r = post("/echo", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.starts_with("bad request: ")) << r->body;
  }
  // Deep nesting must not exhaust a connection thread's small stack.
  auto deep = post("/echo", std::string(500000, '[') + std::string(500000, ']'));
  // The body is 1,000,000 bytes, just below the default limit of 1,048,576, so it is refused for
  // its content with a 500 and not for its size with a 413.
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 500);
  EXPECT_TRUE(deep->body.starts_with("bad request: ")) << deep->body;
  // This body has 23 bytes against a limit of 8. onError_ answers 500, so the 413 shows that an
  // oversized body gets a status of its own.
  auto big = post("/small", R"({"Name":"far too long"})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(calls, 0);
}

TEST(JsonWrite, EscapesMarkupAndEndsWithLineFeed) {
  Router router;
  router.handle("/w", [](Request& req, Response& resp) {
    json::write(req.context(), resp, 201,
                std::map<std::string, std::vector<std::string>>{
                    {"a", {"<script>", "x&y", "\"q\"\n"}}, {"b", {}}});
  });
  Server server(router.handler());
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  auto r = roundTrip(server.port(), "GET", "/w");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"a":["\u003cscript\u003e","x\u0026y","\"q\"\n"],"b":[]})"
                     "\n");
}

// Neither function is called. The next test uses their types, to try function pointers beside
// lambdas.
Result<Item> takesOne(Query) { return Item{}; }
int variadic(int, ...) { return 0; }

// A leading Context or Request does not count as input, so ok1 and ok3 pass with one value after
// it and ctxAndTwo fails with two. Of two results the second must be an error, which rules out the
// pair with a string. A type that is no function at all, such as int, gets the same message as a
// variadic one.
TEST(JsonHandlerShape, RejectsWhatCannotBeServed) {
  auto ok1 = [](Context&, Query) -> Result<Item> { return Item{}; };
  auto ok2 = [](const Context&) {};
  auto ok3 = [](Request&, Item) { return 1; };
  auto twoInputs = [](Query, Query) {};
  auto ctxAndTwo = [](Context&, Query, Item) -> Status { return ok(); };
  auto valueAndText = [] { return std::pair<Item, std::string>(); };
  auto threeResults = [] { return std::tuple<int, int, Error>(0, 0, Error("x")); };
  EXPECT_EQ(json::shapeError<decltype(ok1)>(), nullptr);
  EXPECT_EQ(json::shapeError<decltype(ok2)>(), nullptr);
  EXPECT_EQ(json::shapeError<decltype(ok3)>(), nullptr);
  EXPECT_EQ(json::shapeError<decltype(&takesOne)>(), nullptr);
  // shapeError gives a C string, or null for a shape that can be served; EXPECT_STREQ compares the
  // characters, where EXPECT_EQ would compare addresses.
  EXPECT_STREQ(json::shapeError<decltype(twoInputs)>(), "too many params in ");
  EXPECT_STREQ(json::shapeError<decltype(ctxAndTwo)>(), "too many params in ");
  EXPECT_STREQ(json::shapeError<decltype(&variadic)>(), "need nonvariadic func in ");
  EXPECT_STREQ(json::shapeError<int>(), "need nonvariadic func in ");
  EXPECT_STREQ(json::shapeError<decltype(valueAndText)>(), "second return value must be error in ");
  EXPECT_STREQ(json::shapeError<decltype(threeResults)>(), "need at most two return values in ");
}

}  // namespace
}  // namespace kelvane::http
