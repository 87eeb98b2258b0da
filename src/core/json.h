// JSON form of the shared records.
//
// Keys are the field names as declared in core/records.h. Decoding matches keys regardless of
// letter case (of several keys naming one field, the last wins), ignores unknown keys, and leaves a
// field unchanged for a missing key or null. Times are RFC 3339 text, durations integer
// nanoseconds, byte fields Base64 with padding. Fields marked "omitted" in records.h are left out
// when empty or absent.
//
// from_json throws JsonDecodeError on a value of the wrong kind; decodeJson returns it as an
// Error instead.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/records.h"

namespace kelvane::core {

struct JsonDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

#define KELVANE_CORE_JSON(T)                           \
  void to_json(nlohmann::json& j, const T& v);         \
  void to_json(nlohmann::ordered_json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v);       \
  void from_json(const nlohmann::ordered_json& j, T& v)

KELVANE_CORE_JSON(Job);
KELVANE_CORE_JSON(Check);
KELVANE_CORE_JSON(Comment);
KELVANE_CORE_JSON(Conflict);
KELVANE_CORE_JSON(Change);
KELVANE_CORE_JSON(Repo);
KELVANE_CORE_JSON(Deploy);
KELVANE_CORE_JSON(Service);
KELVANE_CORE_JSON(BoxPingReq);
KELVANE_CORE_JSON(BoxState);
KELVANE_CORE_JSON(BoxJobUpdateReq);
KELVANE_CORE_JSON(RetryReq);

#undef KELVANE_CORE_JSON

// The record as compact JSON text, keys in declaration order. Invalid UTF-8 in text fields is
// written as U+FFFD.
template <class T>
std::string encodeJson(const T& v);

// Reads one record from JSON text.
template <class T>
Result<T> decodeJson(std::string_view text);

}  // namespace kelvane::core
