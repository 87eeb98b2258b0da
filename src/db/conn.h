// One libpq connection driven without blocking, so every wait honours a Context. Internal to
// src/db.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/limits.h"
#include "db/params.h"
#include "db/rows.h"

namespace kelvane::db::detail {

struct ResultHolder {
  explicit ResultHolder(PGresult* r) : res(r) {}
  ~ResultHolder() { PQclear(res); }
  ResultHolder(const ResultHolder&) = delete;
  ResultHolder& operator=(const ResultHolder&) = delete;
  PGresult* res;
};

class Conn {
 public:
  // Connects without blocking past ctx or limits.connect; every statement on the connection
  // then keeps to the other limits.
  static Result<std::unique_ptr<Conn>> connect(const Context& ctx, const std::string& url,
                                               const Limits& limits = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement over the extended protocol, every parameter bound.
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params);
  // Several statements over the simple protocol; the first error wins.
  Status script(const Context& ctx, std::string_view sql);

  // True once the connection can no longer be trusted with a statement.
  bool broken() const;
  // Reads whatever the server sent while the connection sat idle, so a connection closed by
  // the server is noticed before it is handed out.
  bool stillGood();
  PGTransactionStatusType txStatus() const { return PQtransactionStatus(pg_); }

  // The identifier quoted for SQL text ("my ""chan""").
  Result<std::string> quoteIdent(std::string_view name);

  // Waits until the server sends something, ctx ends (its error) or the connection fails.
  Status waitReadable(const Context& ctx);
  // Parses what arrived; false when the connection failed.
  bool consume();
  PGnotify* nextNotify() { return PQnotifies(pg_); }

 private:
  explicit Conn(PGconn* pg);
  enum class Ready { kSocket, kWoken, kTimeout, kFailed };
  // Polls the socket for events and the wake descriptor; timeoutMs < 0 waits without limit.
  Ready pollFor(short events, int timeoutMs);
  void drainWake();
  // Sends what libpq has queued, then collects every result of the command.
  Result<std::shared_ptr<ResultHolder>> finish(const Context& ctx, bool script);
  // libpq's message about the connection, after "doing: " when doing is given.
  Error connError(std::string_view doing = {});

  PGconn* pg_;
  Limits limits_;
  int wakeFd_ = -1;  // written when the Context of the running operation ends
  bool broken_ = false;
};

}  // namespace kelvane::db::detail
