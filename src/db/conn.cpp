#include "db/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "db/errors.h"

namespace kelvane::db {

namespace detail {
namespace {
std::atomic<int> cancelsOut{0};
}  // namespace
}  // namespace detail

int cancelsInFlight() { return detail::cancelsOut.load(); }

namespace detail {

namespace {

using namespace std::chrono_literals;

// Every session reads and writes times in UTC, dates in ISO form and bytea in hex.
constexpr const char* kSessionOptions =
    "-c TimeZone=UTC -c DateStyle=ISO -c IntervalStyle=postgres -c bytea_output=hex";

// libpq messages end in a newline and may continue on tab-indented lines; one line reads
// better in logs.
std::string oneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

Error resultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string msg = primary != nullptr ? primary : oneLine(PQresultErrorMessage(r));
  if (msg.empty()) msg = "unknown database error";
  if (state == nullptr || *state == '\0') return Error(std::move(msg));
  return Error(std::move(msg), &kPgError, state);
}

void ignoreNotice(void*, const char*) {}

// "30s" for whole seconds, "250ms" otherwise.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Asks the server to cancel what pg is running, on a thread of its own: libpq's cancel waits
// for the server to close the request's connection, which a stopped server never does. False
// when the request could not be sent or too many are already out.
bool sendCancel(PGconn* pg) {
  int n = cancelsOut.load();
  do {
    if (n >= kMaxCancelsAtOnce) return false;
  } while (!cancelsOut.compare_exchange_weak(n, n + 1));
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel == nullptr) {
    --cancelsOut;
    return false;
  }
  try {
    std::thread([cancel] {
      char buf[256];
      (void)PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
      --cancelsOut;
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    --cancelsOut;
    return false;
  }
  return true;
}

}  // namespace

Conn::Conn(PGconn* pg) : pg_(pg) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PQsetNoticeProcessor(pg_, ignoreNotice, nullptr);
}

Conn::~Conn() {
  PQfinish(pg_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

Error Conn::connError(std::string_view doing) {
  std::string msg = oneLine(PQerrorMessage(pg_));
  if (msg.empty()) msg = "connection lost";
  if (doing.empty()) return Error(std::move(msg));
  return Error(fmt::format("{}: {}", doing, msg));
}

bool Conn::broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }

Conn::Ready Conn::pollFor(short events, int timeoutMs) {
  int sock = PQsocket(pg_);
  if (sock < 0 || wakeFd_ < 0) return Ready::kFailed;
  pollfd fds[2] = {{sock, events, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::kFailed;
    if (n == 0) return Ready::kTimeout;
    if (fds[1].revents != 0) {
      drainWake();
      return Ready::kWoken;
    }
    return Ready::kSocket;
  }
}

void Conn::drainWake() {
  eventfd_t v;
  while (eventfd_read(wakeFd_, &v) == 0) {
  }
}

// The errors are the driver's own words (or the context's), which the caller puts its step's
// name in front of ("migrate connect: connection to server at ... failed: ...").
Result<std::unique_ptr<Conn>> Conn::connect(const Context& ctx, const std::string& url,
                                            const Limits& limits) {
  if (auto e = ctx.err(); !e) return fail(e.error());
  std::string options = kSessionOptions;
  if (limits.statement.count() > 0) {
    options += fmt::format(" -c statement_timeout={}", limits.statement.count());
  }
  // libpq times only the connections it makes itself; ours is timed below, the setting stays
  // for anything that reads it. libpq takes whole seconds, two at least.
  auto connectSecs = std::chrono::ceil<std::chrono::seconds>(limits.connect).count();
  std::string connectTimeout = std::to_string(std::max<int64_t>(connectSecs, 2));
  const char* keys[] = {"dbname",          "options",
                        "client_encoding", "fallback_application_name",
                        "connect_timeout", nullptr};
  const char* vals[] = {url.c_str(), options.c_str(),        "UTF8",
                        "kelvane",   connectTimeout.c_str(), nullptr};
  PGconn* pg = PQconnectStartParams(keys, vals, 1);
  if (pg == nullptr) return fail("out of memory");
  std::unique_ptr<Conn> c(new Conn(pg));
  c->limits_ = limits;
  if (c->wakeFd_ < 0) return fail("no event descriptor for the connection");
  if (PQstatus(pg) == CONNECTION_BAD) return fail(c->connError());

  auto [cctx, stop] = withTimeout(ctx, limits.connect);
  DoneHandle wake = cctx.onDone([fd = c->wakeFd_] { eventfd_write(fd, 1); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(c->connError());
    Ready r = c->pollFor(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, -1);
    if (r == Ready::kWoken && cctx.done()) {
      if (auto e = ctx.err(); !e) return fail(e.error());
      return fail(fmt::format("connecting to the database: no answer within {}",
                              durationText(limits.connect)));
    }
    if (r == Ready::kFailed) return fail(c->connError());
    st = PQconnectPoll(pg);
  }
  wake.reset();
  c->drainWake();
  if (PQsetnonblocking(pg, 1) != 0) return fail(c->connError());
  return c;
}

Result<std::shared_ptr<ResultHolder>> Conn::finish(const Context& ctx, bool script) {
  DoneHandle wake = ctx.onDone([fd = wakeFd_] { eventfd_write(fd, 1); });
  std::optional<Clock::time_point> deadline;
  if (limits_.statement.count() > 0) deadline = Clock::now() + limits_.statement;
  // Set once a cancel was asked for: why, and when to stop waiting for the server's answer.
  std::optional<Error> canceled;
  Clock::time_point giveUp;
  // Waits for the socket; false (with the error in err) when the wait has to end.
  std::optional<Error> err;
  auto lose = [&](Error why) {
    broken_ = true;
    err = std::move(why);
    return false;
  };
  auto cancel = [&](Error why) {
    canceled = why;
    giveUp = Clock::now() + limits_.cancelGrace;
    if (!sendCancel(pg_)) return lose(std::move(why));
    return true;
  };
  auto await = [&](short events) -> bool {
    std::optional<Clock::time_point> until = canceled ? std::optional(giveUp) : deadline;
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
    }
    switch (pollFor(events, timeout)) {
      case Ready::kSocket:
        return true;
      case Ready::kWoken:
        if (!canceled && ctx.done()) return cancel(ctx.err().error());
        return true;
      case Ready::kTimeout:
        // Past the statement's time: cancel it. Past the cancel's grace: the server is not
        // answering, and the connection is lost to us.
        if (!canceled) {
          return cancel(Error(fmt::format("database statement: no answer within {}",
                                          durationText(limits_.statement))));
        }
        return lose(*canceled);
      case Ready::kFailed:
        return lose(Error("database connection: poll failed"));
    }
    return false;
  };

  for (;;) {
    int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0) {
      broken_ = true;
      return fail(connError("database connection"));
    }
    if (!await(POLLIN | POLLOUT)) return fail(*err);
    if (!PQconsumeInput(pg_)) {
      broken_ = true;
      return fail(connError("database connection"));
    }
  }

  std::shared_ptr<ResultHolder> last;
  std::optional<Error> first;
  for (;;) {
    while (PQisBusy(pg_)) {
      if (!await(POLLIN)) return fail(*err);
      if (!PQconsumeInput(pg_)) {
        broken_ = true;
        return fail(connError("database connection"));
      }
    }
    PGresult* r = PQgetResult(pg_);
    if (r == nullptr) break;
    auto holder = std::make_shared<ResultHolder>(r);
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!script || !first) last = holder;
        break;
      case PGRES_FATAL_ERROR:
        if (!first) first = resultError(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // COPY is not spoken here; the connection cannot be brought back to a known state.
        broken_ = true;
        return fail("database connection: COPY is not supported");
      default:
        if (!first) first = resultError(r);
        broken_ = true;
        break;
    }
  }
  wake.reset();
  drainWake();
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (first) {
    if (canceled && sqlState(*first) == kQueryCanceled) return fail(*canceled);
    return fail(*first);
  }
  return last;
}

Result<Rows> Conn::query(const Context& ctx, std::string_view sql, const Params& params) {
  if (auto e = ctx.err(); !e) return fail(e.error());
  if (broken()) return fail("database connection: connection is broken");
  size_t n = params.size();
  if (n > 65535) return fail("too many statement parameters");
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n);
  std::vector<Oid> types(n);
  for (size_t i = 0; i < n; i++) {
    const Param& p = params[i];
    types[i] = p.type();
    if (p.isNull()) continue;
    // libpq sends text parameters up to their first zero byte: refuse rather than truncate.
    if (!p.binary() && p.value().find('\0') != std::string::npos) {
      return fail(fmt::format("parameter ${} holds a zero byte", i + 1));
    }
    values[i] = p.value().c_str();
    lengths[i] = static_cast<int>(p.value().size());
    formats[i] = p.binary() ? 1 : 0;
  }
  std::string text(sql);
  if (!PQsendQueryParams(pg_, text.c_str(), static_cast<int>(n), types.data(), values.data(),
                         lengths.data(), formats.data(), 0)) {
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    return fail(connError("database connection"));
  }
  auto r = finish(ctx, false);
  if (!r) return fail(r.error());
  return Rows(std::move(*r));
}

