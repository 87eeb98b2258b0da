/*
 * Drives a real Server through a test client and checks routing, methods, request parsing, limits,
 * streaming, cancellation and shutdown by what goes over the connection. Fixture tests fill the
 * router, call start(), and use roundTrip for a single exchange or Conn where they must control
 * the bytes, the pipelining or the moment of closing. Handlers run beside the test, so the two
 * meet through promises, atomics and a latch. Two tests build their own servers: one starts with
 * no descriptors left, the other listens on a Unix socket.
 */
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "http/router.h"
#include "http/testing.h"

namespace kelvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::roundTrip;

// A server on a free loopback port serving a router that the test fills before start().
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 asks the system for a free port; the second check makes sure that port() reports the
  // one chosen and not the 0 asked for.
  void start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(router_.handler(), opts);
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    ASSERT_NE(server_->port(), 0);
    server_->start();
  }
  void TearDown() override {
    // server_ is null if a test ends before start().
    if (server_) server_->stop();
  }
  // Valid after start(), which creates the server.
  uint16_t port() const { return server_->port(); }

  // Declared before server_ and therefore destroyed after it.
  Router router_;
  std::unique_ptr<Server> server_;
};

// The text is captured by value because the handler is used long after this call has returned.
Handler answer(std::string text) {
  return [text](Request&, Response& resp) { (void)resp.send(200, text); };
}

