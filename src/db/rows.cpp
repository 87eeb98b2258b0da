/*
 * Reads values out of a libpq result, expecting them in PostgreSQL's text form, in two ways. The
 * readValue overloads check the column's type OID, parse strictly and return an error naming the
 * column. The plain getters such as int64 and time skip the type check and fall back to a zero or
 * empty value when the text does not parse. Both ways rest on the same parsers for bytea,
 * timestamps and arrays, which report malformed input as an error and leave it to the caller
 * whether to pass that on.
 */
#include "db/rows.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "db/conn.h"

namespace kelvane::db {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly n digits at pos.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Too few characters or a non-digit fails and leaves pos where it was; out may already have
  // changed by then.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

}  // namespace

Result<std::string> decodeBytea(std::string_view text) {
  // The even length guarantees that every high digit read below has a low one after it. A lone \x
  // passes and decodes to an empty string.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return fail("bytea value is not in hex form");
  }
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("bytea value is not in hex form");
    // The shift binds tighter than the or, so the digits 4 and 8 give 0x48.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Parses PostgreSQL's ISO output and the RFC 3339 form with T and Z. The steps run left to right
// on one cursor, pos, and anything left over at the end is an error. Infinity maps to the ends of
// TimePoint's range, which are also what out-of-range times are clamped to, so a caller cannot
// tell the two apart.
Result<TimePoint> parseTimestamp(std::string_view s) {
  using namespace std::chrono;
  if (s == "infinity") return TimePoint::max();
  if (s == "-infinity") return TimePoint::min();
  auto bad = [&] { return fail(fmt::format("bad timestamp \"{}\"", s)); };
  bool bc = false;
  // The era comes last, after the offset, so it is taken off first and the rest parses like any
  // other timestamp.
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  size_t pos = 0;
  size_t yearEnd = s.find('-');
  // The first hyphen ends the year, which has at least four digits but may have more, as in
  // 10000-01-01. A leading minus sign puts the hyphen at 0 and is refused here.
  if (yearEnd == std::string_view::npos || yearEnd < 4) return bad();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, pos, yearEnd, y)) return bad();
  if (s[pos++] != '-' || !digits(s, pos, 2, mo) || pos >= s.size() || s[pos++] != '-' ||
      !digits(s, pos, 2, d)) {
    return bad();
  }
  // Time, fraction and offset are optional, and these zeros stand for them when absent: a bare
  // date is midnight UTC, and a time without an offset is taken as UTC.
  int64_t nanos = 0;
  int64_t offsetSec = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return bad();
    pos++;
    if (!digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, mi) ||
        pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, sec)) {
      return bad();
    }
    if (pos < s.size() && s[pos] == '.') {
      pos++;
      // The first fraction digit is worth 100,000,000 ns, so .5 gives 500,000,000 and .123456
      // gives 123,456,000. After nine digits scale is 0, and further digits are read but add
      // nothing.
      int64_t scale = 100000000;
      size_t start = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
        pos++;
      }
      if (pos == start) return bad();
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z') {
        pos++;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos++] == '-' ? -1 : 1;
        int oh = 0, om = 0, os = 0;
        if (!digits(s, pos, 2, oh)) return bad();
        if (pos < s.size() && s[pos] == ':') {
          pos++;
          if (!digits(s, pos, 2, om)) return bad();
          if (pos < s.size() && s[pos] == ':') {
            pos++;
            if (!digits(s, pos, 2, os)) return bad();
          }
        }
        // The sign covers the whole offset: -03:30 gives -12600 seconds. The offset is subtracted
        // further down, which moves that local time 3.5 hours later to reach UTC.
        offsetSec = sign * (oh * 3600 + om * 60 + os);
      } else {
        return bad();
      }
    }
    if (pos != s.size()) return bad();
  }
  // The calendar type has a year 0, so 1 BC becomes 0 and 44 BC becomes -43. This must come before
  // the validity check, as leap years depend on the converted year.
  if (bc) y = 1 - y;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The date is checked before sys_days converts it, since the result for an invalid one such as
  // February 30 is unspecified. Second 60 is accepted, and the sum below carries it into the next
  // minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Work in microseconds, whose range covers every timestamp PostgreSQL has, then clamp to
  // what a TimePoint holds.
  int64_t us = duration_cast<microseconds>(sys_days(ymd).time_since_epoch()).count() +
               ((h * 3600LL + mi * 60LL + sec - offsetSec) * 1000000LL) + nanos / 1000;
  // One microsecond is held back so that adding up to 999 ns in the return cannot overflow
  // TimePoint.
  constexpr int64_t kMaxUs = duration_cast<microseconds>(TimePoint::duration::max()).count() - 1;
  if (us > kMaxUs) return TimePoint::max();
  if (us < -kMaxUs) return TimePoint::min();
  // The microseconds dropped the last three digits of the fraction, and they are added back here.
  // They count forward before 1970 too, because the fraction was added to the time there as well.
  return TimePoint(duration_cast<TimePoint::duration>(microseconds(us)) +
                   nanoseconds(nanos % 1000));
}

