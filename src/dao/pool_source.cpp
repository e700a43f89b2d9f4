/*
 * Hands out the process-wide database through a callable that reads it at each call, reporting an
 * empty source or database as unavailable.
 */
#include "dao/pool_source.h"

#include "global/global.h"

namespace qpm::dao {

PoolSource ProcessPool() {
  return [] { return global::PgSql.Load(); };
}

Result<std::shared_ptr<dbmanager::Database>> TakePool(const PoolSource& source) {
  std::shared_ptr<dbmanager::Database> db = source ? source() : nullptr;
  if (!db) return UnavailableError("database not initialized");
  return db;
}

}  // namespace qpm::dao
