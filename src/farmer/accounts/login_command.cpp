/*
 * Turns an e-mail into a printed sign-in link by talking to the database directly, without the
 * running server. Settings are gathered first, then the account is found, activated or created,
 * and finally a code is signed with the key derived from SECURE_KEY. While at least one person is
 * active the account lookup changes nothing; with none active it lets the named e-mail in, which
 * is how a new installation gets its first operator. The first failing step ends the command
 * before anything is printed.
 */
#include "farmer/accounts/login_command.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "base/system_error.h"
#include "base/text.h"
#include "farmer/accounts/login_code.h"
#include "farmer/accounts/session_value.h"
#include "farmer/queries.h"

namespace kelvane::farmer::accounts {

namespace {

constexpr std::string_view kNotOnFarmer =
    "kelvane login runs on the farmer VM: DATABASE_URL is unset, and ";

// Quotes need not match or pair up: "'x'" in double quotes and a lone leading quote both leave x.
std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

}  // namespace

Result<EnvMap> readEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  EnvMap out;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(trimSpace(l.substr(0, eq)))] =
        std::string(trimQuotes(trimSpace(l.substr(eq + 1))));
  }
  // The loop also ends at the normal end of the file; only bad() marks a read that broke off,
  // which would otherwise pass as a shorter file.
  if (in.bad()) return fail(fmt::format("read {}: {}", path, errnoText(errno)));
  return out;
}

Result<EnvMap> loginEnv(const std::function<std::string(std::string_view)>& getenv,
                        const std::string& envFile) {
  EnvMap env;
  // All three names are entered even when empty, because the merge below walks these entries and
  // ignores any other setting in the file.
  for (std::string_view name : {"DATABASE_URL", "SECURE_KEY", "FARMER_URL"}) {
    env[std::string(name)] = getenv(name);
  }
  if (!env["DATABASE_URL"].empty()) return env;
  auto file = readEnvFile(envFile);
  if (!file) {
    return fail(
        Error(std::string(kNotOnFarmer) + "reading " + envFile + ": " + file.error().message(),
              file.error()));
  }
  for (auto& [name, value] : env) {
    // A value from the environment wins over the file's, so FARMER_URL can be overridden for one
    // run.
    if (!value.empty()) continue;
    if (auto it = file->find(name); it != file->end()) value = it->second;
  }
  if (env["DATABASE_URL"].empty()) {
    return fail(std::string(kNotOnFarmer) + envFile + " has none");
  }
  return env;
}

Result<Account> loginAccount(const Context& ctx, db::Querier& db, std::string_view email) {
  auto found = findAccountByEmail(ctx, db, email);
  if (!found) return fail(found.error());
  if (authorized(*found)) return **found;
  auto active = countActiveOperators(ctx, db);
  if (!active) return fail(active.error());
  // The count covers active persons only, so existing service accounts do not block the creation
  // of a first operator.
  if (*active <= 0) {
    if (*found) {
      auto a = setAccountActive(ctx, db, (*found)->ID, true);
      if (!a) return fail("activating the last operator", a.error());
      // An empty result means that no row changed, which covers a flag set in the meantime but
      // also a vanished account or a service; the second lookup tells these apart.
      if (*a) return **a;
      // Activated meanwhile by someone else: as good.
      auto again = findAccount(ctx, db, (*found)->ID);
      if (!again) return fail("activating the last operator", again.error());
      if (authorized(*again)) return **again;
      return fail(fmt::format("activating the last operator: {} could not be activated", email));
    }
    auto rows = db.query(ctx, sql("insert_local_account"),
                         {"local:" + std::string(email), std::string(email)});
    if (!rows) return fail("creating the first operator", rows.error());
    Account a;
    auto got = rows->scanFirst(a.ID, a.Email, a.Name, a.Active, a.Service);
    if (!got) return fail("creating the first operator", got.error());
    // A statement that succeeds without returning a row would otherwise hand back a default
    // account with ID 0.
    if (!*got) return fail("creating the first operator: no row came back");
    return a;
  }
  if (*found) {
    return fail(
        fmt::format("{} is not active on this kelvane; activate it on /settings first", email));
  }
  return fail(fmt::format("no account holds {}", email));
}

Status LoginCode(std::string_view rawEmail,
                 const std::function<std::string(std::string_view)>& getenv, std::ostream& out,
                 const std::string& envFile) {
  std::string email(trimSpace(rawEmail));
  if (email.empty()) return fail("usage: kelvane login <email>");
  auto env = loginEnv(getenv, envFile);
  if (!env) return fail(env.error());
  Context ctx = Context::background();
  auto pool = db::Pool::open(ctx, (*env)["DATABASE_URL"], 1);
  if (!pool) return fail("login connect", pool.error());
  auto a = loginAccount(ctx, **pool, email);
  if (!a) return fail(a.error());
  std::string key = sessionKey((*env)["SECURE_KEY"]);
  if (key.empty()) return fail("SECURE_KEY is unset; a code signs nothing without it");
  // The expiry is rounded down to a whole second when signed, so the code lasts up to a second
  // less than five minutes.
  auto code = signLoginCode(key, a->ID, std::chrono::system_clock::now() + std::chrono::minutes(5));
  if (!code) return fail(code.error());
  std::string base = (*env)["FARMER_URL"];
  while (!base.empty() && base.back() == '/') base.pop_back();
  out << "Click or copy-paste this link within 5 minutes:\n"
      << base << "/login/confirm?code=" << *code << "\n"
      << std::flush;
  return ok();
}

}  // namespace kelvane::farmer::accounts
