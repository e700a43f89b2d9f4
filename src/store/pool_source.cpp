/*
 * Hands callers a shared reference that keeps a replaced pool alive.
 */
#include "store/pool_source.h"


namespace qpm::store {

Result<std::shared_ptr<storage::Database>> TakePool(const PoolSource& source) {
  // Calling an empty source would throw.
  std::shared_ptr<storage::Database> db = source ? source() : nullptr;
  if (!db) return UnavailableError("database not initialized");
  return db;
}

}  // namespace qpm::store
