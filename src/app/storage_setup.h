// Putting PostgreSQL and Redis into service, at start-up and on a reload: open and check the
// new pool or client first, and only then make it the one every operation takes, so that a
// failed reload leaves the previous one in use.
#pragma once

#include "config/config.h"
#include "base/status.h"

namespace qpm::app {

Status InstallDatabase(const config::DBServer& conf);
Status InstallRedis(const config::RedisServer& conf);

}  // namespace qpm::app
