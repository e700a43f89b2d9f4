/*
 * Defines the namespace-scope slots for settings, the Nacos client, the host string, PostgreSQL
 * and Redis.
 */
#include "app/live_values.h"

namespace qpm::app {

Swappable<const config::LocalConfig> LocalConf;
Swappable<const config::RemoteConfig> RemoteConf;
Swappable<nacos::NacosClient> Nacos;
Swappable<const std::string> LocalHost;
Swappable<storage::Database> PgSql;
Swappable<storage::RedisClient> Redis;

}  // namespace qpm::app
