// What the JSON API reads from a request: the limit and commit ids of queries, and the text
// fields of JSON bodies, whose keys match regardless of letter case.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "farmer/accounts/accounts.h"
#include "http/request.h"

namespace kelvane::farmer::api {

// The account the token guard placed on the request, if any.
std::optional<accounts::Account> callerOf(const http::Request& req);

// The list size of a query's limit: 100 when empty, capped at 500; zero, negative or not a
// number is "bad limit".
Result<int64_t> apiLimit(std::string_view text);

// Exactly 40 characters of [0-9a-fA-F].
bool isFullSHA(std::string_view text);

// A positive base-10 integer, or none.
std::optional<int64_t> positiveID(std::string_view text);

// One text field of a body: its key and where its value goes (left as it is when the key is
// absent or null).
using TextField = std::pair<std::string_view, std::optional<std::string>*>;

// Reads the request's JSON object into the fields: keys match regardless of letter case (of
// several, the last wins) and unknown keys are ignored. Not JSON, not an object, or a field
// that is not text: "bad request: <why>".
Status readTextFields(http::Request& req, std::string_view record,
                      std::initializer_list<TextField> fields);

}  // namespace kelvane::farmer::api
