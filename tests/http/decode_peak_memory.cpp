// How much memory decoding a large JSON body takes, counted by replacing the global allocator:
// a run's report (its output Base64 in the body) may cost about twice the body, not four times.
// A binary of its own, since the replaced allocator counts every allocation of the process.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/json_text.h"
#include "core/json.h"
#include "core/records.h"
#include "http/json_handler.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing.h"

namespace {

std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void* counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace kelvane::http {
namespace {

TEST(DecodePeakMemory, LargeReportCostsAboutTwiceItsBody) {
  constexpr size_t kOutput = 11 << 20;  // about 15 MiB once in Base64
  std::string output(kOutput, '\0');
  for (size_t i = 0; i < output.size(); i++) output[i] = static_cast<char>(i * 131 + i / 977);
  core::BoxJobUpdateReq report;
  report.Job.Repo = "web";
  report.Status = "success";
  report.Output = output;
  std::string body = core::encodeJson(report);
  output = std::string();
  report.Output = std::string();
  report.Output.shrink_to_fit();

  size_t extra = 0;
  size_t decodedSize = 0;
  Router router;
  Handler inner = json::handler(
      [&](Context&, core::BoxJobUpdateReq got) -> Status {
        decodedSize = got.Output.size();
        return ok();
      },
      [](const Context&, Response& resp, const Error& err) {
        httpError(resp, 500, err.message());
      });
  router.handle("/report", [&](Request& req, Response& resp) {
    req.setBodyLimit(64 << 20);
    size_t before = live.load();
    peak.store(before);
    inner(req, resp);
    extra = peak.load() - before;
  });
  Server server(router.handler());
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  auto r = testing::roundTrip(server.port(), "POST", "/report",
                              {{"Content-Type", "application/json"}}, body);
  server.stop();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(decodedSize, kOutput);

  double times = double(extra) / double(body.size());
  std::printf("body %zu bytes, decoding took %zu more at its peak: %.2fx the body\n", body.size(),
              extra, times);
  // The body and the value parsed from it, or the value and the record decoded from it; the
  // old way held a copy of the body and a growing parse buffer besides, about 4x.
  EXPECT_LT(times, 2.5);
}

}  // namespace
}  // namespace kelvane::http
