/*
 * Defines the process-wide holders through which other code reaches the current configurations,
 * database and clients.
 */
#include "global/global.h"

namespace qpm::global {

Swappable<const config::LocalConfig> LocalConf;
Swappable<const config::RemoteConfig> RemoteConf;
Swappable<nacosregistry::NacosClient> Nacos;
Swappable<const std::string> LocalHost;
Swappable<dbmanager::Database> PgSql;
Swappable<dbmanager::RedisClient> Redis;

}  // namespace qpm::global