// Parses a one-dimensional array literal into its elements, with nullopt for NULL. Elements come
// back as text whatever their type, so the integer array readers use this as well and convert
// afterwards.
Result<std::vector<std::optional<std::string>>> parseArray(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("bad array \"{}\"", s)); };
  size_t pos = 0;
  // Arrays whose lower bound is not 1 start with their dimensions: "[0:1]={...}".
  if (!s.empty() && s[0] == '[') {
    // The bounds are skipped, not kept: [0:1]={a,b} gives the same two elements as {a,b}.
    pos = s.find('=');
    if (pos == std::string_view::npos) return bad();
    pos++;
  }
  std::vector<std::optional<std::string>> out;
  if (pos >= s.size() || s[pos] != '{') return bad();
  pos++;
  auto skipSpace = [&] {
    while (pos < s.size() && isSpace(s[pos])) pos++;
  };
  skipSpace();
  if (pos < s.size() && s[pos] == '}') {
    pos++;
  } else {
    for (;;) {
      skipSpace();
      if (pos >= s.size()) return bad();
      if (s[pos] == '{') return fail("multidimensional arrays are not supported");
      if (s[pos] == '"') {
        pos++;
        std::string item;
        for (;;) {
          if (pos >= s.size()) return bad();
          char c = s[pos++];
          if (c == '"') break;
          // A backslash makes the next character literal, so an escaped quote does not end the
          // element. This undoes what arrayLiteral writes.
          if (c == '\\') {
            if (pos >= s.size()) return bad();
            c = s[pos++];
          }
          item += c;
        }
        out.emplace_back(std::move(item));
      } else {
        std::string item;
        // Remembers whether a backslash was seen, because only a bare, unescaped NULL means null;
        // an escaped one is the four-letter string.
        bool escaped = false;
        while (pos < s.size() && s[pos] != ',' && s[pos] != '}') {
          char c = s[pos++];
          if (c == '\\') {
            if (pos >= s.size()) return bad();
            c = s[pos++];
            escaped = true;
          }
          item += c;
        }
        while (!item.empty() && isSpace(item.back())) item.pop_back();
        // An empty string has to be written as a pair of quotes, so nothing between separators is
        // malformed. This also catches a trailing comma, as in {a,}.
        if (item.empty()) return bad();
        // Setting bit 0x20 lowers ASCII capitals, so null and Null match too. A quoted "NULL" took
        // the other branch and stays text.
        bool isNull = !escaped && item.size() == 4 && (item[0] | 0x20) == 'n' &&
                      (item[1] | 0x20) == 'u' && (item[2] | 0x20) == 'l' && (item[3] | 0x20) == 'l';
        if (isNull) {
          out.emplace_back(std::nullopt);
        } else {
          out.emplace_back(std::move(item));
        }
      }
      skipSpace();
      if (pos >= s.size()) return bad();
      if (s[pos] == ',') {
        pos++;
        continue;
      }
      if (s[pos] == '}') {
        pos++;
        break;
      }
      return bad();
    }
  }
  skipSpace();
  // Text after the closing brace is an error, so {a}b is refused.
  if (pos != s.size()) return bad();
  return out;
}

