/*
 * Sends requests through Client to servers run inside the test process on loopback ports, and
 * checks both the result and what the server received. Served wraps the real http::Server and
 * records a request before answering it, so a test can read the record as soon as send returns.
 * RawServer hands a bare socket to a callback, for resets and answers cut short. A test starts its
 * server first, then builds a Client on a Pool and sends. Server and test threads share the record
 * behind a mutex.
 */
#include "httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http/server.h"

namespace kelvane::httpclient {
namespace {

using namespace std::chrono_literals;

// What the served handler saw of each request.
struct Seen {
  // remote is compared between requests to tell whether they came over the same connection.
  std::string method, path, body, contentType, custom, remote;
};

// Without a handler it echoes the body after "echo:". The server's callback captures this, so the
// object has to stay where it was built.
class Served {
 public:
  explicit Served(http::Handler h = {}) {
    handler_ = std::move(h);
    server_ = std::make_unique<http::Server>([this](http::Request& req, http::Response& resp) {
      Seen s{req.method(),           req.path(),      "", req.header("Content-Type"),
             req.header("X-Custom"), req.remoteAddr()};
      // 16 MiB, set before readBody so that the 3 MiB body in MethodsAndBodies gets through.
      req.setBodyLimit(16 << 20);
      auto body = req.readBody();
      // A body that can't be read is recorded as empty; the request still counts as seen.
      if (body) s.body = *body;
      {
        // The lock covers only the append, so a handler that waits for seconds doesn't block
        // seen().
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      if (handler_) {
        handler_(req, resp);
        return;
      }
      resp.headers().set("Content-Type", "text/plain; charset=utf-8");
      resp.headers().set("X-Answer", "yes");
      (void)resp.send(200, "echo:" + s.body);
    });
    // Port 0 lets the system pick a free port, which url() then asks the server for.
    EXPECT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
  }
  ~Served() { server_->stop(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  // Returns a copy taken under the lock, so callers can index it while further requests are being
  // recorded.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  http::Handler handler_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last and so destroyed first, before the handler, mutex and list that its callback
  // uses.
  std::unique_ptr<http::Server> server_;
};

// A listener that accepts and runs fn on each connection's socket, then closes it.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> fn) : fn_(std::move(fn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket listens before the thread exists, so a client may connect at once and wait in the
    // queue until accept4 runs.
    EXPECT_EQ(::listen(fd_, 8), 0);
    // The bind used port 0, so the chosen port has to be read back, in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is the way out of the loop: the destructor's shutdown makes accept4 fail.
        if (c < 0) return;
        // Connections are served one at a time on this thread, so a callback that blocks holds up
        // the next connection and the destructor's join.
        fn_(c);
        ::close(c);
      }
    });
  }
  // On Linux, shutdown wakes a thread blocked in accept4. Closing the descriptor alone could leave
  // it waiting, and join would hang.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  std::function<void(int)> fn_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads until the end of a request head (requests here have no body).
void readHead(int fd) {
  // Collects everything read so far because the blank line that ends the head may be split between
  // two reads. Taking the request in also matters for the close that follows: closing a TCP socket
  // with unread input sends a reset instead of a normal end.
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, n);
  }
}

