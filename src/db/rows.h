// Query results: rows read by position into plain records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/params.h"

namespace kelvane::db {

namespace detail {
struct ResultHolder;
}

// One row of a result.
//
// Store code reads rows with scan(), the checked read: the row must have exactly as many
// columns as targets, each column's type must fit its target, and a NULL goes only into a
// std::optional target. Targets and the column types they take:
//   std::string                text, varchar, char, name; bytea gives its raw bytes
//   int64_t, int               smallint, integer, bigint (int: within its range)
//   bool                       boolean
//   double                     real, double precision, numeric
//   TimePoint                  timestamptz, timestamp ("infinity" is the largest time)
//   std::vector<std::string>   arrays of text (a NULL element is an error)
//   std::vector<std::optional<std::string>>   arrays of text, NULL elements kept
//   std::vector<int64_t>       arrays of integers (a NULL element is an error)
//   std::optional<T>           any of the above, or NULL
//
// The unchecked accessors below (text(), int64(), ...) give the zero value for a NULL or a
// column of another type; they serve tests and diagnostics that know their statement.
class Row {
 public:
  // Reads the row's columns, by position, into out...; the first mismatch is the error
  // ("column 2 (created_at) is NULL"). Targets before it have been written.
  template <class... T>
  Status scan(T&... out) const {
    if (auto st = checkColumns(static_cast<int>(sizeof...(T))); !st) return st;
    Status st;
    int i = 0;
    (void)((st = readColumn(i++, out), st.has_value()) && ...);
    return st;
  }

  int columns() const;
  bool isNull(int i) const;
  // The text form of the column ("" for NULL).
  std::string text(int i) const;
  std::string_view textView(int i) const;
  int64_t int64(int i) const;
  bool boolean(int i) const;
  double float64(int i) const;
  // A bytea column, decoded to its raw bytes.
  std::string bytes(int i) const;
  // A timestamptz column (microsecond precision); "infinity" reads as the largest time.
  TimePoint time(int i) const;
  // A text[] column; NULL elements read as "".
  std::vector<std::string> textArray(int i) const;
  std::vector<std::optional<std::string>> nullableTextArray(int i) const;
  // A bigint[] (or int[]) column; NULL elements read as 0.
  std::vector<int64_t> int64Array(int i) const;

  std::optional<std::string> optText(int i) const;
  std::optional<int64_t> optInt64(int i) const;
  std::optional<bool> optBoolean(int i) const;
  std::optional<TimePoint> optTime(int i) const;
  std::optional<std::string> optBytes(int i) const;

 private:
  friend class Rows;
  Row(const detail::ResultHolder* r, int row) : r_(r), row_(row) {}

  Status checkColumns(int want) const;
  // An error about column i: "column <i> (<name>) <what>".
  Error columnError(int i, std::string_view what) const;

  template <class T>
  Status readColumn(int i, T& out) const {
    if (isNull(i)) return fail(columnError(i, "is NULL"));
    return readValue(i, out);
  }
  template <class T>
  Status readColumn(int i, std::optional<T>& out) const {
    if (isNull(i)) {
      out.reset();
      return ok();
    }
    T v{};
    if (auto st = readValue(i, v); !st) return st;
    out = std::move(v);
    return ok();
  }
  // A column known not to be NULL, checked against the target's type.
  Status readValue(int i, std::string& out) const;
  Status readValue(int i, int64_t& out) const;
  Status readValue(int i, int& out) const;
  Status readValue(int i, bool& out) const;
  Status readValue(int i, double& out) const;
  Status readValue(int i, TimePoint& out) const;
  Status readValue(int i, std::vector<std::string>& out) const;
  Status readValue(int i, std::vector<std::optional<std::string>>& out) const;
  Status readValue(int i, std::vector<int64_t>& out) const;

  const detail::ResultHolder* r_;
  int row_;
};

// The rows of one statement. Copies share the same result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const detail::ResultHolder> r) : r_(std::move(r)) {}

  // The first row read with Row::scan into out...; false, with out untouched, when there is
  // no row. The column count is checked either way.
  template <class... T>
  Result<bool> scanFirst(T&... out) const {
    if (auto st = checkColumns(static_cast<int>(sizeof...(T))); !st) return fail(st.error());
    if (empty()) return false;
    if (auto st = (*this)[0].scan(out...); !st) return fail(st.error());
    return true;
  }
  // Fails unless the statement gave exactly n columns: "expected 5 columns, got 4".
  Status checkColumns(int n) const;

  size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](size_t i) const { return Row(r_.get(), static_cast<int>(i)); }
  // Rows inserted, updated or deleted (or returned by SELECT), from the command tag.
  int64_t affected() const;
  int columns() const;
  std::string columnName(int i) const;

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const detail::ResultHolder* r, int i) : r_(r), i_(i) {}
    Row operator*() const { return Row(r_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const detail::ResultHolder* r_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const { return iterator(r_.get(), 0); }
  iterator end() const { return iterator(r_.get(), static_cast<int>(size())); }

 private:
  std::shared_ptr<const detail::ResultHolder> r_;
};

// Decoders for the text forms PostgreSQL sends, exposed for unit tests.
Result<std::string> decodeBytea(std::string_view text);
Result<TimePoint> parseTimestamp(std::string_view text);
Result<std::vector<std::optional<std::string>>> parseArray(std::string_view text);

}  // namespace kelvane::db
