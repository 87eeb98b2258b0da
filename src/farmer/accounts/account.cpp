/*
 * Derives the name an account goes by in logs and in git commits, with fallbacks that keep both
 * from coming out empty.
 */
#include "farmer/accounts/account.h"

namespace kelvane::farmer::accounts {

std::string noReplyAddress(std::string_view local) {
  std::string out(local);
  out += '@';
  out += kNoReplyDomain;
  return out;
}

GitIdentity systemIdentity() { return {"kelvane", noReplyAddress("kelvane")}; }

std::string Account::actor() const {
  if (!Email.empty()) return Email;
  if (!Name.empty()) return Name;
  return "unknown";
}

GitIdentity Account::gitIdentity() const {
  std::string name = Name.empty() ? Email : Name;
  if (name.empty()) return systemIdentity();
  if (!Email.empty()) return {name, Email};
  // Only the address takes dashes; the name keeps its spaces: "build bot" gets the local part
  // "build-bot".
  std::string local = name;
  for (char& c : local) {
    if (c == ' ') c = '-';
  }
  return {std::move(name), noReplyAddress(local)};
}

GitIdentity gitIdentity(const std::optional<Account>& a) {
  return a ? a->gitIdentity() : systemIdentity();
}

}  // namespace kelvane::farmer::accounts
