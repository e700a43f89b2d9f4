// Opening PostgreSQL at start-up and on a reload: the pool, the four tables, the three unique
// indexes, the change versions and the plain indexes of the reads.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "storage/postgres.h"
#include "base/status.h"

namespace qpm::storage {

// Connects, creates missing tables (dropping them first when DB_FORCE_RECREATE is exactly
// "true") with their plain indexes, missing unique indexes and the change versions, and returns
// the pool once all of that has succeeded: the caller decides where the pool goes, and nothing
// sees it before it is ready. A failure of a statement keeps the database's code (PgError) under
// a text that names the table or index. Plain indexes missing on tables that already existed are
// built afterwards, concurrently and in the background (one that cannot be made is only logged).
Result<std::shared_ptr<Database>> OpenDatabase(const config::DBServer& conf);

// The libpq connection text: the server's address and credentials, the connect timeout, TCP
// keepalives and, for the session, the time zone and the statement timeout. The password is in
// it: it is never logged.
std::string ConnectionText(const config::DBServer& conf);

}  // namespace qpm::storage
