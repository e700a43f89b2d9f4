// quor-plugin-monitor: the start-up sequence. The first failure ends the process with status
// -1 (255); a shutdown signal while serving ends it with status 0.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/config.h"
#include "dbmanager/db_init.h"
#include "dbmanager/redis.h"
#include "global/global.h"
#include "http/http_service.h"
#include "logger/logger.h"
#include "nacosregistry/nacos_init.h"
#include "service/alert_collector.h"

namespace {

constexpr int kStartupFailed = 255;  // -1 as the parent sees it

// Ends the process without running static destructors: the configuration listener and the
// collector may still be running on their threads and use the process-wide values.
[[noreturn]] void Exit(int status) {
  qpm::service::StopCollector();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main() {
  using namespace qpm;

  // 1. Local configuration.
  auto local = std::make_shared<config::LocalConfig>();
  if (Status err = config::load("./config.yaml", *local); !err.ok()) {
    std::printf("failed to load configure, exit.. %s\n", err.message().c_str());
    Exit(kStartupFailed);
  }
  global::LocalConf.Store(local);

  // 2. Configuration centre: remote configuration, its listener, the permission document.
  auto nacos = nacosregistry::NacosClientInit(*local);
  if (!nacos.ok()) {
    logger::Error("nacos init failed,exit...:{}", nacos.status());
    Exit(kStartupFailed);
  }
  auto remote = global::RemoteConf.Load();

  // 3. Logging.
  if (Status err = logger::LogInit(*remote); !err.ok()) {
    std::printf("logger init failed, please check the config file: %s", err.message().c_str());
    Exit(kStartupFailed);
  }

  // 4. PostgreSQL.
  if (Status err = dbmanager::DBInit(remote->DBServer); !err.ok()) {
    logger::Error("db init failed, please check the config file: {}", err);
    Exit(kStartupFailed);
  }

  // 5. Redis.
  if (Status err = dbmanager::RedisInit(remote->RedisServer); !err.ok()) {
    logger::Error("redis db init failed, please check the config file: {}", err);
    Exit(kStartupFailed);
  }

  // 6. One complete alert collection, then the periodic collector.
  if (Status err = service::PullAlert(); !err.ok()) {
    logger::Error("pull tamex-monitor alerts failed, please check the code: {}", err);
    Exit(kStartupFailed);
  }

  // 7. The HTTP service; its run registers the instance and blocks until a shutdown signal.
  std::unique_ptr<http::WebService> service = http::HttpServiceInit(*nacos);
  if (Status err = service->Run(); !err.ok()) logger::Error("{}", err);
  Exit(0);
}
