/*
 * Fills the table that dispatch picks from, tying each command to the client, farmer or runner
 * function that carries it out. Dispatch gets the table as a parameter and so never names these
 * functions.
 */
#include "client/commands.h"

#include <iostream>

#include "cmd/dispatch.h"
#include "farmer/accounts/login_command.h"
#include "farmer/config.h"
#include "farmer/migrate.h"
#include "farmer/run_farmer.h"
#include "runner/runner.h"

namespace kelvane::cmd {

// The table is built on the first call and kept until the program ends, so the reference stays
// valid.
const Commands& builtinCommands() {
  static const Commands c = [] {
    Commands c;
    c.list = client::list;
    c.show = client::show;
    c.check = client::check;
    c.open = client::open;
    c.checkout = client::checkout;
    c.edit = client::edit;
    c.comment = client::comment;
    c.close = client::close;
    c.merge = client::merge;
    c.prune = client::prune;
    c.repo = client::repo;
    c.deployList = client::deployList;
    c.deployLive = client::deployLive;
    c.gitSetup = client::gitSetup;
    c.setupGit = client::setupGit;
    c.completion = client::completion;
    c.complete = client::complete;
    // The lambda only adapts the signature: dispatch has already refused extra words and passes an
    // empty list.
    c.dbInit = [](const Args&) { return farmer::dbInit(); };
    c.dbMigrate = [](const Args&) { return farmer::migrate(); };
    // No Status is returned here or for runner, so both Main functions must end the process rather
    // than return.
    c.farmer = [](const Args&) -> Status { farmer::Main(); };
    c.runner = [](const Args& args) -> Status { runner::Main(args); };
    c.login = [](const Args& args) -> Status {
      if (args.size() != 1)
        return fail("usage: kelvane login <email> (run on the farmer VM, over ssh)");
      return farmer::accounts::LoginCode(args[0], farmer::processEnv(), std::cout);
    };
    return c;
  }();
  return c;
}

}  // namespace kelvane::cmd