TEST(HttpClient, SendsTheRequestAndReturnsTheWholeAnswer) {
  Served s;
  auto pool = std::make_shared<Pool>();
  Client c(pool, 5s);
  auto r = c.send(Context::background(), {.method = "POST",
                                          .url = s.url("/box-ping"),
                                          .headers = {{"X-Custom", "v 1"}},
                                          .body = std::string("{\"a\":1}")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "echo:{\"a\":1}");
  // The server set X-Answer, so this also shows that header lookup ignores case.
  EXPECT_EQ(r->header("x-answer"), "yes");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/box-ping");
  EXPECT_EQ(seen[0].custom, "v 1");
  // No content type is made up for a body that did not name one.
  EXPECT_EQ(seen[0].contentType, "");
}

TEST(HttpClient, MethodsAndBodies) {
  Served s;
  Client c(std::make_shared<Pool>(), 5s);
  struct Case {
    Request req;
    std::string wantMethod, wantBody;
  };
  const std::string big(3 << 20, 'b');  // large enough for "Expect: 100-continue"
  Case cases[] = {
      {{.url = s.url("/g")}, "GET", ""},
      {{.method = "POST", .url = s.url("/p")}, "POST", ""},
      {{.method = "PUT", .url = s.url("/p"), .body = std::string("x")}, "PUT", "x"},
      {{.method = "DELETE", .url = s.url("/p")}, "DELETE", ""},
      {{.method = "POST", .url = s.url("/p"), .body = big}, "POST", big},
  };
  for (const auto& tc : cases) {
    auto r = c.send(Context::background(), tc.req);
    ASSERT_TRUE(r) << tc.wantMethod << ": " << r.error().message();
    // Requests go out one after another, so the last record belongs to this one.
    auto seen = s.seen().back();
    EXPECT_EQ(seen.method, tc.wantMethod);
    EXPECT_EQ(seen.body.size(), tc.wantBody.size()) << tc.wantMethod;
    // Compared inside EXPECT_TRUE so that a failure doesn't print 3 MiB of text; the size check
    // above gives the useful detail.
    EXPECT_TRUE(seen.body == tc.wantBody) << tc.wantMethod;
  }
}

TEST(HttpClient, AnErrorStatusIsAnAnswer) {
  Served s([](http::Request&, http::Response& resp) { http::httpError(resp, 404, "no such"); });
  Client c(std::make_shared<Pool>(), 5s);
  auto r = c.send(Context::background(), {.url = s.url("/missing")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  // The line feed is not in the text passed to httpError above.
  EXPECT_EQ(r->body, "no such\n");
}

TEST(HttpClient, ClientsOnOnePoolShareConnections) {
  Served s;
  auto pool = std::make_shared<Pool>();
  // The time limits differ on purpose: a connection opened under the 10s client must be reusable
  // by the 35s one, and then by the first again.
  Client shortClient(pool, 10s), longClient(pool, 35s);
  ASSERT_TRUE(shortClient.send(Context::background(), {.url = s.url("/1")}));
  ASSERT_TRUE(longClient.send(Context::background(), {.url = s.url("/2")}));
  ASSERT_TRUE(shortClient.send(Context::background(), {.url = s.url("/3")}));
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote, seen[1].remote);
  EXPECT_EQ(seen[1].remote, seen[2].remote);

  // Another pool has connections of its own.
  Client other(std::make_shared<Pool>(), 10s);
  ASSERT_TRUE(other.send(Context::background(), {.url = s.url("/4")}));
  // Index 3 is the fourth request, the first one sent through the other pool.
  EXPECT_NE(s.seen()[3].remote, seen[0].remote);
}

TEST(HttpClient, ConcurrentRequestsOnOnePool) {
  Served s;
  auto pool = std::make_shared<Pool>();
  Client c(pool, 10s);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before the test returns.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        // Bodies are unique since j stays below 100: thread 3 sends 300 to 319. An answer
        // delivered to the wrong request therefore isn't counted as good.
        auto body = std::to_string(i * 100 + j);
        auto r =
            c.send(Context::background(), {.method = "POST", .url = s.url("/c"), .body = body});
        if (r && r->body == "echo:" + body) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 20 requests.
  EXPECT_EQ(good.load(), 160);
}

TEST(HttpClient, TheClientTimeLimitEndsTheRequest) {
  Served s([](http::Request& req, http::Response& resp) {
    // Holds the answer back for up to 10 seconds, far beyond the client's 200ms, so the limit has
    // to be what ends the request.
    req.context().waitFor(10s);
    (void)resp.send(200, "late");
  });
  Client c(std::make_shared<Pool>(), 200ms);
  auto r = c.send(Context::background(), {.url = s.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_NE(findKind(r.error(), kTimeout), nullptr) << r.error().message();
}

TEST(HttpClient, CancelingTheContextEndsTheRequestAtOnce) {
  std::atomic<bool> entered{false};
  Served s([&](http::Request& req, http::Response& resp) {
    // Tells the canceling thread that the request is in the handler, so that cancel hits a request
    // under way and not one still unsent.
    entered = true;
    req.context().waitFor(10s);
    (void)resp.send(200, "late");
  });
  // The 0s limit must not end the request by itself, or the error would not be errCanceled.
  Client c(std::make_shared<Pool>(), 0s);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceler([&, cancel = std::move(cancel)]() mutable {
    while (!entered) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto r = c.send(ctx, {.url = s.url("/slow")});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled)) << r.error().message();
}

TEST(HttpClient, TransportFailuresAndTheirKinds) {
  RawServer closes([](int fd) { readHead(fd); });
  RawServer resets([](int fd) {
    readHead(fd);
    // Lingering on with a timeout of zero takes effect at the close that RawServer does after this
    // callback returns.
    linger l{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  RawServer halfAnswer([](int fd) {
    readHead(fd);
    // The head promises 10 bytes and only 3 follow, so the connection ends 7 bytes short.
    std::string_view part = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    (void)!::write(fd, part.data(), part.size());
  });
  // A port nothing listens on: bind one and close it.
  std::string refused;
  {
    // Its destructor runs at the end of this block, which frees the port before the client tries
    // it.
    RawServer gone([](int) {});
    refused = gone.url();
  }
  struct Case {
    const char* name;
    std::string url;
    // Null means that the error must carry none of the three kinds checked below.
    const ErrorKind* kind;
  } cases[] = {
      {"closed without an answer", closes.url(), &kEndOfInput},
      {"reset", resets.url(), &kConnectionReset},
      {"answer cut short", halfAnswer.url(), &kEndOfInput},
      {"refused", refused, nullptr},
  };
  Client c(std::make_shared<Pool>(), 5s);
  for (const auto& tc : cases) {
    auto r = c.send(Context::background(), {.url = tc.url});
    ASSERT_FALSE(r) << tc.name;
    const ErrorKind* kinds[] = {&kTimeout, &kEndOfInput, &kConnectionReset};
    for (const ErrorKind* k : kinds) {
      // Checks absence as well as presence: for the reset case kConnectionReset must be found, and
      // kTimeout and kEndOfInput must not.
      EXPECT_EQ(findKind(r.error(), *k) != nullptr, k == tc.kind)
          << tc.name << " / " << k->name << ": " << r.error().message();
    }
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(HttpClient, ProxySettingsInTheEnvironmentAreIgnored) {
  Served s;
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("all_proxy", "http://127.0.0.1:1", 1);
  // Built and used while the variables are set, so it makes no difference whether they would be
  // read at construction or at each request. Going through port 1 would not reach this server.
  Client c(std::make_shared<Pool>(), 5s);
  auto r = c.send(Context::background(), {.url = s.url("/direct")});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  // Checked only after the variables are unset, so a failure here can't leave them behind for
  // later tests.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClient, RefusedRequests) {
  Served s;
  Client c(std::make_shared<Pool>(), 5s);
  struct Case {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"line feed in a header value",
       {.url = s.url("/"), .headers = {{"Job-Dir", "/a\r\nX-Evil: 1"}}},
       "invalid value for header Job-Dir"},
      {"colon in a header name",
       {.url = s.url("/"), .headers = {{"A:B", "v"}}},
       "invalid header name \"A:B\""},
      {"body over the limit",
       {.url = s.url("/"), .maxBody = 4},
       "response body larger than 4 bytes"},
  };
  // The first two cases must fail before anything is sent. The third gets an answer, but the echo
  // of an empty body is "echo:", 5 bytes against a limit of 4.
  for (const auto& tc : cases) {
    auto r = c.send(Context::background(), tc.req);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
  }
  // Only the last one reached the server.
  EXPECT_EQ(s.seen().size(), 1u);
}

TEST(HttpClient, BodySink) {
  Served s;
  Client c(std::make_shared<Pool>(), 5s);
  std::string got;
  auto r = c.send(Context::background(), {.method = "POST",
                                          .url = s.url("/"),
                                          .body = std::string("streamed"),
                                          .bodySink = [&](std::string_view p) -> Status {
                                            // Appends, since a body may arrive in more than one
                                            // piece.
                                            got += p;
                                            return ok();
                                          }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, "echo:streamed");
  // Bytes given to the sink are not also kept in the response.
  EXPECT_EQ(r->body, "");

  auto failing =
      c.send(Context::background(), {.url = s.url("/"), .bodySink = [](std::string_view) -> Status {
                                       // The request has no body, but the answer "echo:" still
                                       // gives the sink something to refuse. Its error must come
                                       // back from send with the message unchanged.
                                       return fail("writer full");
                                     }});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "writer full");
}

TEST(HttpClient, OnHeadSeesTheAnswerBeforeItsBody) {
  Served s([](http::Request& req, http::Response& resp) {
    resp.headers().set("Content-Type", "text/plain; charset=utf-8");
    // A 204 answer carries no body, so for this path the sink must not be called at all.
    if (req.path() == "/empty") {
      (void)resp.send(204, "");
    } else {
      (void)resp.send(req.path() == "/missing" ? 404 : 200, "body of " + req.path());
    }
  });
  Client c(std::make_shared<Pool>(), 5s);
  for (std::string path : {"/found", "/missing", "/empty"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> events;
    auto r = c.send(Context::background(),
                    {.url = s.url(path),
                     .bodySink = [&](std::string_view p) -> Status {
                       events.push_back("body:" + std::string(p));
                       return ok();
                     },
                     .onHead = [&](const Response& head) -> Status {
                       // head.body goes into the event to show that it is still empty at this
                       // point: the expected text ends right after the last colon.
                       events.push_back("head:" + std::to_string(head.status) + ":" +
                                        head.header("Content-Type") + ":" + head.body);
                       return ok();
                     }});
    ASSERT_TRUE(r) << r.error().message();
    int status = path == "/missing" ? 404 : path == "/empty" ? 204 : 200;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "head:" + std::to_string(status) + ":text/plain; charset=utf-8:");
    if (status == 204) {
      EXPECT_EQ(events.size(), 1u);
    } else {
      // Exactly two events, so this short body has to reach the sink in a single piece.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1], "body:body of " + path);
    }
  }

  // Refusing the head ends the request before any body is taken.
  bool bodyTaken = false;
  auto refused = c.send(Context::background(),
                        {.url = s.url("/found"),
                         .bodySink = [&](std::string_view) -> Status {
                           // Must stay unset although /found does have a body.
                           bodyTaken = true;
                           return ok();
                         },
                         .onHead = [](const Response&) -> Status { return fail("not wanted"); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not wanted");
  EXPECT_FALSE(bodyTaken);
}

}  // namespace
}  // namespace kelvane::httpclient
