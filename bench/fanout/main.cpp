// How fast one change reaches every open page: S wake streams (/wake, served by the farmer's own
// handler, subscriber set and database listener, mounted here without the sign-in guard) are
// open over loopback HTTP; one change_wakeup is committed (a change's title is updated) and each
// stream's `wake` event is timed from just before that statement. Prints p50, p99 and the
// slowest stream per round, and the process's peak resident size (farmer and the clients).
// Fails on any error, when a round's slowest stream exceeds --max-ms, or when the peak resident
// size exceeds --max-rss-mib. Needs DATABASE_URL (scripts/bench starts a private cluster).
//   bench_fanout [--streams S] [--rounds R] [--max-ms M] [--max-rss-mib N]
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "../common/measure.h"
#include "../common/served_farmer.h"
#include "base/flags.h"
#include "db/db.h"
#include "http/testing.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int streams = 2000;
  int rounds = 5;
  double maxMs = 100;
  double maxRSSMiB = 256;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_fanout");
  fs.intVar(&o.streams, "streams", "open wake streams");
  fs.intVar(&o.rounds, "rounds", "wakes to time");
  fs.floatVar(&o.maxMs, "max-ms", "goal: every stream woken within this many milliseconds");
  fs.floatVar(&o.maxRSSMiB, "max-rss-mib", "goal: peak RSS below this many MiB");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.streams <= 0 || o.rounds <= 0) return fail("streams and rounds must be positive");
  return o;
}

struct Stream {
  std::unique_ptr<http::testing::Conn> conn;
  int fd = -1;
  std::string buf;
  size_t seen = 0;  // wake events counted so far
};

// Reads whatever the streams have for up to `within`, until every stream has at least `want`
// wake events; records when each one reached it. False on time-out or a closed stream.
bool collect(int ep, std::vector<Stream>& streams, size_t want, SteadyClock::duration within,
             std::vector<SteadyClock::time_point>& at) {
  auto end = SteadyClock::now() + within;
  size_t missing = 0;
  for (auto& s : streams) missing += s.seen < want;
  epoll_event evs[256];
  char tmp[4096];
  while (missing > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count());
    if (left <= 0) return false;
    int n = ::epoll_wait(ep, evs, 256, left);
    auto now = SteadyClock::now();
    for (int k = 0; k < n; k++) {
      Stream& s = streams[evs[k].data.u32];
      for (;;) {
        ssize_t got = ::recv(s.fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0) break;
        s.buf.append(tmp, static_cast<size_t>(got));
      }
      size_t pos;
      while ((pos = s.buf.find("event: wake\ndata:\n\n")) != std::string::npos) {
        s.buf.erase(0, pos + 19);
        if (++s.seen == want) {
          at[evs[k].data.u32] = now;
          missing--;
        }
      }
      if (s.buf.size() > 64) s.buf.erase(0, s.buf.size() - 64);
    }
  }
  return true;
}

int run(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "bench_fanout: %s\n", opts.error().message().c_str());
    return 2;
  }
  auto die = [](const Error& e) {
    std::printf("fanout error=\"%s\"\n", e.message().c_str());
    return 1;
  };
  Context ctx = Context::background();
  auto tdb = bench::schemaDatabase(ctx);
  if (!tdb) return die(tdb.error());
  db::Pool& pool = (*tdb)->pool();
  for (const char* stmt : {"INSERT INTO repo (name, slug, owner) VALUES ('web', 'web', 'acme')",
                           "INSERT INTO change (repo, num, branch) VALUES ('web', 1, 'feature')"}) {
    if (auto r = pool.exec(ctx, stmt); !r) return die(r.error());
  }

  auto served = bench::ServedFarmer::start(ctx, (*tdb)->url(), "bench-token");
  if (!served) return die(served.error());
  farmer::Farmer& f = (*served)->farmer();

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Stream> streams(opts->streams);
  auto openStart = SteadyClock::now();
  for (int i = 0; i < opts->streams; i++) {
    streams[i].conn = http::testing::Conn::dial((*served)->port());
    if (!streams[i].conn) return die(errorf("cannot open stream {}", i));
    streams[i].fd = streams[i].conn->fd();
    if (!streams[i].conn->send(bench::kWakeRequest)) {
      return die(errorf("cannot send on stream {}", i));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, streams[i].fd, &ev);
  }
  while (f.wakes().size() < static_cast<size_t>(opts->streams)) {
    if (SteadyClock::now() - openStart > 60s) {
      return die(errorf("only {} of {} streams subscribed", f.wakes().size(), opts->streams));
    }
    std::this_thread::sleep_for(5ms);
  }
  double openSeconds = std::chrono::duration<double>(SteadyClock::now() - openStart).count();

  bool ok = true;
  std::vector<double> all;
  for (int round = 1; round <= opts->rounds; round++) {
    std::this_thread::sleep_for(100ms);
    std::vector<SteadyClock::time_point> at(opts->streams);
    auto start = SteadyClock::now();
    if (auto r = pool.exec(ctx, "UPDATE change SET title = $1 WHERE repo = 'web' AND num = 1",
                           {fmt::format("round {}", round)});
        !r) {
      return die(r.error());
    }
    if (!collect(ep, streams, static_cast<size_t>(round), 10s, at)) {
      return die(errorf("round {}: not every stream got its wake within 10s", round));
    }
    std::vector<double> lat;
    for (auto t : at) lat.push_back(Ms(t - start).count());
    all.insert(all.end(), lat.begin(), lat.end());
    double mx = bench::percentile(lat, 100);
    ok = ok && mx <= opts->maxMs;
    std::printf("fanout round=%d streams=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", round,
                opts->streams, bench::percentile(lat, 50), bench::percentile(lat, 99), mx);
    std::fflush(stdout);
  }
  double rss = bench::peakRSSMiB();
  ok = ok && rss <= opts->maxRSSMiB;
  std::printf(
      "fanout streams=%d rounds=%d open_s=%.2f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
      "peak_rss_mib=%.1f goal_max_ms<=%.0f goal_rss_mib<%.0f %s\n",
      opts->streams, opts->rounds, openSeconds, bench::percentile(all, 50),
      bench::percentile(all, 99), bench::percentile(all, 100), rss, opts->maxMs, opts->maxRSSMiB,
      ok ? "ok" : "missed");
  std::fflush(stdout);
  streams.clear();
  ::close(ep);
  (*served)->stop();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
