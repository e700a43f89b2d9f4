/*
 * Each function opens its pool or client into a local first; the macro returns early on failure,
 * so the Store into the shared LiveValues is reached only after a successful open.
 */
#include "app/storage_setup.h"

#include "storage/db_init.h"
#include "storage/redis.h"

namespace qpm::app {

Status InstallDatabase(LiveValues& live, const config::DBServer& conf) {
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<storage::Database> db, storage::OpenDatabase(conf));
  live.database.Store(std::move(db));
  return Status::Ok();
}

Status InstallRedis(LiveValues& live, const config::RedisServer& conf) {
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<storage::RedisClient> client, storage::ConnectRedis(conf));
  live.redis.Store(std::move(client));
  return Status::Ok();
}

}  // namespace qpm::app
