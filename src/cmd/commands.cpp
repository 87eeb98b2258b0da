#include "cmd/dispatch.h"
#include "farmer/farmer.h"
#include "farmer/migrate.h"
#include "runner/runner.h"

namespace kelvane::cmd {

const Commands& builtinCommands() {
  static const Commands c = [] {
    Commands c;
    c.dbInit = [](const Args&) { return farmer::dbInit(); };
    c.dbMigrate = [](const Args&) { return farmer::migrate(); };
    c.farmer = [](const Args&) -> Status { farmer::Main(); };
    c.runner = [](const Args& args) -> Status { runner::Main(args); };
    return c;
  }();
  return c;
}

}  // namespace kelvane::cmd
