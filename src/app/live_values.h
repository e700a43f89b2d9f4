// The values the start-up sets and a reload of the remote document replaces: the remote
// settings, the PostgreSQL pool and the Redis client. They are owned here and handed down as
// sources (a function returning the current value), so that nothing below the start-up holds a
// value a reload would leave behind: a reader takes the current one once per operation.
#pragma once

#include <atomic>
#include <memory>

#include "config/config.h"
#include "storage/postgres.h"
#include "storage/redis.h"
#include "store/pool_source.h"

namespace qpm::app {

// A shared value that can be replaced while other threads read it.
template <typename T>
class Swappable {
 public:
  std::shared_ptr<T> Load() const { return value_.load(std::memory_order_acquire); }
  void Store(std::shared_ptr<T> v) { value_.store(std::move(v), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

struct LiveValues {
  Swappable<const config::RemoteConfig> remote;
  // The old pool closes once the last operation that took it has finished.
  Swappable<storage::Database> database;
  Swappable<storage::RedisClient> redis;

  store::PoolSource Pool() {
    return [this] { return database.Load(); };
  }
  storage::RedisSource Redis() {
    return [this] { return redis.Load(); };
  }
};

}  // namespace qpm::app
