// The boxes the farmer knows: every box that has pinged and not yet been swept, for the
// settings page's fleet list.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer::boxes {

struct BoxInfo {
  std::string ID{};
  std::string Host{};
  bool operator==(const BoxInfo&) const = default;
};

// Every known box, by ID. "listing boxes: <cause>".
Result<std::vector<BoxInfo>> listBoxes(const Context& ctx, db::Querier& db);

}  // namespace kelvane::farmer::boxes
