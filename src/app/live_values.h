// The values the start-up sets and a reload of the remote document replaces: the remote
// settings, the PostgreSQL pool and the Redis client. They are owned here and handed down as
// sources (a function returning the current value), so that nothing below the start-up holds a
// value a reload would leave behind: a reader takes the current one once per operation.
#pragma once

#include <memory>

#include "base/shared_slot.h"
#include "config/config.h"
#include "storage/postgres.h"
#include "storage/redis.h"

namespace qpm::app {

struct LiveValues {
  base::SharedSlot<const config::RemoteConfig> remote;
  // The old pool closes once the last operation that took it has finished.
  base::SharedSlot<storage::Database> database;
  base::SharedSlot<storage::RedisClient> redis;

  storage::PoolSource Pool() {
    return [this] { return database.Load(); };
  }
  storage::RedisSource Redis() {
    return [this] { return redis.Load(); };
  }
};

}  // namespace qpm::app
