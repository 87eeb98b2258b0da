/*
 * Turns request text into checked values for the API handlers. Numbers must be consumed to their
 * last character, and a bad one comes back as an error or an empty optional, not as an exception.
 * Body fields go through the shared JSON decoder: readTextFields hands it a callback that throws
 * BadBody when a value has the wrong type.
 */
#include "farmer/api/values.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "farmer/accounts/sessions.h"
#include "http/json_handler.h"

namespace kelvane::farmer::api {

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;

const char* kindName(const http::json::detail::Json& j) {
  if (j.is_object()) return "object";
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return "value";
}

// Carries the message of a type mismatch out of the nested loops of the decode callback in
// readTextFields.
struct BadBody : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

std::optional<accounts::Account> callerOf(const http::Request& req) {
  const accounts::Account* a = accounts::caller(req);
  return a ? std::optional<accounts::Account>(*a) : std::nullopt;
}

Result<int64_t> apiLimit(std::string_view text) {
  if (text.empty()) return kDefaultLimit;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text such as "10x". A number too big for int64_t sets ec and is
  // refused too, while 501 parses and is then capped to 500.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return fail("bad limit");
  return std::min(n, kMaxLimit);
}

bool isFullSHA(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<int64_t> positiveID(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    return std::nullopt;
  }
  return n;
}

Status readTextFields(http::Request& req, std::string_view record,
                      std::initializer_list<TextField> fields) {
  return http::json::detail::decode(req, [&](const http::json::detail::Json& j) {
    // A body that is just null passes as an empty object: no field is touched and no error is
    // given.
    if (j.is_null()) return;
    if (!j.is_object()) {
      throw BadBody("json: cannot decode " + std::string(kindName(j)) + " into " +
                    std::string(record) + " (want object)");
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (const auto& [name, dest] : fields) {
        if (!equalFold(it.key(), name)) continue;
        const auto& v = it.value();
        // Skipping null means it does not clear a value already taken from the same key in another
        // letter case.
        if (v.is_null()) continue;
        if (!v.is_string()) {
          throw BadBody("json: cannot decode " + std::string(kindName(v)) + " into " +
                        std::string(record) + "." + std::string(name) + " (want string)");
        }
        *dest = v.get<std::string>();
      }
    }
  });
}

}  // namespace kelvane::farmer::api
