// `kelvane login <email>`, run on the farmer's machine: reads the farmer's own settings, finds
// the account (or, while nobody can sign in, makes the first operator) and prints a sign-in
// link that lasts five minutes and works once.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "farmer/accounts/accounts.h"

namespace kelvane::farmer::accounts {

// Where the farmer's service keeps its settings.
inline constexpr std::string_view kFarmerEnvFile = "/etc/kelvane-farmer.env";

using EnvMap = std::map<std::string, std::string, std::less<>>;

// NAME=value lines. Blank lines, lines starting with "#" and lines without "=" are skipped;
// name and value are trimmed and the value loses any run of quotes at either end; a later line
// wins. Errors are the file's: "open <path>: <reason>".
Result<EnvMap> readEnvFile(const std::string& path);

// DATABASE_URL, SECURE_KEY and FARMER_URL from the environment; when DATABASE_URL is unset
// there, each one that is unset comes from envFile.
Result<EnvMap> loginEnv(const std::function<std::string(std::string_view)>& getenv,
                        const std::string& envFile = std::string(kFarmerEnvFile));

// Who may get a code for the e-mail: its authorized account; or, while no person is active,
// that account activated, or a new active one ("local:" + email). Otherwise "no account holds
// <email>" or "<email> is not active on this kelvane; activate it on /settings first".
Result<Account> loginAccount(const Context& ctx, db::Querier& db, std::string_view email);

// The command: prints "Click or copy-paste this link within 5 minutes:\n<FARMER_URL>/login/
// confirm?code=<code>\n" on out.
Status LoginCode(std::string_view email, const std::function<std::string(std::string_view)>& getenv,
                 std::ostream& out, const std::string& envFile = std::string(kFarmerEnvFile));

}  // namespace kelvane::farmer::accounts
