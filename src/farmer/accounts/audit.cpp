#include "farmer/accounts/audit.h"

#include "core/changeid.h"
#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::accounts {

std::string Audit::targetText() const {
  if (repo && change) return core::changeID(*repo, static_cast<uint64_t>(*change));
  if (!target.empty()) return target;
  return "kelvane";
}

void record(const Context& ctx, db::Querier& db, const AuditContext* origin, const Audit& event) {
  std::string location = origin ? origin->Location : "";
  std::string agent = origin ? origin->UserAgent : "";
  std::string target = event.targetText();
  auto ins = db.query(ctx, sql("insert_audit_event"),
                      {event.actor, event.action, target, location, agent});
  if (!ins) log::error(ctx, wrap("recording " + event.action, ins.error()), "audit");
  log::printkv(ctx, "at", "audit", "actor", event.actor, "action", event.action, "target", target);
}

void record(const http::Request& req, db::Querier& db, const Audit& event) {
  record(req.context(), db, req.value<AuditContext>(), event);
}

}  // namespace kelvane::farmer::accounts