namespace {

// Type OIDs of the built-in types the checked read knows.
enum Oid : unsigned {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kFloat4 = 700,
  kFloat8 = 701,
  kUnknown = 705,
  kBoolArray = 1000,
  kInt2Array = 1005,
  kInt4Array = 1007,
  kTextArray = 1009,
  kBpcharArray = 1014,
  kVarcharArray = 1015,
  kInt8Array = 1016,
  kNameArray = 1003,
  kBpchar = 1042,
  kVarchar = 1043,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
};

// Names a type for error messages, with related types sharing one name. The names are also
// compared by isTextType and the array overloads of readValue, so changing a string here changes
// which columns those accept.
std::string typeName(unsigned oid) {
  switch (oid) {
    case kBool:
      return "boolean";
    case kBytea:
      return "bytea";
    case kInt2:
      return "smallint";
    case kInt4:
      return "integer";
    case kInt8:
      return "bigint";
    case kText:
    case kVarchar:
    case kBpchar:
    case kChar:
    case kName:
    case kUnknown:
      return "text";
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return "number";
    case kTimestamp:
    case kTimestamptz:
      return "timestamp";
    case kTextArray:
    case kVarcharArray:
    case kBpcharArray:
    case kNameArray:
      return "text[]";
    case kInt2Array:
    case kInt4Array:
    case kInt8Array:
      return "integer[]";
    default:
      return fmt::format("type {}", oid);
  }
}

bool isTextType(unsigned oid) { return typeName(oid) == "text"; }
bool isIntType(unsigned oid) { return oid == kInt2 || oid == kInt4 || oid == kInt8; }

// The whole text must be one integer in int64 range: 12x and an empty string both fail. A false
// return may still have written to out, as 12x leaves 12 there.
bool parseInt(std::string_view v, int64_t& out) {
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size() && !v.empty();
}

}  // namespace

Status Rows::checkColumns(int n) const {
  if (columns() != n) return fail(fmt::format("expected {} columns, got {}", n, columns()));
  return ok();
}

Status Row::checkColumns(int want) const {
  if (columns() != want) return fail(fmt::format("expected {} columns, got {}", want, columns()));
  return ok();
}

// The column is given by its zero-based index and its name, with ? when libpq has no name for that
// index.
Error Row::columnError(int i, std::string_view what) const {
  const char* name = PQfname(r_->res, i);
  return Error(fmt::format("column {} ({}) {}", i, name != nullptr ? name : "?", what));
}

namespace {

// "column 1 (n) holds bigint, not text"
std::string mismatch(unsigned oid, std::string_view want) {
  return fmt::format("holds {}, not {}", typeName(oid), want);
}

}  // namespace

Status Row::readValue(int i, std::string& out) const {
  unsigned oid = PQftype(r_->res, i);
  // A bytea column is read into the same string type, but decoded to its raw bytes rather than
  // left as hex text.
  if (oid == kBytea) {
    auto b = decodeBytea(textView(i));
    if (!b) return fail(columnError(i, b.error().message()));
    out = std::move(*b);
    return ok();
  }
  if (!isTextType(oid)) return fail(columnError(i, mismatch(oid, "text")));
  out = text(i);
  return ok();
}

Status Row::readValue(int i, int64_t& out) const {
  unsigned oid = PQftype(r_->res, i);
  if (!isIntType(oid)) return fail(columnError(i, mismatch(oid, "an integer")));
  if (!parseInt(textView(i), out)) {
    return fail(columnError(i, fmt::format("holds a bad integer \"{}\"", textView(i))));
  }
  return ok();
}

