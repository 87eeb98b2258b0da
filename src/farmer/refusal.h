// Refusals: a request turned down for a reason the person can fix, as opposed to a failure of
// the farmer. Callers show a refusal's message as it is (the API answers 400, the settings
// page renders it above the form) and treat every other error as a failure (500).
#pragma once

#include <string>

#include "base/error.h"

namespace kelvane::farmer {

extern const ErrorKind kRefusal;

// An error whose text is msg alone, of kind kRefusal.
Error refusalError(std::string msg);

// Whether err, or an error it wraps, is a refusal.
bool isRefusal(const Error& err);

}  // namespace kelvane::farmer
