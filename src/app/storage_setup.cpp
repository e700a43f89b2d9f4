#include "app/storage_setup.h"

#include "storage/db_init.h"
#include "storage/redis.h"
#include "app/live_values.h"

namespace qpm::app {

Status InstallDatabase(const config::DBServer& conf) {
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<storage::Database> db, storage::OpenDatabase(conf));
  app::PgSql.Store(std::move(db));
  return Status::Ok();
}

Status InstallRedis(const config::RedisServer& conf) {
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<storage::RedisClient> client, storage::ConnectRedis(conf));
  app::Redis.Store(std::move(client));
  return Status::Ok();
}

}  // namespace qpm::app