Status Row::readValue(int i, int& out) const {
  int64_t v = 0;
  // The 64-bit overload does the type check and the parsing, so only the range is left to test. A
  // bigint column is fine as long as its value fits, and out is written only then.
  if (auto st = readValue(i, v); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return fail(columnError(i, fmt::format("holds {}, beyond an int", v)));
  }
  out = static_cast<int>(v);
  return ok();
}

Status Row::readValue(int i, bool& out) const {
  unsigned oid = PQftype(r_->res, i);
  if (oid != kBool) return fail(columnError(i, mismatch(oid, "boolean")));
  out = boolean(i);
  return ok();
}

Status Row::readValue(int i, double& out) const {
  unsigned oid = PQftype(r_->res, i);
  // Integer and numeric columns are accepted too, although a double may have to round their
  // values. A value too large for a double is reported as a bad number.
  if (oid != kFloat4 && oid != kFloat8 && oid != kNumeric && !isIntType(oid)) {
    return fail(columnError(i, mismatch(oid, "a number")));
  }
  std::string_view v = textView(i);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) {
    // NaN and the infinities are spelt as PostgreSQL spells them.
    if (v == "NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (v == "Infinity") {
      out = std::numeric_limits<double>::infinity();
    } else if (v == "-Infinity") {
      out = -std::numeric_limits<double>::infinity();
    } else {
      return fail(columnError(i, fmt::format("holds a bad number \"{}\"", v)));
    }
  }
  return ok();
}

Status Row::readValue(int i, TimePoint& out) const {
  unsigned oid = PQftype(r_->res, i);
  // A timestamp without time zone carries no offset, so parseTimestamp takes it as UTC.
  if (oid != kTimestamptz && oid != kTimestamp) {
    return fail(columnError(i, mismatch(oid, "timestamp")));
  }
  auto t = parseTimestamp(textView(i));
  if (!t) return fail(columnError(i, t.error().message()));
  out = *t;
  return ok();
}

Status Row::readValue(int i, std::vector<std::optional<std::string>>& out) const {
  unsigned oid = PQftype(r_->res, i);
  if (typeName(oid) != "text[]") return fail(columnError(i, mismatch(oid, "text[]")));
  auto items = parseArray(textView(i));
  if (!items) return fail(columnError(i, items.error().message()));
  out = std::move(*items);
  return ok();
}

Status Row::readValue(int i, std::vector<std::string>& out) const {
  std::vector<std::optional<std::string>> items;
  if (auto st = readValue(i, items); !st) return st;
  out.clear();
  out.reserve(items.size());
  for (auto& item : items) {
    // A plain string cannot show NULL, so the read fails instead of passing it off as empty. The
    // elements before it are already in out, so out counts only when the status is ok.
    if (!item) return fail(columnError(i, "holds a NULL element"));
    out.push_back(std::move(*item));
  }
  return ok();
}

Status Row::readValue(int i, std::vector<int64_t>& out) const {
  unsigned oid = PQftype(r_->res, i);
  // Smallint, integer and bigint arrays share this name, so all three are read into 64-bit
  // elements.
  if (typeName(oid) != "integer[]") return fail(columnError(i, mismatch(oid, "integer[]")));
  auto items = parseArray(textView(i));
  if (!items) return fail(columnError(i, items.error().message()));
  out.clear();
  out.reserve(items->size());
  for (const auto& item : *items) {
    int64_t v = 0;
    if (!item) return fail(columnError(i, "holds a NULL element"));
    if (!parseInt(*item, v)) {
      return fail(columnError(i, fmt::format("holds a bad integer \"{}\"", *item)));
    }
    out.push_back(v);
  }
  return ok();
}

int Row::columns() const { return PQnfields(r_->res); }

bool Row::isNull(int i) const { return PQgetisnull(r_->res, row_, i) != 0; }

