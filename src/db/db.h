// src/db: the PostgreSQL layer on libpq. Owns the connection pool and transactions, bound
// parameters, rows read by position, SQLSTATE errors and the LISTEN connection. No libpq type
// leaves this module.
#pragma once

#include "db/errors.h"
#include "db/limits.h"
#include "db/listener.h"
#include "db/params.h"
#include "db/pool.h"
#include "db/rows.h"
