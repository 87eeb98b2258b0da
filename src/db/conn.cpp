#include "db/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "db/errors.h"

namespace kelvane::db::detail {

namespace {

using namespace std::chrono_literals;

// How long a connection attempt may take when the caller's Context allows longer.
constexpr auto kConnectLimit = 10s;
// How long to wait for the server to answer a cancel request before giving up on the
// connection.
constexpr auto kCancelGrace = 5s;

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

}  // namespace

Conn::Conn(PGconn* pg) : pg_(pg) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PQsetNoticeProcessor(pg_, ignoreNotice, nullptr);
}

Conn::~Conn() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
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
Result<std::unique_ptr<Conn>> Conn::connect(const Context& ctx, const std::string& url) {
  if (auto e = ctx.err(); !e) return fail(e.error());
  const char* keys[] = {"dbname", "options", "client_encoding", "fallback_application_name",
                        nullptr};
  const char* vals[] = {url.c_str(), kSessionOptions, "UTF8", "kelvane", nullptr};
  PGconn* pg = PQconnectStartParams(keys, vals, 1);
  if (pg == nullptr) return fail("out of memory");
  std::unique_ptr<Conn> c(new Conn(pg));
  if (c->wakeFd_ < 0) return fail("no event descriptor for the connection");
  if (PQstatus(pg) == CONNECTION_BAD) return fail(c->connError());

  auto [cctx, stop] = withTimeout(ctx, kConnectLimit);
  DoneHandle wake = cctx.onDone([fd = c->wakeFd_] { eventfd_write(fd, 1); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(c->connError());
    Ready r = c->pollFor(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, -1);
    if (r == Ready::kWoken && cctx.done()) return fail(cctx.err().error());
    if (r == Ready::kFailed) return fail(c->connError());
    st = PQconnectPoll(pg);
  }
  wake.reset();
  c->drainWake();
  if (PQsetnonblocking(pg, 1) != 0) return fail(c->connError());
  c->cancel_ = PQgetCancel(pg);
  return c;
}

Result<std::shared_ptr<ResultHolder>> Conn::finish(const Context& ctx, bool script) {
  DoneHandle wake = ctx.onDone([fd = wakeFd_] { eventfd_write(fd, 1); });
  bool canceled = false;
  Clock::time_point giveUp;
  // Waits for the socket; false (with the error in err) when the wait has to end.
  std::optional<Error> err;
  auto await = [&](short events) -> bool {
    int timeout = -1;
    if (canceled) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    switch (pollFor(events, timeout)) {
      case Ready::kSocket:
        return true;
      case Ready::kWoken:
        if (!canceled && ctx.done()) {
          canceled = true;
          giveUp = Clock::now() + kCancelGrace;
          char buf[256];
          if (cancel_ == nullptr || PQcancel(cancel_, buf, sizeof buf) == 0) {
            broken_ = true;
            err = ctx.err().error();
            return false;
          }
        }
        return true;
      case Ready::kTimeout:
        // The server did not answer the cancel: the connection is lost to us.
        broken_ = true;
        err = ctx.err().error();
        return false;
      case Ready::kFailed:
        broken_ = true;
        err = Error("database connection: poll failed");
        return false;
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
    if (canceled && sqlState(*first) == kQueryCanceled) return fail(ctx.err().error());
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

}  // namespace kelvane::db::detail
