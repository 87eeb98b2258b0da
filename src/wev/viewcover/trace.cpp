/*
 * Writes one line per distinct view path to the tracer's descriptor and ignores repeats. The free
 * functions share one Tracer, whose on/off choice is fixed by the first call to either.
 */
#include "wev/viewcover/trace.h"

#include <unistd.h>

#include <cstdlib>

namespace kelvane::wev::viewcover {

void Tracer::trace(std::string_view path) {
  if (!on_ || path.empty()) return;
  {
    std::shared_lock lock(mu_);
    if (seen_.contains(path)) return;
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the path between the two locks, so the insert itself decides who
  // writes.
  if (!seen_.emplace(path).second) return;
  std::string line = "wevtrace: " + std::string(path) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

Tracer& processTracer() {
  static Tracer tracer(
      [] {
        const char* v = std::getenv("WEV_TRACE");
        return v != nullptr && *v != '\0';
      }(),
      STDOUT_FILENO);
  return tracer;
}

}  // namespace

void Trace(std::string_view path) { processTracer().trace(path); }

bool On() { return processTracer().on(); }

}  // namespace kelvane::wev::viewcover
