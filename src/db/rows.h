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

// One row of a result. Reading a column as the wrong type gives that type's zero value;
// reading a NULL gives the zero value too (use isNull or the opt* forms to tell).
class Row {
 public:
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
  const detail::ResultHolder* r_;
  int row_;
};

// The rows of one statement. Copies share the same result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const detail::ResultHolder> r) : r_(std::move(r)) {}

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
