// key=value logging: one line per event on standard output, naming the caller's file and line.
#pragma once

#include <source_location>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kelvane::log {

// Where a logging call was made. Built implicitly from the context argument, so the location
// recorded is the one of the code that called printkv, fatalkv or error.
struct At {
  At(const Context& c, std::source_location l = std::source_location::current())
      : ctx(c), loc(l) {}
  const Context& ctx;
  std::source_location loc;
};

// printkv(ctx, "at", "markDone", "outcome", "no_job_row", "repo", slug);
template <class... Pairs>
void printkv(At at, const Pairs&... pairs);

// Like printkv, then ends the process with exit status 1.
template <class... Pairs>
[[noreturn]] void fatalkv(At at, const Pairs&... pairs);

// Logs err under the key "error"; with words, "<words>: <message>" instead.
template <class... Words>
void error(At at, const Error& err, const Words&... words);

}  // namespace kelvane::log
