// The GitHub repository a clone's origin names, which the farmer mirrors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::client {

struct Mirror {
  std::string owner;
  std::string name;
  bool operator==(const Mirror&) const = default;
};

// Owner and name from the last two path segments of an origin, in git's scp-like form
// (git@github.com:acme/widget.git) or as a URL or path (https://github.com/acme/widget), with
// one trailing ".git" removed. Error: "cannot parse owner/name from origin <quoted>".
Result<Mirror> parseMirror(std::string_view origin);

}  // namespace kelvane::client
