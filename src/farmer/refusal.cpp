/*
 * Tags errors with one shared kind, which isRefusal later looks for through findKind.
 */
#include "farmer/refusal.h"

namespace kelvane::farmer {

const ErrorKind kRefusal{"refusal"};

Error refusalError(std::string msg) { return Error(std::move(msg), &kRefusal); }

bool isRefusal(const Error& err) { return findKind(err, kRefusal) != nullptr; }

}  // namespace kelvane::farmer
