/*
 * Turns C++ values into the text or bytes, type OID and flags that a bound parameter carries.
 * Scalars and arrays are written in PostgreSQL's text form, while bytes stay raw and are marked
 * binary. Both kinds of text array go through arrayLiteral, which does the escaping.
 */
#include "db/params.h"

#include <fmt/core.h>

#include <chrono>

namespace kelvane::db {

namespace {

// Type OIDs from pg_type.
constexpr unsigned kBoolOid = 16;
constexpr unsigned kByteaOid = 17;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kTimestamptzOid = 1184;
constexpr unsigned kTextArrayOid = 1009;
constexpr unsigned kInt8ArrayOid = 1016;

}  // namespace

Param::Param(int64_t v) : value_(std::to_string(v)), type_(kInt8Oid) {}

Param::Param(bool v) : value_(v ? "t" : "f"), type_(kBoolOid) {}

Param::Param(TimePoint t) : type_(kTimestamptzOid) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one
  // microsecond before the epoch gives 1969-12-31 and 23:59:59.999999.
  auto day = floor<days>(us);
  year_month_day ymd(day);
  hh_mm_ss<microseconds> hms(us - day);
  int y = static_cast<int>(ymd.year());
  // PostgreSQL writes years before 1 as "<n> BC" (1 BC is year 0).
  std::string era;
  if (y <= 0) {
    era = " BC";
    // Year 0 becomes 1 BC and year -43 becomes 44 BC.
    y = 1 - y;
  }
  value_ = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00{}", y,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count(), era);
}

Param Param::null() {
  // The type stays 0, so PostgreSQL infers what the NULL is from the statement.
  Param p;
  p.null_ = true;
  return p;
}

Param Param::bytes(std::string b) {
  Param p;
  p.value_ = std::move(b);
  p.type_ = kByteaOid;
  p.binary_ = true;
  return p;
}

Param Param::textArray(const std::vector<std::string>& items) {
  std::vector<std::optional<std::string>> all(items.begin(), items.end());
  return nullableTextArray(all);
}

Param Param::nullableTextArray(const std::vector<std::optional<std::string>>& items) {
  Param p;
  p.value_ = arrayLiteral(items);
  p.type_ = kTextArrayOid;
  return p;
}

Param Param::int64Array(const std::vector<int64_t>& items) {
  Param p;
  // Digits and a minus sign need no quoting: 1 and -2 give {1,-2}, and no items give {}.
  p.value_ = "{";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) p.value_ += ',';
    p.value_ += std::to_string(items[i]);
  }
  p.value_ += '}';
  p.type_ = kInt8ArrayOid;
  return p;
}

std::string arrayLiteral(const std::vector<std::optional<std::string>>& items) {
  // Every element is quoted, so no content (commas, braces, spaces, "NULL") can change the
  // array's shape; only the quote and the backslash need escaping inside quotes.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ',';
    if (!items[i]) {
      // Left unquoted, this is a null element; a string spelling NULL is quoted below and stays
      // text.
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace kelvane::db