TEST_F(ServerTest, RoutesExactSubtreeRedirectAndNotFound) {
  router_.handle("/", answer("root"));
  router_.handle("/deploys", answer("deploys exact"));
  router_.handle("/deploys/", answer("deploys tree"));
  router_.handle("/checks/", answer("checks tree"));
  router_.handle("/checks/deep/", answer("checks deep"));
  router_.handle("/wake", answer("wake"));
  Router inner;  // no catch-all: unknown paths are 404
  inner.handle("/inner/a/", answer("inner a"));
  // The inner router is given the whole path, not the part after /inner/, which is why its own
  // pattern repeats the prefix.
  router_.handle("/inner/", inner.handler());
  start();

  // The longest matching pattern wins, so /checks/deep/x goes to the deeper tree. A tree without
  // an exact pattern of its own redirects to the form with the slash and carries the query over
  // undecoded; /deploys has one and is answered directly. /wake/ does not match the exact /wake
  // and falls to the root. Doubled slashes and dot segments are redirected to the clean path.
  struct Case {
    std::string target;
    int status;
    std::string body;  // expected body, or the Location for redirects
  } cases[] = {
      {"/", 200, "root"},
      {"/anything/else", 200, "root"},
      {"/deploys", 200, "deploys exact"},
      {"/deploys/", 200, "deploys tree"},
      {"/deploys/12", 200, "deploys tree"},
      {"/checks/", 200, "checks tree"},
      {"/checks/7", 200, "checks tree"},
      {"/checks/deep/x", 200, "checks deep"},
      {"/checks/deep", 301, "/checks/deep/"},
      {"/checks", 301, "/checks/"},
      {"/checks?x=1&y=%2F", 301, "/checks/?x=1&y=%2F"},
      {"/wake", 200, "wake"},
      {"/wake/", 200, "root"},
      {"/checks//7", 301, "/checks/7"},
      {"/checks/../wake", 301, "/wake"},
      {"/inner/a/b", 200, "inner a"},
      {"/inner/b", 404, "404 page not found\n"},
      {"/a%20b", 200, "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = roundTrip(port(), "GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r->headers.get("Location"), c.body);
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
  auto nf = roundTrip(port(), "GET", "/inner/zzz");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, RoutesWithMethodsAnswerOthers405WithAllow) {
  int reached = 0;
  // text is copied into the handler because it is gone once counted returns; reached is shared by
  // reference so that the test sees the count.
  auto counted = [&](std::string text) -> Handler {
    return [&reached, text](Request&, Response& resp) {
      ++reached;
      (void)resp.send(200, text);
    };
  };
  router_.handle("/page", {"GET", "HEAD"}, counted("page"));
  router_.handle("/form", {"GET", "HEAD", "POST"}, counted("form"));
  router_.handle("/confirm", {"GET"}, counted("confirm"));
  router_.handle("/tree/", {"POST"}, counted("tree"));
  router_.handle("/any", counted("any"));
  start();

  // Nothing is added to the list given at registration: GET alone does not bring HEAD with it, as
  // /confirm shows, and OPTIONS is refused like any other method. The Allow header repeats the
  // methods in the order they were registered.
  struct Case {
    std::string method, target;
    int status;
    std::string allow;  // the Allow header of a 405
  } cases[] = {
      {"GET", "/page", 200, ""},
      {"HEAD", "/page", 200, ""},
      {"POST", "/page", 405, "GET, HEAD"},
      {"DELETE", "/page", 405, "GET, HEAD"},
      {"OPTIONS", "/page", 405, "GET, HEAD"},
      {"POST", "/form", 200, ""},
      {"PUT", "/form", 405, "GET, HEAD, POST"},
      {"POST", "/tree/x/y", 200, ""},
      {"GET", "/tree/x", 405, "POST"},
      {"HEAD", "/confirm", 405, "GET"},
      {"DELETE", "/any", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    int before = reached;
    auto r = roundTrip(port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.get("Allow"), c.allow);
    // A refused method never reaches the handler.
    EXPECT_EQ(reached - before, c.status == 405 ? 0 : 1);
    // An answer to HEAD carries no body, so there is no text to compare.
    if (c.status == 405 && c.method != "HEAD") {
      EXPECT_EQ(r->body, "method not allowed\n");
    }
  }
}

TEST_F(ServerTest, GuardsRunInOrderBeforeTheHandler) {
  std::string trail;
  // Three layers: mark() makes a Wrapper, the Wrapper takes the next handler, and the handler it
  // returns adds its name to trail. A guard that does not pass answers 401 itself and leaves next
  // uncalled, which ends the chain.
  auto mark = [&](std::string name, bool pass) -> Wrapper {
    return [&trail, name, pass](Handler next) -> Handler {
      return [&trail, name, pass, next](Request& req, Response& resp) {
        trail += name;
        if (!pass) return httpError(resp, 401, "unauthorized");
        next(req, resp);
      };
    };
  };
  router_.handle("/open", guarded(answer("ok"), {mark("a", true), mark("b", true)}));
  router_.handle("/shut", guarded(answer("ok"), {mark("a", false), mark("b", true)}));
  start();
  EXPECT_EQ(roundTrip(port(), "GET", "/open")->body, "ok");
  EXPECT_EQ(trail, "ab");
  auto r = roundTrip(port(), "GET", "/shut");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "unauthorized\n");
  // trail is not cleared between the requests: /open added "ab", /shut added a single "a", so
  // guard b did not run after the refusal.
  EXPECT_EQ(trail, "aba");
}

TEST_F(ServerTest, RequestParts) {
  // Carries the values out of the handler, so that the comparisons run in the test itself. A
  // promise can be set once, which limits this route to a single request.
  std::promise<std::map<std::string, std::string>> seen;
  router_.handle("/p/", [&](Request& req, Response& resp) {
    std::map<std::string, std::string> m;
    m["method"] = req.method();
    m["path"] = req.path();
    m["raw"] = req.rawQuery();
    m["q.a"] = req.queryValue("a");
    // Falls back to "?" unless both values of b were found, so a lost one fails the comparison
    // below instead of indexing past the end.
    m["q.b"] = req.query().all("b").size() == 2 ? req.query().all("b")[1] : "?";
    m["header"] = req.header("x-custom-thing");
    m["cookie"] = req.cookie("kelvane_session").value_or("<none>");
    m["cookie2"] = req.cookie("other").value_or("<none>");
    m["missing"] = req.cookie("nope").value_or("<none>");
    m["form.name"] = req.formValue("name");
    m["form.a"] = req.formValue("a");
    m["post.a"] = req.postFormValue("a");
    m["peer"] = req.remoteAddr().substr(0, 10);
    m["host"] = req.host();
    seen.set_value(m);
    (void)resp.send(204, "");
  });
  start();
  std::string body = "name=J%C3%BCrgen+K&a=from-body";
  // The slash is written as %2F and must come out decoded in path(), while rawQuery() stays as
  // sent. In b the plus means a space and %21 an exclamation mark. The pair "bad cookie=1" is
  // there to show that the cookies before it are still read.
  auto r = roundTrip(port(), "POST", "/p/x%2Fy?a=1&b=2&b=x+y%21",
                     {{"X-Custom-Thing", "v1"},
                      {"Cookie", "kelvane_session=abc123; other=\"quoted\"; bad cookie=1"},
                      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                     body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  auto m = seen.get_future().get();
  EXPECT_EQ(m["method"], "POST");
  EXPECT_EQ(m["path"], "/p/x/y");
  EXPECT_EQ(m["raw"], "a=1&b=2&b=x+y%21");
  EXPECT_EQ(m["q.a"], "1");
  EXPECT_EQ(m["q.b"], "x y!");
  EXPECT_EQ(m["header"], "v1");
  EXPECT_EQ(m["cookie"], "abc123");
  EXPECT_EQ(m["cookie2"], "quoted");
  EXPECT_EQ(m["missing"], "<none>");
  // %C3%BC is the UTF-8 form of ü and the plus is a space.
  EXPECT_EQ(m["form.name"], "Jürgen K");
  EXPECT_EQ(m["form.a"], "from-body");  // the body's value comes before the query's
  EXPECT_EQ(m["post.a"], "from-body");
  EXPECT_EQ(m["peer"], "127.0.0.1:");
  // The headers above name no host; this one comes from roundTrip.
  EXPECT_EQ(m["host"], "test");
}

// A path, query value or form field that is not text (a zero byte, invalid UTF-8) is
// refused 400 with its name before any handler runs; form fields fail parseForm, which every
// form handler asks first. The connection goes on serving.
TEST_F(ServerTest, ValuesThatAreNotTextAreRefusedNamingThem) {
  int calls = 0;
  router_.handle("/", [&](Request& req, Response& resp) {
    ++calls;
    // Form fields are checked here, inside the handler, so a bad one still adds to calls. A bad
    // path or query is refused before this point.
    if (auto st = req.parseForm(); !st) return httpError(resp, 400, st.error().message());
    (void)resp.send(200, "ok " + req.formValue("owner"));
  });
  start();
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  // %FF occurs nowhere in UTF-8, %C0%AF is an overlong form, and %E2%82 is a three-byte character
  // cut short. A bad query name is repeated with its byte written as \xff, so the refusal itself
  // stays readable. The last case shows that é, € and the control character 1 pass.
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"zero byte in a query value", "GET", "/api/changes?status=a%00b", "", 400,
       "query parameter \"status\" holds a zero byte\n"},
      {"invalid byte in a query value", "GET", "/api/changes?status=%FF", "", 400,
       "query parameter \"status\" is not valid UTF-8\n"},
      {"invalid byte in a query name", "GET", "/x?a%FF=1", "", 400,
       "query parameter name \"a\\xff\" is not valid UTF-8\n"},
      {"zero byte in the path", "GET", "/repo/a%00", "", 400, "request path holds a zero byte\n"},
      {"invalid path", "GET", "/repo/%C0%AF", "", 400, "request path is not valid UTF-8\n"},
      {"zero byte in a form field", "POST", "/settings", "do=add+repo&owner=a%00", 400,
       "form field \"owner\" holds a zero byte\n"},
      {"invalid form field", "POST", "/settings", "owner=%E2%82", 400,
       "form field \"owner\" is not valid UTF-8\n"},
      {"text", "POST", "/settings?x=%C3%A9", "owner=%E2%82%AC+%01", 200, "ok \xe2\x82\xac \x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r =
        roundTrip(port(), c.method, c.target, c.method == "POST" ? form : decltype(form){}, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want);
  }
  // The two bad forms and the good one; the five path and query refusals do not count.
  EXPECT_EQ(calls, 3) << "only form bodies reach the handler";
}

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  router_.handle(
      "/n", [](Request& req, Response& resp) { (void)resp.send(200, "n=" + req.queryValue("n")); });
  start();
  Conn c(port());
  // All three requests go out before an answer is read, so the server has to hold on to the later
  // ones and answer in order. The connection must outlive the first two and end after the third,
  // which asks for the close.
  c.send(
      "GET /n?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /n?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /n?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  for (std::string want : {"n=1", "n=2", "n=3"}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  EXPECT_TRUE(c.waitClosed(2s));
}

TEST_F(ServerTest, BodyLimits) {
  auto echoSize = [](Request& req, Response& resp) {
    auto body = req.readBody();
    // A body over its limit must reach the client as 413 with "request body too large", not as
    // this 500.
    if (!body) return httpError(resp, 500, body.error().message());
    (void)resp.send(200, std::to_string(body->size()));
  };
  router_.handle("/small", withBodyLimit(10, echoSize));
  router_.handle("/big", withBodyLimit(3 << 20, echoSize));
  router_.handle("/default", echoSize);
  start();

  // A limit includes its own value: 10 bytes pass a limit of 10, and 11 do not. The /default rows
  // fix the limit without a wrapper at 1 MiB, and /big shows that withBodyLimit can raise it as
  // well as lower it.
  struct Case {
    std::string path;
    size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {"/small", 10, false, 200},        {"/small", 11, false, 413},
      {"/small", 10, true, 200},         {"/small", 11, true, 413},
      {"/default", 1 << 20, false, 200}, {"/default", (1 << 20) + 1, false, 413},
      {"/big", 2 << 20, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    std::string body(c.size, 'x');
    std::optional<testing::RawResponse> r;
    if (c.chunked) {
      // Two chunks, so that the limit is crossed mid-stream.
      size_t half = c.size / 2;
      // For 11 bytes the chunks hold 5 and 6, so the first fits the limit of 10 and the sum does
      // not. Chunk sizes are written in hexadecimal, and a chunk of size 0 ends the body.
      char buf[64];
      std::string enc;
      snprintf(buf, sizeof buf, "%zx\r\n", half);
      enc += buf + body.substr(0, half) + "\r\n";
      snprintf(buf, sizeof buf, "%zx\r\n", c.size - half);
      enc += buf + body.substr(half) + "\r\n0\r\n\r\n";
      r = roundTrip(port(), "POST", c.path, {{"Transfer-Encoding", "chunked"}}, enc);
    } else {
      r = roundTrip(port(), "POST", c.path, {}, body);
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.status == 200 ? std::to_string(c.size) : "request body too large\n");
  }
}

TEST_F(ServerTest, ExpectContinueGetsTheGoAhead) {
  router_.handle("/up", [](Request& req, Response& resp) {
    auto body = req.readBody();
    (void)resp.send(200, body ? *body : "error");
  });
  start();
  Conn c(port());
  // Sends the headers alone. The five bytes of body are held back until the interim 100 has
  // arrived, and the final answer comes as a second response on the same connection.
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.read(2s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.send("hello");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, SlowClientIsCutOffWhileSendingHeaders) {
  router_.handle("/", answer("ok"));
  start({.headerTimeout = 300ms});

  Conn slow(port());
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its header block
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.waitClosed(3s));
  // The limit is 300 ms; the wide margin is for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // An idle keep-alive connection is closed the same way.
  Conn idle(port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = idle.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(idle.waitClosed(3s));

  // Handlers that take longer than the header limit are not cut off.
  router_.handle("/slow", [](Request&, Response& resp) {
    // Twice the header limit, so a timer still running during the handler would cut the answer
    // off.
    std::this_thread::sleep_for(600ms);
    (void)resp.send(200, "late");
  });
  auto late = roundTrip(port(), "GET", "/slow");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");
}

// Lets the test and a handler wait for each other.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Nothing sets it back, so a wait() after release() returns at once.
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is tested under the lock before waiting, so a release() that came first is not
    // lost, and a wake-up without cause does not end the wait. The result is false if the time ran
    // out.
    return cv.wait_for(lock, d, [&] { return open; });
  }
};

TEST_F(ServerTest, FlushedEventsReachTheClientBeforeTheHandlerEnds) {
  Latch clientGotFirst;
  // Atomic because the test reads it while the handler may still be running.
  std::atomic<bool> handlerDone{false};
  router_.handle("/stream", [&](Request&, Response& resp) {
    resp.headers().set("Content-Type", "text/event-stream");
    (void)resp.flush();
    (void)resp.write("data: one\n\n");
    (void)resp.flush();
    // Holds the handler between the two events. If the first flush kept its data back, readUntil
    // below would give up after 3 s with the handler still waiting here.
    clientGotFirst.wait(5s);
    (void)resp.write("data: two\n\n");
    (void)resp.flush();
    handlerDone = true;
  });
  start();
  Conn c(port());
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.readUntil("data: one\n\n", 3s);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_NE(first.find("data: one\n\n"), std::string::npos) << first;
  // Proves that the first event arrived while the handler was running, so the check has to come
  // before release().
  EXPECT_FALSE(handlerDone);
  clientGotFirst.release();
  // The chunk of size 0 marks the end of the stream without closing the connection.
  std::string rest = c.readUntil("0\r\n\r\n", 3s);
  EXPECT_NE(rest.find("data: two\n\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;

  // The connection carries on after a streamed answer.
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The latch is still open from the first round, so this time the handler runs through without
  // waiting.
  auto again = c.read(3s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "data: one\n\ndata: two\n\n");
}

TEST_F(ServerTest, StreamToHTTP10ClientEndsWithTheConnection) {
  router_.handle("/stream", [&](Request&, Response& resp) {
    (void)resp.write("a");
    (void)resp.flush();
    (void)resp.write("b");
  });
  start();
  Conn c(port());
  // HTTP/1.0 has no chunked encoding, and the length is unknown when flush() sends the headers, so
  // the closing of the connection marks the end of the body.
  c.send("GET /stream HTTP/1.0\r\n\r\n");
  auto r = c.read(3s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "ab");
}

TEST_F(ServerTest, ClientThatLeavesCancelsTheWaitingHandler) {
  std::promise<std::chrono::steady_clock::duration> waited;
  std::promise<void> started;
  router_.handle("/wait", [&](Request& req, Response& resp) {
    started.set_value();
    auto t0 = std::chrono::steady_clock::now();
    req.context().waitFor(10s);  // writes nothing while it waits
    waited.set_value(std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(req.context().done());
  });
  start();
  Conn c(port());
  c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client may leave only once the handler is running, or the test would not show that a
  // waiting handler is woken.
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  c.close();
  auto f = waited.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  f.get();
  // Measured from just before close(): the hang-up must end the wait within a second, where the
  // handler would otherwise sit out its 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(ServerTest, FailedStreamWriteCancelsTheContext) {
  std::promise<bool> result;
  std::promise<void> started;
  router_.handle("/stream", [&](Request& req, Response& resp) {
    (void)resp.flush();
    // Set after the flush, so the answer has begun before the client leaves.
    started.set_value();
    // Keep writing until the client is gone; the context must end with the failure.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      // Writes can go on succeeding for a while after the client has gone, because the data first
      // lands in socket buffers. Hence the loop, which ends at the first failure or after 5 s.
      if (!resp.write(std::string(1024, 'x')) || !resp.flush()) break;
      std::this_thread::sleep_for(5ms);
    }
    result.set_value(req.context().done());
  });
  start();
  {
    // The block bounds the client's life: c is destroyed at its end, once the handler is known to
    // be writing.
    Conn c(port());
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    started.get_future().wait();
  }
  auto f = result.get_future();
  // A second more than the handler's own limit, so it can report even if no write fails.
  ASSERT_EQ(f.wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ServerTest, StopCancelsRunningHandlersAndReturns) {
  std::promise<void> started;
  std::atomic<bool> canceled{false};
  router_.handle("/wait", [&](Request& req, Response&) {
    started.set_value();
    canceled = req.context().waitFor(30s);
  });
  start();
  Conn c(port());
  c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  // Must end the handler's 30 s wait rather than sit it out. TearDown calls stop() once more, so
  // the server has to bear a second call.
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Read after stop() has returned: the handler must have left its wait by then, with waitFor()
  // reporting the cancellation.
  EXPECT_TRUE(canceled);
  EXPECT_TRUE(c.waitClosed(1s));
}

TEST_F(ServerTest, HandlerFailuresAndHostileHeaders) {
  router_.handle("/throw", [](Request&, Response& resp) {
    resp.headers().set("X-Half", "done");
    resp.writeHeader(201);
    // The status and header set above have not been sent yet, so the whole answer can still be
    // replaced. X-Half must not survive into the 500.
    throw std::runtime_error("boom");
  });
  router_.handle("/inject", [](Request& req, Response& resp) {
    resp.headers().set("X-Echo", req.queryValue("v"));
    (void)resp.send(200, "ok");
  });
  start();
  auto r = roundTrip(port(), "GET", "/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal server error\n");
  EXPECT_FALSE(r->headers.has("X-Half"));

  auto inj = roundTrip(port(), "GET", "/inject?v=a%0D%0ASet-Cookie:+x=1");
  ASSERT_TRUE(inj);
  EXPECT_FALSE(inj->headers.has("Set-Cookie"));
  // %0D%0A decodes to a carriage return and a line feed, which would start a header of their own
  // if written as they are. Each becomes a space, hence the two spaces in the expected value.
  EXPECT_EQ(inj->headers.get("X-Echo"), "a  Set-Cookie: x=1");

  Conn bad(port());
  bad.send("NOT A REQUEST\r\n\r\n");
  auto br = bad.read(2s);
  ASSERT_TRUE(br);
  EXPECT_EQ(br->status, 400);
}

TEST_F(ServerTest, HeadGetsHeadersOnly) {
  router_.handle("/h", answer("hello"));
  start();
  Conn c(port());
  // Both requests are sent at once. If the five bytes of "hello" followed the HEAD answer, the
  // second read would begin inside them instead of at a status line.
  c.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = c.read(2s, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->headers.get("Content-Length"), "5");
  auto g = c.read(2s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "hello");
}

// Without its watch on hang-ups a server would keep serving requests whose clients left; it
// refuses to start instead.
TEST(ServerStart, FailsWhenHangUpsCannotBeWatched) {
  // One server made first, with descriptors to spare: under the sanitizers, the first check of
  // each dynamic type opens a pipe, which must not be what runs out.
  { Server warm(answer("ok")); }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // At most 256 descriptors, which keeps the loop that uses them up short. The hard limit stays as
  // it was, so the old soft limit can be restored.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;  // every descriptor there is, while the server is made
  // Opens files until none can be had; the failed open ends the loop and is not stored.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  auto server = std::make_unique<Server>(answer("ok"));
  // The descriptors are given back before listen(), so that a failure there can no longer come
  // from a lack of them.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  // The error names epoll_create1, which failed while the server was being made: the constructor
  // cannot report it, so listen() does.
  Status st = server->listen("127.0.0.1", 0);
  ASSERT_FALSE(st) << "listening without hang-up detection";
  EXPECT_NE(st.error().message().find("epoll_create1"), std::string::npos) << st.error().message();
}

// The parser keeps each header field in at most 64 KiB and throws beyond it; such a request
// must cost its own connection only.
TEST_F(ServerTest, OversizedHeaderFieldsAreRefusedAndServingGoesOn) {
  router_.handle("/", answer("ok"));
  start();
  // 70 << 10 is 71,680 bytes, beyond the 65,536 of 64 KiB, once as a value and once as a name. The
  // first case stays just below 64 KiB and is refused in the same way.
  struct Case {
    std::string name;
    std::string field;
  } cases[] = {
      {"value at the parser's limit", "X-Big: " + std::string(65534, 'a')},
      {"value of 70 KiB", "X-Big: " + std::string(70 << 10, 'a')},
      {"name of 70 KiB", std::string(70 << 10, 'n') + ": v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn big(port());
    big.send("GET / HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n\r\n");
    auto r = big.read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(big.waitClosed(5s));
    // A new connection after each refusal shows that the server itself goes on.
    auto next = roundTrip(port(), "GET", "/");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreAnswered503) {
  router_.handle("/", answer("ok"));
  start({.maxConnections = 2});
  // Two connections served and kept open.
  Conn a(port()), b(port());
  for (Conn* c : {&a, &b}) {
    c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading the answer makes sure that the server has taken in this connection before the third
    // one arrives; a connect alone would not show that.
    auto r = c->read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  Conn third(port());
  third.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto busy = third.read(5s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "server is too busy\n");
  EXPECT_TRUE(third.waitClosed(5s));

  // The kept ones still work; once one leaves, its place is free again.
  a.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto again = a.read(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
  b.close();
  std::optional<testing::RawResponse> later;
  // The server learns of b's closing with some delay, so a 503 is tried again up to 200 times, 10
  // ms apart, about 2 s of pauses in all. Any other outcome ends the loop and is judged by the
  // checks after it.
  for (int i = 0; i < 200; ++i) {
    later = roundTrip(port(), "GET", "/");
    if (!later || later->status != 503) break;
    std::this_thread::sleep_for(10ms);  // until the server has seen b go
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST_F(ServerTest, AClientThatStopsReadingIsCutOff) {
  std::promise<Status> wrote;
  router_.handle("/big", [&](Request&, Response& resp) {
    // Far more than the socket buffers between us and a client that never reads.
    const std::string chunk(1 << 20, 'x');
    Status st;
    // Up to 512 MiB in pieces of 1 MiB; the first failed write ends the loop and its error is what
    // the test examines.
    for (int i = 0; i < 512 && st; ++i) st = resp.write(chunk);
    wrote.set_value(st);
  });
  start({.writeStall = 200ms});
  Conn c(port());
  // Pipelined, the way a client that never reads its answers would send them.
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = wrote.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "the write never gave up";
  Status st = f.get();
  ASSERT_FALSE(st);
  // The write has to fail because of the stall, so the text of the error is checked and not just
  // its presence.
  EXPECT_NE(st.error().message().find("no progress"), std::string::npos) << st.error().message();
  EXPECT_TRUE(c.waitClosed(30s));
}

TEST_F(ServerTest, ReadersThatKeepUpAreNeverCutOff) {
  constexpr size_t kBig = 8 << 20;
  std::promise<Status> bigDone, streamDone;
  router_.handle("/big", [&](Request&, Response& resp) {
    bigDone.set_value(resp.send(200, std::string(kBig, 'x')));
  });
  router_.handle("/stream", [&](Request&, Response& resp) {
    Status st;
    for (int i = 0; i < 2 && st; ++i) {
      // Quiet for longer than the stall limit: silence is not a stall.
      std::this_thread::sleep_for(1200ms);
      st = resp.write("data: " + std::to_string(i) + "\n\n");
      if (st) st = resp.flush();
    }
    streamDone.set_value(st);
  });
  start({.writeStall = 1s});

  // A slow reader: every read well within the limit, the whole answer far beyond it.
  Conn slow(port());
  // A small receive buffer keeps the kernel from taking in much of the answer ahead of the reads,
  // so the server really has to wait for this client.
  int rcv = 16 << 10;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  slow.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t got = 0;
  char buf[64 << 10];
  for (;;) {
    // A read returns at most 64 KiB, so 8 MiB takes at least 128 reads. With 10 ms after each that
    // is at least 1.28 s, more than the stall limit of 1 s, though each pause is a hundredth of
    // it.
    ssize_t n = ::recv(slow.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got += size_t(n);
    std::this_thread::sleep_for(10ms);
  }
  // The raw bytes are counted with the response headers, so a complete answer is longer than kBig.
  EXPECT_GT(got, kBig);
  EXPECT_TRUE(bigDone.get_future().get());

  Conn c(port());
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler is silent for 2.4 s in total, so the client has to wait longer than that.
  auto r = c.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data: 0\n\ndata: 1\n\n");
  EXPECT_TRUE(streamDone.get_future().get());
}

}  // namespace
}  // namespace kelvane::http

namespace kelvane::http {
namespace {

// The Unix socket beside the port: the same handler behind it, its peer named as such, its
// file private to owner and group, and never taken from a server that still answers there.
TEST(ServerUnixSocket, ServesBesideThePortAndReplacesOnlyAStaleSocket) {
  // A writable array, because mkdtemp() replaces the X's in place.
  char dirTemplate[] = "/tmp/kelvane-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate, path = dir + "/farmer.sock";
  Handler peer = [](Request& req, Response& resp) { (void)resp.send(200, req.remoteAddr()); };

  // A socket file left by a server that died.
  {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa was zeroed, so the path stays terminated without copying a terminator. At 36 bytes it
    // fits well within sun_path.
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    // bind() creates the file and closing the socket leaves it behind, so afterwards the path
    // names a socket that nobody answers on.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(stale);
  }
  auto server = std::make_unique<Server>(peer);
  ASSERT_TRUE(server->listen("127.0.0.1", 0));
  // Has to clear away the stale file first, since bind() fails on a path that exists.
  auto st = server->listenUnix(path);
  ASSERT_TRUE(st) << st.error().message();
  server->start();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Read and write for owner and group, nothing for others; the mask drops the bits that hold the
  // file type.
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  auto viaSocket = testing::roundTripUnix(path, "GET", "/");
  ASSERT_TRUE(viaSocket);
  // A Unix connection has no address and port to show, so remoteAddr() gives this fixed name.
  EXPECT_EQ(viaSocket->body, kUnixSocketPeer);
  auto viaPort = roundTrip(server->port(), "GET", "/");
  ASSERT_TRUE(viaPort);
  EXPECT_TRUE(viaPort->body.starts_with("127.0.0.1:")) << viaPort->body;

  // A second server may not take the socket of one that answers, nor a file of another kind.
  Server second(peer);
  // The first server is still running, so the file is not stale and must be left alone.
  auto taken = second.listenUnix(path);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "listen unix " + path + ": a server is listening there already");
  const std::string plain = dir + "/plain";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  auto notSocket = second.listenUnix(plain);
  ASSERT_FALSE(notSocket);
  EXPECT_EQ(notSocket.error().message(),
            "listen unix " + plain + ": the path exists and is not a socket");
  // The path is free this time; the unknown group alone makes the call fail, and the message names
  // it.
  auto noGroup = second.listenUnix(dir + "/other.sock", "no-such-group-kelvane");
  ASSERT_FALSE(noGroup);
  EXPECT_EQ(noGroup.error().message(),
            "listen unix " + dir + "/other.sock: no group no-such-group-kelvane");

  // Stopping takes the file away.
  server->stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // The plain file is still in the directory, so the directory is removed with its contents.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::http
