/*
 * Converts Item and Query to and from ordered JSON, matching keys without regard to case.
 */
#include "json_types.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/headers.h"

namespace kelvane::http::testtypes {

namespace {

// Calls set(value) for each key that names field regardless of case.
template <class F>
void field(const nlohmann::ordered_json& j, std::string_view name, F set) {
  if (!j.is_object()) throw std::runtime_error("json: cannot decode " + std::string(j.type_name()));
  for (auto& [k, v] : j.items()) {
    // The loop goes on after a match, so of "id" and "ID" in one object the later one wins. A key
    // that is absent leaves the member as it was.
    if (equalFold(k, name)) set(v);
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Item& v) {
  j = nlohmann::ordered_json{{"ID", v.ID}, {"Name", v.Name}};
}

void from_json(const nlohmann::ordered_json& j, Item& v) {
  // get() throws for a value of the wrong type, such as "seven", and the exception passes through
  // field() to the caller.
  field(j, "ID", [&](auto& x) { v.ID = x.template get<int64_t>(); });
  field(j, "Name", [&](auto& x) { v.Name = x.template get<std::string>(); });
}

void to_json(nlohmann::ordered_json& j, const Query& v) {
  j = nlohmann::ordered_json{{"Repo", v.Repo}, {"Limit", v.Limit}};
}

void from_json(const nlohmann::ordered_json& j, Query& v) {
  field(j, "Repo", [&](auto& x) { v.Repo = x.template get<std::string>(); });
  field(j, "Limit", [&](auto& x) { v.Limit = x.template get<int64_t>(); });
}

}  // namespace kelvane::http::testtypes
