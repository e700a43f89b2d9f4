// The process-wide values that the start-up sets and the other modules read. Values that are
// replaced while the service runs are swapped atomically; a reader takes the current value once
// and may keep using it for its whole operation.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "config/config.h"

namespace qpm::storage {
class Database;
class RedisClient;
}  // namespace qpm::storage
namespace qpm::nacos {
class NacosClient;
}  // namespace qpm::nacos

namespace qpm::app {

// A shared value that can be replaced while other threads read it.
template <typename T>
class Swappable {
 public:
  std::shared_ptr<T> Load() const { return value_.load(std::memory_order_acquire); }
  void Store(std::shared_ptr<T> v) { value_.store(std::move(v), std::memory_order_release); }
  std::shared_ptr<T> Exchange(std::shared_ptr<T> v) { return value_.exchange(std::move(v), std::memory_order_acq_rel); }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

// ./config.yaml, set once by the start-up.
extern Swappable<const config::LocalConfig> LocalConf;
// The current remote configuration, replaced on every accepted change.
extern Swappable<const config::RemoteConfig> RemoteConf;
// The service's Nacos client (configuration centre and registry).
extern Swappable<nacos::NacosClient> Nacos;
// "ip:port" at which this instance listens and registers.
extern Swappable<const std::string> LocalHost;
// The PostgreSQL connection pool, replaced by a database reload; the old pool closes once the
// last operation that took it has finished.
extern Swappable<storage::Database> PgSql;
// The Redis client, replaced by a Redis reload.
extern Swappable<storage::RedisClient> Redis;

}  // namespace qpm::app
