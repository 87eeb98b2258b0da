// Field tables: how a record's JSON form is written and read, for the .cpp files that define
// records' conversions (they pay for <nlohmann/json.hpp>; headers declare to_json/from_json with
// <nlohmann/json_fwd.hpp> only). A record lists its fields, in order, in an eachField overload
// that argument-dependent lookup finds:
//
//   template <class Rec, class F>
//     requires std::same_as<std::remove_const_t<Rec>, LivePollReq>
//   void eachField(Rec& r, F&& f) { f("ID", r.ID, core::Form::kAlways); }
//   KELVANE_JSON_RECORD(LivePollReq)
//
// and gets the conversions every shared record has (see core/json.h): keys matched regardless of
// case, unknown keys ignored, JsonDecodeError naming the field on a value of the wrong kind.
#pragma once

#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "core/json.h"

namespace kelvane::core {

// How a field is written.
enum class Form {
  kAlways,
  kOmitEmpty,  // left out when empty or absent
  kBase64,     // a std::string of raw bytes, always written
};

namespace fields {

using std::string_view;

template <class T>
concept Record = requires(const T& r) {
  eachField(r, [](string_view, const auto&, Form) {});
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else {
    return false;
  }
}

// ---- encoding

template <class J, class T>
J encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, TimePoint>) {
    return formatTime(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count();
  } else if constexpr (IsOptional<T>::value) {
    return v ? encodeValue<J>(*v) : J(nullptr);
  } else if constexpr (IsVector<T>::value) {
    J arr = J::array();
    for (const auto& item : v) arr.push_back(encodeValue<J>(item));
    return arr;
  } else if constexpr (Record<T>) {
    J obj = J::object();
    eachField(v, [&](string_view name, const auto& field, Form form) {
      if (form == Form::kOmitEmpty && isEmpty(field)) return;
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
        if (form == Form::kBase64) {
          obj[std::string(name)] = base64Encode(field);
          return;
        }
      }
      obj[std::string(name)] = encodeValue<J>(field);
    });
    return obj;
  } else {
    return J(v);
  }
}

// ---- decoding

inline const char* kindName(nlohmann::json::value_t t) {
  using V = nlohmann::json::value_t;
  switch (t) {
    case V::null:
      return "null";
    case V::object:
      return "object";
    case V::array:
      return "array";
    case V::string:
      return "string";
    case V::boolean:
      return "bool";
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float:
      return "number";
    default:
      return "value";
  }
}

template <class J>
[[noreturn]] void wrongKind(const J& j, string_view want, const std::string& where) {
  throw JsonDecodeError("json: cannot decode " + std::string(kindName(j.type())) + " into " +
                        where + " (want " + std::string(want) + ")");
}

// The member for a field: keys match regardless of case, and as when each matching key is
// assigned in turn, the last one wins.
template <class J>
const J* member(const J& obj, string_view name) {
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) found = &it.value();
  }
  return found;
}

template <class J, class T>
void decodeValue(const J& j, T& v, const std::string& where);

template <class J, class T>
void decodeRecord(const J& j, T& v, const std::string& where) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongKind(j, "object", where);
  eachField(v, [&](string_view name, auto& field, Form form) {
    const J* m = member(j, name);
    if (m == nullptr || m->is_null()) return;
    std::string at = where + "." + std::string(name);
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      if (form == Form::kBase64) {
        if (!m->is_string()) wrongKind(*m, "Base64 string", at);
        auto bytes = base64Decode(m->template get_ref<const std::string&>());
        if (!bytes) throw JsonDecodeError("json: " + at + ": " + bytes.error().message());
        field = std::move(*bytes);
        return;
      }
    }
    decodeValue(*m, field, at);
  });
}

int64_t decodeInt(const auto& j, const std::string& where) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.template get<int64_t>();
  if (j.is_number_unsigned()) {
    uint64_t u = j.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      throw JsonDecodeError("json: number " + std::to_string(u) + " overflows " + where);
    }
    return static_cast<int64_t>(u);
  }
  wrongKind(j, "integer", where);
}

template <class J, class T>
void decodeValue(const J& j, T& v, const std::string& where) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return;
    if (!j.is_string()) wrongKind(j, "string", where);
    v = j.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return;
    if (!j.is_boolean()) wrongKind(j, "bool", where);
    v = j.template get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (j.is_null()) return;
    v = decodeInt(j, where);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    if (j.is_null()) return;
    v = std::chrono::nanoseconds(decodeInt(j, where));
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (j.is_null()) return;
    if (!j.is_string()) wrongKind(j, "RFC 3339 time", where);
    auto t = parseTime(j.template get_ref<const std::string&>());
    if (!t) throw JsonDecodeError("json: " + where + ": " + t.error().message());
    v = *t;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    typename T::value_type inner{};
    decodeValue(j, inner, where);
    v = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) wrongKind(j, "array", where);
    T out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); i++) {
      typename T::value_type item{};
      decodeValue(j[i], item, where + "[" + std::to_string(i) + "]");
      out.push_back(std::move(item));
    }
    v = std::move(out);
  } else {
    static_assert(Record<T>);
    decodeRecord(j, v, where);
  }
}

}  // namespace fields

}  // namespace kelvane::core

// Defines to_json and from_json (for both nlohmann::json and nlohmann::ordered_json) of the
// record T from its eachField table, in the namespace where it is used.
#define KELVANE_JSON_RECORD(T)                                           \
  void to_json(nlohmann::json& j, const T& v) {                          \
    j = ::kelvane::core::fields::encodeValue<nlohmann::json>(v);         \
  }                                                                      \
  void to_json(nlohmann::ordered_json& j, const T& v) {                  \
    j = ::kelvane::core::fields::encodeValue<nlohmann::ordered_json>(v); \
  }                                                                      \
  void from_json(const nlohmann::json& j, T& v) {                        \
    ::kelvane::core::fields::decodeValue(j, v, #T);                      \
  }                                                                      \
  void from_json(const nlohmann::ordered_json& j, T& v) {                \
    ::kelvane::core::fields::decodeValue(j, v, #T);                      \
  }
