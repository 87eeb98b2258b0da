// check: one check's stored output; fails unless the check succeeded.
#include <iostream>

#include "base/flags.h"
#include "client/api.h"
#include "client/change_arg.h"
#include "client/commands.h"
#include "client/wait.h"
#include "core/records.h"

namespace kelvane::client {

namespace {

const char kCheckHelp[] =
    "usage: kelvane check [ID] <name>\n"
    "Prints the output of one check of a change's head, as `kelvane show` names it (vet,\n"
    "web/lint), and exits nonzero unless the check succeeded. Without ID, the change of the\n"
    "checked-out branch; a single argument that is a change ID is taken as one.";

Result<const core::Check*> findCheck(const core::Change& c, const std::string& name) {
  if (!c.Checks) return fail("this farmer sends no checks; is it up to date?");
  if (c.Checks->empty()) return fail("no check " + name + "; this head has none");
  std::string names;
  for (const core::Check& k : *c.Checks) {
    if (k.fullName() == name) return &k;
    names += (names.empty() ? "" : ", ") + k.fullName();
  }
  return fail("no check " + name + "; this head has " + names);
}

}  // namespace

Status check(const Args& args) {
  FlagSet fs("check");
  if (auto st = fs.parseCommand(args, kCheckHelp); !st) return st;
  const Args& pos = fs.args();
  if (pos.size() == 1 && isChangeID(pos[0])) {
    return fail("name a check too, as in `kelvane check " + pos[0] +
                " vet`; `kelvane show` prints the names");
  }
  if (pos.empty() || pos.size() > 2) {
    return fail(
        "name a check, as in `kelvane check vet` or `kelvane check CI-1 vet`; `kelvane show` "
        "prints the names");
  }
  auto s = newClient("");
  if (!s) return fail(s.error());
  auto id = changeID(s->repo, pos.size() == 2 ? Args{pos[0]} : Args{});
  if (!id) return fail(id.error());
  const std::string& name = pos.back();
  auto c = s->client.call<core::Change>("GET", "/api/changes/" + *id);
  if (!c) return fail(c.error());
  if (c->Head.empty()) return fail(*id + " has nothing pushed, so no checks have run");
  auto k = findCheck(*c, name);
  if (!k) return fail(k.error());
  auto copied =
      s->client.getText("/api/checks/" + std::to_string((*k)->RunID) + "/output", {}, std::cout);
  if (!copied) return fail(copied.error());
  if (*copied == 0) std::cerr << (*k)->fullName() << " stored no output\n";
  if ((*k)->State == core::kStateSuccess) return ok();
  return fail((*k)->fullName() + " " + finishedWord((*k)->State));
}

}  // namespace kelvane::client
