/*
 * Resolves the event's subject once, so that the database row and the log line carry the same
 * text, and reports a failed insert without returning it.
 */
#include "farmer/accounts/audit.h"

#include "core/changeid.h"
#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::accounts {

std::string Audit::target() const {
  // A Repo without a Num, or a Num without a Repo, makes no change ID and falls through to Target.
  if (Repo && Num) return core::changeID(*Repo, static_cast<uint64_t>(*Num));
  if (!Target.empty()) return Target;
  return "kelvane";
}

void record(const Context& ctx, db::Querier& db, const AuditContext* origin, const Audit& event) {
  std::string location = origin ? origin->Location : "";
  std::string agent = origin ? origin->UserAgent : "";
  std::string target = event.target();
  auto ins = db.query(ctx, sql("insert_audit_event"),
                      {event.Actor, event.Action, target, location, agent});
  if (!ins) log::error(ctx, wrap("recording " + event.Action, ins.error()), "audit");
  log::printkv(ctx, "at", "audit", "actor", event.Actor, "action", event.Action, "target", target);
}

}  // namespace kelvane::farmer::accounts
