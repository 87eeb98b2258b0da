// Small records for the JSON handler tests, converted in their own translation unit the way
// shared records are, so that the tests see only the forward declarations.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kelvane::http::testtypes {

struct Item {
  int64_t ID = 0;
  std::string Name;
};

struct Query {
  std::string Repo;
  int64_t Limit = 0;
};

void to_json(nlohmann::ordered_json& j, const Item& v);
void from_json(const nlohmann::ordered_json& j, Item& v);
void to_json(nlohmann::ordered_json& j, const Query& v);
void from_json(const nlohmann::ordered_json& j, Query& v);

}  // namespace kelvane::http::testtypes
