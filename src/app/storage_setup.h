// Putting PostgreSQL and Redis into service, at start-up and on a reload: open and check the
// new pool or client first, and only then make it the one every operation takes, so that a
// failed reload leaves the previous one in use.
#pragma once

#include "app/live_values.h"
#include "base/status.h"
#include "config/config.h"

namespace qpm::app {

Status InstallDatabase(LiveValues& live, const config::DBServer& conf);
Status InstallRedis(LiveValues& live, const config::RedisServer& conf);

}  // namespace qpm::app