// The view points into the PGresult's own memory and must not outlive it. The length comes from
// libpq rather than from a search for the terminator. libpq gives a NULL as empty text, so only
// isNull tells it from an empty string.
std::string_view Row::textView(int i) const {
  const char* v = PQgetvalue(r_->res, row_, i);
  if (v == nullptr) return {};
  return std::string_view(v, static_cast<size_t>(PQgetlength(r_->res, row_, i)));
}

std::string Row::text(int i) const { return std::string(textView(i)); }

int64_t Row::int64(int i) const {
  std::string_view v = textView(i);
  int64_t out = 0;
  // The result of from_chars is ignored: text that is not a number, or is out of range, leaves 0,
  // and 12x gives 12.
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

bool Row::boolean(int i) const {
  std::string_view v = textView(i);
  // The server sends t for a boolean, while one cast to text reads true. Anything else, NULL
  // included, is false.
  return v == "t" || v == "true";
}

double Row::float64(int i) const {
  std::string_view v = textView(i);
  double out = 0;
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

std::string Row::bytes(int i) const {
  if (isNull(i)) return {};
  auto r = decodeBytea(textView(i));
  // A value that does not decode gives an empty string, the same as NULL; readValue reports the
  // error instead.
  return r ? std::move(*r) : std::string();
}

TimePoint Row::time(int i) const {
  if (isNull(i)) return {};
  auto r = parseTimestamp(textView(i));
  return r ? *r : TimePoint();
}

std::vector<std::optional<std::string>> Row::nullableTextArray(int i) const {
  if (isNull(i)) return {};
  auto r = parseArray(textView(i));
  return r ? std::move(*r) : std::vector<std::optional<std::string>>();
}

std::vector<std::string> Row::textArray(int i) const {
  std::vector<std::string> out;
  // NULL elements become empty strings rather than being dropped, so positions still match the
  // array in the database.
  for (auto& item : nullableTextArray(i)) out.push_back(item ? std::move(*item) : std::string());
  return out;
}

std::vector<int64_t> Row::int64Array(int i) const {
  std::vector<int64_t> out;
  for (auto& item : nullableTextArray(i)) {
    int64_t v = 0;
    // A NULL element, or one that is not a number, becomes 0 and keeps its place.
    if (item) std::from_chars(item->data(), item->data() + item->size(), v);
    out.push_back(v);
  }
  return out;
}

std::optional<std::string> Row::optText(int i) const {
  // In this and the other opt getters, nullopt means NULL and nothing else. Text that does not
  // parse still gives the plain getter's fallback value.
  if (isNull(i)) return std::nullopt;
  return text(i);
}

std::optional<int64_t> Row::optInt64(int i) const {
  if (isNull(i)) return std::nullopt;
  return int64(i);
}

std::optional<bool> Row::optBoolean(int i) const {
  if (isNull(i)) return std::nullopt;
  return boolean(i);
}

std::optional<TimePoint> Row::optTime(int i) const {
  if (isNull(i)) return std::nullopt;
  return time(i);
}

std::optional<std::string> Row::optBytes(int i) const {
  if (isNull(i)) return std::nullopt;
  return bytes(i);
}

// Without a result behind it, Rows acts as an empty set: no rows, no columns and nothing affected.
size_t Rows::size() const { return r_ ? static_cast<size_t>(PQntuples(r_->res)) : 0; }

int Rows::columns() const { return r_ ? PQnfields(r_->res) : 0; }

std::string Rows::columnName(int i) const {
  const char* n = r_ ? PQfname(r_->res, i) : nullptr;
  return n != nullptr ? n : "";
}

int64_t Rows::affected() const {
  if (!r_) return 0;
  // libpq gives this count as text. It is empty for a command that counts no rows, such as CREATE
  // TABLE, which leaves 0; for a SELECT it is the number of rows returned.
  std::string_view v = PQcmdTuples(r_->res);
  int64_t out = 0;
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

}  // namespace kelvane::db
