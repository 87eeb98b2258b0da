// What the request guards add to a request: the p50 of an API request through the token guard
// and of a page request through the session guard (then the same-origin guard), each against
// the same handler without its guard, all in one run over one keep-alive loopback connection
// per route, the four routes taken in turn so that every one sees the same machine. The guards
// are the farmer's own, on a fresh database with one account and one token.
// Needs DATABASE_URL (scripts/bench starts a private cluster).
//   bench_guard [--requests N]
// The last line reads "api_added_ms=X page_added_ms=Y".
#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "../common/measure.h"
#include "base/flags.h"
#include "farmer/accounts/accounts.h"
#include "farmer/accounts/guards.h"
#include "farmer/accounts/session_value.h"
#include "farmer/accounts/tokens.h"
#include "farmer/wrappers.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing.h"

namespace kelvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Route {
  std::string name, path, headers;
  std::unique_ptr<http::testing::Conn> conn{};
  std::vector<double> ms{};
};

int run(int argc, char** argv) {
  int requests = 5000;
  FlagSet fs("bench_guard");
  fs.intVar(&requests, "requests", "requests per route");
  if (auto st = bench::parseFlags(fs, argc, argv); !st || requests <= 0) {
    fmt::print(stderr, "{}\n", st ? "requests must be positive" : st.error().message());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().message());
    return 1;
  }
  db::Pool& pool = (*db)->pool();
  auto rows = pool.query(ctx,
                         "INSERT INTO account (external_id, email, name, active) "
                         "VALUES ('local:bench@example.com', 'bench@example.com', '', true) "
                         "RETURNING id");
  if (!rows || rows->empty()) {
    fmt::print(stderr, "account: {}\n", rows ? "no row" : rows.error().message());
    return 1;
  }
  int64_t account = (*rows)[0].int64(0);
  auto token = farmer::accounts::createToken(ctx, pool, account);
  if (!token) {
    fmt::print(stderr, "token: {}\n", token.error().message());
    return 1;
  }
  farmer::WebURL base = *parseURL("http://127.0.0.1");
  std::string key = farmer::accounts::sessionKey("bench-secure");
  farmer::accounts::Sessions sessions(pool, base, key);
  std::string cookie = farmer::accounts::signSession(
      key, account, std::chrono::system_clock::now() + std::chrono::hours(1));

  http::Handler ok = [](http::Request&, http::Response& resp) { (void)resp.send(200, "ok\n"); };
  http::Router router;
  router.handle("/api/plain", ok);
  router.handle("/api/guarded", farmer::accounts::requireAPIToken(pool, ok));
  router.handle("/page/plain", ok);
  router.handle("/page/guarded", farmer::accounts::requireLogin(
                                     sessions, farmer::accounts::requireSameOrigin(base, ok)));
  http::Server server(farmer::withOrigin(router.handler()));
  if (auto st = server.listen("127.0.0.1", 0); !st) {
    fmt::print(stderr, "listen: {}\n", st.error().message());
    return 1;
  }
  server.start();

  std::string bearer = "Authorization: Bearer " + *token + "\r\n";
  std::string session = "Cookie: kelvane_session=" + cookie + "\r\n";
  std::vector<Route> routes(4);
  routes[0] = {.name = "api plain", .path = "/api/plain", .headers = bearer};
  routes[1] = {.name = "api guarded", .path = "/api/guarded", .headers = bearer};
  routes[2] = {.name = "page plain", .path = "/page/plain", .headers = session};
  routes[3] = {.name = "page guarded", .path = "/page/guarded", .headers = session};
  for (auto& r : routes) {
    r.conn = http::testing::Conn::dial(server.port());
    if (!r.conn) {
      fmt::print(stderr, "connect failed\n");
      return 1;
    }
    r.ms.reserve(static_cast<size_t>(requests));
  }
  const int warmup = std::min(200, requests);
  for (int i = 0; i < warmup + requests; i++) {
    for (auto& r : routes) {
      std::string req = "GET " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + r.headers + "\r\n";
      auto start = SteadyClock::now();
      std::optional<http::testing::RawResponse> answer;
      if (r.conn->send(req)) answer = r.conn->read();
      if (!answer || answer->status != 200) {
        fmt::print(stderr, "{}: request failed (status {})\n", r.name, answer ? answer->status : 0);
        return 1;
      }
      if (i >= warmup) {
        r.ms.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
      }
    }
  }
  std::vector<double> p50;
  for (auto& r : routes) {
    double p = bench::percentile(r.ms, 50);
    p50.push_back(p);
    fmt::print("{:<13} p50={:.4f}ms p90={:.4f}ms p99={:.4f}ms\n", r.name, p,
               bench::percentile(r.ms, 90), bench::percentile(r.ms, 99));
    r.conn->close();
  }
  server.stop();
  fmt::print("requests={} api_added_ms={:.4f} page_added_ms={:.4f}\n", requests, p50[1] - p50[0],
             p50[3] - p50[2]);
  return 0;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
