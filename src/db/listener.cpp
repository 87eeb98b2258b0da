/*
 * Subscribes one connection to channels and moves the notifications libpq has parsed into a queue
 * of owned strings. wait hands out the front of that queue and turns to the socket only when it is
 * empty. listen and unlisten drain too, since notifications can arrive along with a statement's
 * reply.
 */
#include "db/listener.h"

#include "db/conn.h"

namespace kelvane::db {

Listener::Listener(std::unique_ptr<detail::Conn> c) : c_(std::move(c)) {}

Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::open(const Context& ctx, std::string url,
                                                 const Limits& limits) {
  auto c = detail::Conn::connect(ctx, url, limits);
  if (!c) return fail(c.error());
  return std::unique_ptr<Listener>(new Listener(std::move(*c)));
}

Status Listener::listen(const Context& ctx, std::string_view channel) {
  auto name = c_->quoteIdent(channel);
  // A channel is an identifier, which cannot be a bound parameter, so it goes into the text
  // quoted.
  if (!name) return fail(name.error());
  auto r = c_->query(ctx, "LISTEN " + *name, {});
  if (!r) return fail(fmt::format("listening on {}", channel), r.error());
  drain();
  return ok();
}

Status Listener::unlisten(const Context& ctx, std::string_view channel) {
  auto name = c_->quoteIdent(channel);
  if (!name) return fail(name.error());
  auto r = c_->query(ctx, "UNLISTEN " + *name, {});
  if (!r) return fail(r.error());
  drain();
  return ok();
}

void Listener::drain() {
  while (PGnotify* n = c_->nextNotify()) {
    queue_.push_back(Notification{n->relname, n->extra != nullptr ? n->extra : ""});
    // libpq allocates each PGnotify for the caller to free, hence the copies above.
    PQfreemem(n);
  }
}

Result<Notification> Listener::wait(const Context& ctx) {
  for (;;) {
    drain();
    if (!queue_.empty()) {
      Notification n = std::move(queue_.front());
      queue_.pop_front();
      return n;
    }
    if (c_->broken()) return fail("database listener: connection lost");
    if (auto r = c_->waitReadable(ctx); !r) return fail(r.error());
    if (!c_->consume()) return fail("database listener: connection lost");
  }
}

}  // namespace kelvane::db
