/*
 * Vets text from the farmer by parsing or by character tests, and turns a failure into an error
 * that quotes the text; only checkChangeID hands back a value, the others just pass or fail.
 */
#include "client/farmer_values.h"

#include "base/text.h"
#include "core/changeid.h"
#include "core/records.h"

namespace kelvane::client {

Status checkBranch(std::string_view branch) {
  // '-' is a slug character too, so a leading one is tested apart from the parse: git would take
  // such a name for an option.
  if (branch.empty() || branch.front() == '-' || !core::parseChangeID(branch)) {
    return fail("farmer answered a bad branch name " + quote(branch));
  }
  return ok();
}

Status checkCommit(std::string_view sha) {
  // Abbreviated hashes and names such as HEAD fail on length alone; both letter cases pass.
  bool hex = sha.size() == 40;
  for (char c : sha) {
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!hex) return fail("farmer answered a bad commit " + quote(sha));
  return ok();
}

Status checkSlug(std::string_view slug) {
  if (!core::isSlugText(slug)) return fail("farmer answered a bad repo slug " + quote(slug));
  return ok();
}

Result<std::string> checkChangeID(std::string_view id) {
  auto ref = core::parseChangeID(id);
  if (!ref) return fail("farmer answered a bad change id " + quote(id));
  return core::changeID(ref->Repo, ref->Num);
}

}  // namespace kelvane::client
