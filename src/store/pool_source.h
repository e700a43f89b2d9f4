// Where a store finds its PostgreSQL pool. The pool is replaced when the database settings are
// reloaded, so a store never keeps one: it asks its source at the start of every operation and
// uses that pool until the operation ends.
#pragma once

#include <functional>
#include <memory>

#include "storage/postgres.h"
#include "base/status.h"

namespace qpm::store {

// Returns the pool to use now, or null while there is none.
using PoolSource = std::function<std::shared_ptr<storage::Database>()>;

// The current pool of `source`, or "database not initialized" (kUnavailable).
Result<std::shared_ptr<storage::Database>> TakePool(const PoolSource& source);

}  // namespace qpm::store
