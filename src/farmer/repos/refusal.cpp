/*
 * Tags errors a person can fix with one shared kind, so callers can tell them from other failures
 * whatever their text.
 */
#include "farmer/repos/refusal.h"

namespace kelvane::farmer::repos {

const ErrorKind kRefusal{"refusal"};

Error refusalError(std::string msg) { return Error(std::move(msg), &kRefusal); }

bool isRefusal(const Error& err) { return findKind(err, kRefusal) != nullptr; }

}  // namespace kelvane::farmer::repos
