#include "app/storage_setup.h"

#include "dbmanager/db_init.h"
#include "dbmanager/redis.h"
#include "global/global.h"

namespace qpm::app {

Status InstallDatabase(const config::DBServer& conf) {
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<dbmanager::Database> db, dbmanager::OpenDatabase(conf));
  global::PgSql.Store(std::move(db));
  return Status::Ok();
}

Status InstallRedis(const config::RedisServer& conf) {
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<dbmanager::RedisClient> client, dbmanager::ConnectRedis(conf));
  global::Redis.Store(std::move(client));
  return Status::Ok();
}

}  // namespace qpm::app
