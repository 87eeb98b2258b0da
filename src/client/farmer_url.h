// Farmer addresses: the base (scheme and host) every request and credential is keyed on, and
// the repo a farmer git URL names (/git/<slug>.git).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::client {

struct FarmerURL {
  std::string scheme{};  // lower case
  std::string host{};    // with its port when one was written

  bool empty() const { return host.empty(); }
  // "https://farmer.example:8443"
  std::string text() const { return scheme + "://" + host; }
  // The base with this path ("/change/WEB-1").
  std::string url(std::string_view path) const { return text() + std::string(path); }
  // Hosts (with port) compared regardless of letter case; the scheme is not compared.
  bool sameHost(const FarmerURL& o) const;
};

struct Located {
  FarmerURL base{};
  std::string repo{};  // empty when the URL names none
};

// Any absolute URL with a scheme and a host. When its path, with slashes trimmed from both ends,
// starts with "git/" and something follows, the last segment of the rest without one trailing
// ".git" is the repo. A user name in the URL is dropped. Errors: "parse <quoted>: <why>",
// "<quoted> is not a farmer url: want scheme://host".
Result<Located> parseURL(std::string_view text);

}  // namespace kelvane::client
