// deploy list and deploy live.
#include <iostream>

#include "base/flags.h"
#include "base/tabwriter.h"
#include "client/api.h"
#include "client/commands.h"
#include "client/print.h"
#include "client/terminal_text.h"
#include "core/records.h"

namespace kelvane::client {

namespace {

const char kDeployListHelp[] =
    "usage: kelvane deploy list [--repo R] [--service S] [--json]\n"
    "Lists recorded deploys, newest first: number, service, commit, when and deployer. The repo\n"
    "is --repo, else the current clone's, else every repo's. --json prints the farmer's JSON.";
const char kDeployLiveHelp[] =
    "usage: kelvane deploy live [--repo R] [--json]\n"
    "Lists the services and what each runs: the commit last deployed, when, and the changes\n"
    "that deploy shipped. The repo is --repo, else the current clone's, else every repo's.\n"
    "--json prints the farmer's JSON.";

// Up to four change IDs, then how many more.
std::string shipped(const std::vector<std::string>& ids) {
  if (ids.empty()) return "-";
  std::string out;
  // Six IDs give "A B C D and 2 more"; exactly four give just the four, since the count is added
  // only above that.
  for (size_t i = 0; i < ids.size() && i < 4; i++) out += (i == 0 ? "" : " ") + shown(ids[i]);
  if (ids.size() > 4) out += " and " + std::to_string(ids.size() - 4) + " more";
  return out;
}

}  // namespace

// The flags fill repo, service and json through their pointers during parseCommand, so nothing
// reads them before it. newClient then settles which repo applies, and the answer is printed
// either as JSON or as a table.
Status deployList(const Args& args) {
  FlagSet fs("deploy list");
  std::string repo, service;
  fs.stringVar(&repo, "repo", "repo slug (default: the cwd clone's)");
  fs.stringVar(&service, "service", "service name");
  bool json = false;
  fs.boolVar(&json, "json", "print the farmer's JSON");
  if (auto st = fs.parseCommand(args, kDeployListHelp); !st) return st;
  auto s = newClient(repo);
  if (!s) return fail(s.error());
  Query q;
  // An absent key, rather than an empty value, is how the request asks for every repo or every
  // service.
  if (!s->repo.empty()) q["repo"] = s->repo;
  if (!service.empty()) q["service"] = service;
  if (json) return printJSON<std::vector<core::Deploy>>(std::cout, s->client, "/api/deploys", q);
  auto deploys = s->client.call<std::vector<core::Deploy>>("GET", "/api/deploys", q);
  if (!deploys) return fail(deploys.error());
  // One clock reading serves the whole table, so rows with the same time show the same age.
  auto now = std::chrono::system_clock::now();
  std::string rows = "ID\tService\tSHA\tWhen\tDeployer\n";
  // Rows keep the order of the answer; nothing is sorted here, so newest first is the farmer's
  // doing.
  for (const core::Deploy& d : *deploys) {
    rows += std::to_string(d.ID) + "\t" + shown(d.Service) + "\t" + shortHead(shown(d.SHA)) + "\t" +
            ago(d.DeployedAt, now) + "\t" + shown(d.Deployer) + "\n";
  }
  std::cout << alignTabs(rows) << std::flush;
  return ok();
}

// Uses the same path as deployList, but live=1 makes the answer a list of services instead of
// deploys, so both the JSON check and the decoding take core::Service.
Status deployLive(const Args& args) {
  FlagSet fs("deploy live");
  std::string repo;
  fs.stringVar(&repo, "repo", "repo slug (default: the cwd clone's)");
  bool json = false;
  fs.boolVar(&json, "json", "print the farmer's JSON");
  if (auto st = fs.parseCommand(args, kDeployLiveHelp); !st) return st;
  auto s = newClient(repo);
  if (!s) return fail(s.error());
  Query q{{"live", "1"}};
  if (!s->repo.empty()) q["repo"] = s->repo;
  if (json) return printJSON<std::vector<core::Service>>(std::cout, s->client, "/api/deploys", q);
  auto services = s->client.call<std::vector<core::Service>>("GET", "/api/deploys", q);
  if (!services) return fail(services.error());
  auto now = std::chrono::system_clock::now();
  std::string rows = "Service\tSHA\tWhen\tShipped\n";
  for (const core::Service& v : *services) {
    // Live is unset for a service without a deploy, so it is tested before its SHA, time and
    // changes are read.
    if (v.Live) {
      rows += shown(v.Name) + "\t" + shortHead(shown(v.Live->SHA)) + "\t" +
              ago(v.Live->DeployedAt, now) + "\t" + shipped(v.Live->Changes) + "\n";
    } else {
      // The empty third cell is When: four cells, as in the header, keep "(not deployed)" under
      // Shipped.
      rows += shown(v.Name) + "\t-\t\t(not deployed)\n";
    }
  }
  std::cout << alignTabs(rows) << std::flush;
  return ok();
}

}  // namespace kelvane::client
