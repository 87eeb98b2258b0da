#include "db/pool.h"

#include <fmt/core.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/duration.h"
#include "db/conn.h"

namespace kelvane::db {

namespace detail {

struct PoolState {
  std::string url;
  int size = 0;
  Limits limits;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by mu
  int open = 0;                             // guarded by mu: idle, checked out, and being connected

  Result<std::unique_ptr<Conn>> acquire(const Context& ctx);
  void giveBack(std::unique_ptr<Conn> c);
};

Result<std::unique_ptr<Conn>> PoolState::acquire(const Context& ctx) {
  DoneHandle wake = ctx.onDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  // A caller has its connection, or an error, within the connect limit, waiting for a free
  // one included: when the server has stopped answering, every connection is held by a stuck
  // statement or a stuck connect, and callers queued behind them would each wait out the
  // limits of those before them.
  const bool bounded = limits.connect.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + limits.connect;
  auto noneFree = [&] {
    return fail(fmt::format("waiting for a database connection: none free within {}",
                            formatDuration(limits.connect)));
  };
  std::unique_lock lock(mu);
  for (;;) {
    if (auto e = ctx.err(); !e) return fail("waiting for a database connection", e.error());
    while (!idle.empty()) {
      std::unique_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      if (c->stillGood()) return c;
      // Closed by the server while idle: drop it and make room for a new one.
      --open;
    }
    if (open < size) {
      Limits left = limits;
      if (bounded) {
        left.connect = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.connect.count() <= 0) return noneFree();
      }
      ++open;
      lock.unlock();
      auto c = Conn::connect(ctx, url, left);
      if (!c) {
        lock.lock();
        --open;
        cv.notify_one();
      }
      return c;
    }
    if (!bounded) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() &&
               open >= size) {
      return noneFree();
    }
  }
}

void PoolState::giveBack(std::unique_ptr<Conn> c) {
  if (c && !c->broken()) {
    switch (c->txStatus()) {
      case PQTRANS_IDLE:
        break;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR: {
        // A statement left a transaction open (BEGIN through query, say): end it here so the
        // next user starts clean.
        auto [ctx, stop] = withTimeout(Context::background(), std::chrono::seconds(5));
        if (!c->script(ctx, "ROLLBACK") || c->txStatus() != PQTRANS_IDLE) c.reset();
        break;
      }
      default:
        c.reset();
    }
  } else {
    c.reset();
  }
  {
    std::lock_guard lock(mu);
    if (c) {
      idle.push_back(std::move(c));
    } else {
      --open;
    }
  }
  cv.notify_one();
}

}  // namespace detail

namespace {

int defaultSize() {
  if (const char* v = std::getenv("KELVANE_DB_POOL")) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 8;
}

}  // namespace

Result<int64_t> Querier::exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto r = query(ctx, sql, params);
  if (!r) return fail(r.error());
  return r->affected();
}

Result<std::unique_ptr<Pool>> Pool::open(std::string url, int size) {
  return open(Context::background(), std::move(url), size);
}

Result<std::unique_ptr<Pool>> Pool::open(const Context& ctx, std::string url, int size,
                                         const Limits& limits) {
  auto s = std::make_shared<detail::PoolState>();
  s->url = std::move(url);
  s->limits = limits;
  s->size = size > 0 ? size : defaultSize();
  s->open = 1;
  auto c = detail::Conn::connect(ctx, s->url, s->limits);
  if (!c) return fail(c.error());
  s->idle.push_back(std::move(*c));
  return std::unique_ptr<Pool>(new Pool(std::move(s)));
}

Pool::~Pool() {
  std::lock_guard lock(s_->mu);
  s_->open -= static_cast<int>(s_->idle.size());
  s_->idle.clear();
}

int Pool::size() const { return s_->size; }

int Pool::openConnections() const {
  std::lock_guard lock(s_->mu);
  return s_->open;
}

Result<Rows> Pool::query(const Context& ctx, std::string_view sql, const Params& params) {
  auto c = s_->acquire(ctx);
  if (!c) return fail(c.error());
  auto r = (*c)->query(ctx, sql, params);
  s_->giveBack(std::move(*c));
  return r;
}

Status Pool::execScript(const Context& ctx, std::string_view sql) {
  auto c = s_->acquire(ctx);
  if (!c) return fail(c.error());
  auto r = (*c)->script(ctx, sql);
  s_->giveBack(std::move(*c));
  return r;
}

Status Pool::ping(const Context& ctx) {
  auto r = query(ctx, "SELECT 1");
  if (!r) return fail(r.error());
  return {};
}

Result<Tx> Pool::begin(const Context& ctx) {
  auto c = s_->acquire(ctx);
  if (!c) return fail(c.error());
  if (auto r = (*c)->script(ctx, "BEGIN"); !r) {
    s_->giveBack(std::move(*c));
    return fail("beginning transaction", r.error());
  }
  return Tx(s_, std::move(*c));
}

Tx::Tx(std::shared_ptr<detail::PoolState> s, std::unique_ptr<detail::Conn> c)
    : s_(std::move(s)), c_(std::move(c)) {}

Tx::Tx(Tx&& o) noexcept : s_(std::move(o.s_)), c_(std::move(o.c_)), failed_(o.failed_) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    c_ = std::move(o.c_);
    failed_ = o.failed_;
  }
  return *this;
}

Tx::~Tx() { release(); }

void Tx::release() {
  if (!c_) return;
  // giveBack rolls back whatever is still open, or closes the connection if it cannot.
  s_->giveBack(std::move(c_));
  s_.reset();
}

Result<Rows> Tx::query(const Context& ctx, std::string_view sql, const Params& params) {
  if (!c_) return fail("transaction already finished");
  auto r = c_->query(ctx, sql, params);
  if (!r) failed_ = true;
  return r;
}

Status Tx::execScript(const Context& ctx, std::string_view sql) {
  if (!c_) return fail("transaction already finished");
  auto r = c_->script(ctx, sql);
  if (!r) failed_ = true;
  return r;
}

Status Tx::commit(const Context& ctx) {
  if (!c_) return fail("transaction already finished");
  // COMMIT of a failed transaction rolls back and reports success; refuse it instead.
  if (failed_ || c_->txStatus() != PQTRANS_INTRANS) {
    release();
    return fail("committing transaction: an earlier statement failed; rolled back");
  }
  auto r = c_->script(ctx, "COMMIT");
  release();
  if (!r) return fail("committing transaction", r.error());
  return {};
}

Status Tx::rollback(const Context& ctx) {
  if (!c_) return fail("transaction already finished");
  auto r = c_->script(ctx, "ROLLBACK");
  release();
  if (!r) return fail("rolling back transaction", r.error());
  return {};
}

}  // namespace kelvane::db
