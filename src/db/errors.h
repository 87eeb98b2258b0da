// Database errors: SQLSTATE codes carried on Error, and the checks callers make on them.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kelvane::db {

// The kind of every error PostgreSQL reports for a statement. Such an error's code() is the
// SQLSTATE ("23505") and its message PostgreSQL's primary message.
extern const ErrorKind kPgError;

// Some SQLSTATEs callers branch on.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kNotNullViolation = "23502";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kUndefinedTable = "42P01";
inline constexpr std::string_view kQueryCanceled = "57014";
inline constexpr std::string_view kLockNotAvailable = "55P03";

// "no rows in result set": a statement that had to give a row gave none. Callers that turn a
// guarded write's empty answer into an error wrap this, so their callers can recognise it.
extern const Error errNoRows;

// The SQLSTATE of the first PostgreSQL error in err's chain, or "" when there is none.
std::string_view sqlState(const Error& err);

inline bool isUniqueViolation(const Error& err) { return sqlState(err) == kUniqueViolation; }
inline bool isForeignKeyViolation(const Error& err) {
  return sqlState(err) == kForeignKeyViolation;
}
inline bool isUndefinedTable(const Error& err) { return sqlState(err) == kUndefinedTable; }
inline bool isSerializationFailure(const Error& err) {
  std::string_view s = sqlState(err);
  return s == kSerializationFailure || s == kDeadlockDetected;
}

}  // namespace kelvane::db
