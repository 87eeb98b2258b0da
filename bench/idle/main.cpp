// What an idle farmer costs its pages: B boxes that are already known ping every second for T
// seconds while W wake streams (/wake, served by the farmer's own handler, subscriber set and
// database listener, mounted here without the sign-in guard) stay open; the stale-box sweeper
// runs as in production. Counts the `wake` events the streams receive, which should be none: a
// ping of a known box changes nothing a page shows. Fails on any error or any wake.
// Needs DATABASE_URL (scripts/bench starts a private cluster).
//   bench_idle [--boxes B] [--seconds T] [--streams W]
#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "../common/served_farmer.h"
#include "base/flags.h"
#include "db/db.h"
#include "farmer/queries.h"
#include "http/testing.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-token";

struct Options {
  int boxes = 50;
  int seconds = 30;
  int streams = 20;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_idle");
  fs.intVar(&o.boxes, "boxes", "pinging boxes");
  fs.intVar(&o.seconds, "seconds", "how long they ping");
  fs.intVar(&o.streams, "streams", "open wake streams");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.boxes <= 0 || o.seconds <= 0 || o.streams <= 0) return fail("counts must be positive");
  return o;
}

// Pings as box i once a second until `until`; counts the pings answered 200.
void pinger(int i, int boxes, uint16_t port, SteadyClock::time_point until, std::atomic<int>& pings,
            std::atomic<int>& failures) {
  auto conn = http::testing::Conn::dial(port);
  std::string req = bench::boxPost("/box-ping", kToken,
                                   fmt::format(R"({{"ID":"box-{:03d}","Host":"bench"}})", i));
  // Spread over the second, as independent boxes would be.
  auto next = SteadyClock::now() + std::chrono::milliseconds(1000 * i / boxes);
  while (next < until) {
    std::this_thread::sleep_until(next);
    std::optional<http::testing::RawResponse> r;
    if (conn && conn->send(req)) r = conn->read(60s);
    if (!r || r->status != 200) {
      failures++;
      conn = http::testing::Conn::dial(port);
    } else {
      pings++;
    }
    next += 1s;
  }
}

int run(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "bench_idle: %s\n", opts.error().message().c_str());
    return 2;
  }
  auto die = [](const Error& e) {
    std::printf("idle error=\"%s\"\n", e.message().c_str());
    return 1;
  };
  Context ctx = Context::background();
  auto tdb = bench::schemaDatabase(ctx);
  if (!tdb) return die(tdb.error());
  db::Pool& pool = (*tdb)->pool();

  auto served = bench::ServedFarmer::start(ctx, (*tdb)->url(), kToken);
  if (!served) return die(served.error());
  farmer::Farmer& f = (*served)->farmer();

  // The boxes' first pings make them known (a new box may take work, so that wakes pages).
  // Every insert may wake on its own: wait until none has come for half a second before the
  // pages open, so no wake of the set-up is counted against the pings.
  {
    auto settle = f.wakes().subscribeStateChanges();
    for (int i = 0; i < opts->boxes; i++) {
      if (auto r =
              pool.exec(ctx, farmer::sql("upsert_box"), {fmt::format("box-{:03d}", i), "bench"});
          !r) {
        return die(r.error());
      }
    }
    while (settle->wait(ctx, SteadyClock::now() + 500ms) ==
           farmer::live::WakeChannel::Wait::kWoken) {
    }
    f.wakes().unsubscribeStateChanges(settle);
  }

  std::vector<std::unique_ptr<http::testing::Conn>> streams;
  std::vector<int> fds;
  for (int i = 0; i < opts->streams; i++) {
    auto conn = http::testing::Conn::dial((*served)->port());
    if (!conn || !conn->send(bench::kWakeRequest)) return die(errorf("cannot open stream {}", i));
    fds.push_back(conn->fd());
    streams.push_back(std::move(conn));
  }
  for (auto start = SteadyClock::now(); f.wakes().size() < static_cast<size_t>(opts->streams);) {
    if (SteadyClock::now() - start > 10s) return die(Error("the streams did not subscribe"));
    std::this_thread::sleep_for(5ms);
  }

  std::atomic<int> pings{0}, failures{0};
  auto until = SteadyClock::now() + std::chrono::seconds(opts->seconds);
  std::vector<std::thread> boxes;
  for (int i = 0; i < opts->boxes; i++) {
    boxes.emplace_back(pinger, i, opts->boxes, (*served)->port(), until, std::ref(pings),
                       std::ref(failures));
  }

  // Read the streams for the whole time, plus a moment for anything in flight.
  std::vector<std::string> bufs(fds.size());
  int wakes = 0;
  int closed = 0;
  auto readUntil = until + 500ms;
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});
  char tmp[4096];
  while (SteadyClock::now() < readUntil) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(readUntil - SteadyClock::now());
    int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (n <= 0) continue;
    for (size_t k = 0; k < pfds.size(); k++) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = ::recv(pfds[k].fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0) {
          closed++;
          pfds[k].fd = -1;
        }
        continue;
      }
      bufs[k].append(tmp, static_cast<size_t>(got));
      size_t pos;
      while ((pos = bufs[k].find("event: wake\n")) != std::string::npos) {
        wakes++;
        bufs[k].erase(0, pos + 12);
      }
      if (bufs[k].size() > 64) bufs[k].erase(0, bufs[k].size() - 64);
    }
  }
  for (auto& t : boxes) t.join();
  streams.clear();
  (*served)->stop();

  bool ok = wakes == 0 && failures == 0 && closed == 0;
  std::printf(
      "idle boxes=%d seconds=%d streams=%d pings=%d ping_failures=%d wake_events=%d "
      "streams_closed=%d goal_wake_events=0 %s\n",
      opts->boxes, opts->seconds, opts->streams, pings.load(), failures.load(), wakes, closed,
      ok ? "ok" : "missed");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
