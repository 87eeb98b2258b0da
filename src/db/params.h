// Statement parameters: every value is bound, never spliced into SQL text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::db {

using TimePoint = std::chrono::system_clock::time_point;

// One bound parameter. Text goes untyped so PostgreSQL infers its type from the statement
// (a timestamptz column accepts RFC 3339 text); integers go as bigint, booleans as boolean,
// times as timestamptz, bytes as bytea in binary, arrays as text[] and bigint[].
class Param {
 public:
  Param(std::string_view s) : value_(s) {}
  // NULL for a null pointer.
  Param(const char* s) : value_(s != nullptr ? s : ""), null_(s == nullptr) {}
  Param(const std::string& s) : value_(s) {}
  Param(std::string&& s) : value_(std::move(s)) {}
  Param(int64_t v);
  Param(int v) : Param(static_cast<int64_t>(v)) {}
  Param(bool v);
  Param(TimePoint t);
  // NULL when empty.
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : null()) {}
  Param(std::nullopt_t) : Param(null()) {}

  static Param null();
  // Raw bytes (zero bytes included), sent as bytea in binary format.
  static Param bytes(std::string b);
  static Param textArray(const std::vector<std::string>& items);
  // A text[] whose empty elements are NULL.
  static Param nullableTextArray(const std::vector<std::optional<std::string>>& items);
  static Param int64Array(const std::vector<int64_t>& items);

  bool isNull() const { return null_; }
  // The value as libpq sends it (text form, or raw bytes when binary()).
  const std::string& value() const { return value_; }
  bool binary() const { return binary_; }
  // The parameter's type OID, 0 when PostgreSQL is left to infer it.
  unsigned type() const { return type_; }

 private:
  Param() = default;
  std::string value_;
  unsigned type_ = 0;
  bool null_ = false;
  bool binary_ = false;
};

using Params = std::vector<Param>;

// The PostgreSQL array literal of items ("{"a","b\"c",NULL}"); nullopt items become NULL.
std::string arrayLiteral(const std::vector<std::optional<std::string>>& items);

}  // namespace kelvane::db
