/*
 * Holds the shared error values and finds a PostgreSQL error's SQLSTATE inside a wrapped error.
 */
#include "db/errors.h"

namespace kelvane::db {

const ErrorKind kPgError{"postgres"};
const Error errNoRows("no rows in result set");

std::string_view sqlState(const Error& err) {
  const Error* e = findKind(err, kPgError);
  return e != nullptr ? std::string_view(e->code()) : std::string_view();
}

}  // namespace kelvane::db