Status Conn::script(const Context& ctx, std::string_view sql) {
  if (auto e = ctx.err(); !e) return fail(e.error());
  if (broken()) return fail("database connection: connection is broken");
  std::string text(sql);
  if (text.find('\0') != std::string::npos) return fail("script holds a zero byte");
  if (!PQsendQuery(pg_, text.c_str())) {
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    return fail(connError("database connection"));
  }
  auto r = finish(ctx, true);
  if (!r) return fail(r.error());
  return {};
}

bool Conn::stillGood() {
  if (broken()) return false;
  // An idle connection hears only notices, parameter changes and, when the server ends the
  // session, an error followed by end of file: read until nothing more is waiting.
  for (int i = 0; i < 8; i++) {
    pollfd fd{PQsocket(pg_), POLLIN, 0};
    int n = poll(&fd, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken_ = true;
      return false;
    }
    if (n == 0) break;
    if (!consume()) return false;
    (void)PQisBusy(pg_);
  }
  while (PGnotify* note = PQnotifies(pg_)) PQfreemem(note);
  return !broken();
}

bool Conn::consume() {
  if (!PQconsumeInput(pg_) || PQstatus(pg_) != CONNECTION_OK) {
    broken_ = true;
    return false;
  }
  return true;
}

Status Conn::waitReadable(const Context& ctx) {
  if (broken()) return fail("database connection: connection is broken");
  DoneHandle wake = ctx.onDone([fd = wakeFd_] { eventfd_write(fd, 1); });
  for (;;) {
    switch (pollFor(POLLIN, -1)) {
      case Ready::kSocket:
        return {};
      case Ready::kWoken:
        if (auto e = ctx.err(); !e) return fail(e.error());
        continue;
      case Ready::kTimeout:
        continue;
      case Ready::kFailed:
        broken_ = true;
        return fail("database connection: poll failed");
    }
  }
}

Result<std::string> Conn::quoteIdent(std::string_view name) {
  char* q = PQescapeIdentifier(pg_, name.data(), name.size());
  if (q == nullptr)
    return fail(fmt::format("quoting identifier: {}", oneLine(PQerrorMessage(pg_))));
  std::string out(q);
  PQfreemem(q);
  return out;
}

}  // namespace detail
}  // namespace kelvane::db
