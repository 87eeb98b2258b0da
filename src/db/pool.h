// The connection pool, and transactions on one of its connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/limits.h"
#include "db/params.h"
#include "db/rows.h"

namespace kelvane::db {

namespace detail {
class Conn;
struct PoolState;
}  // namespace detail

// What both a Pool and a Tx run statements on, so store code can take either.
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs one statement with bound parameters (extended protocol).
  virtual Result<Rows> query(const Context& ctx, std::string_view sql,
                             const Params& params = {}) = 0;
  // Like query, giving the number of rows affected.
  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Runs text holding several statements and no parameters (simple protocol), as one
  // implicit transaction unless the text has its own BEGIN/COMMIT.
  virtual Status execScript(const Context& ctx, std::string_view sql) = 0;
};

class Tx;

// A fixed number of connections, each checked out for one statement or one transaction and
// always given back. A connection found broken is closed and replaced by a new one on demand.
// Sessions run with TimeZone=UTC. Safe to use from many threads.
class Pool : public Querier {
 public:
  // Connects once to check the URL (postgres://… or key=value form); further connections
  // are made when needed. size 0 means $KELVANE_DB_POOL, or 8. Every connection keeps to
  // limits.
  static Result<std::unique_ptr<Pool>> open(std::string url, int size = 0);
  static Result<std::unique_ptr<Pool>> open(const Context& ctx, std::string url, int size = 0,
                                            const Limits& limits = {});
  ~Pool() override;

  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Status execScript(const Context& ctx, std::string_view sql) override;
  Status ping(const Context& ctx);
  // Starts a transaction on a connection of its own until commit or destruction.
  Result<Tx> begin(const Context& ctx);

  int size() const;
  // Connections currently open (idle or checked out).
  int openConnections() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::PoolState> s_;
};

// A transaction holding one connection. Destroying it uncommitted rolls it back; the
// connection goes back to the pool either way. Not for use by two threads at once.
class Tx : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Status execScript(const Context& ctx, std::string_view sql) override;
  // Fails (and rolls back) when an earlier statement failed or the server refuses.
  Status commit(const Context& ctx);
  Status rollback(const Context& ctx);

 private:
  friend class Pool;
  Tx(std::shared_ptr<detail::PoolState> s, std::unique_ptr<detail::Conn> c);
  void release();
  std::shared_ptr<detail::PoolState> s_;
  std::unique_ptr<detail::Conn> c_;
  bool failed_ = false;
};

}  // namespace kelvane::db
