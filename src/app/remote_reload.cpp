#include "app/remote_reload.h"

#include "app/storage_setup.h"
#include "global/global.h"
#include "logger/logger.h"
#include "nacosregistry/remote_config.h"

namespace qpm::app {

void RemoteConfigReloader::Apply(const std::string& content) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<config::RemoteConfig>();
  if (Status err = config::DecodeRemoteConfig(content, *next); !err.ok()) {
    logger::Error("配置更新解析失败: {}", err);
    return;
  }
  global::RemoteConf.Store(next);
  if (!(next->Log == in_force_.Log)) {
    if (Status err = logger::LogInit(*next); !err.ok()) {
      logger::Error("logger 加载更新失败: {}", err);
      return;
    }
    in_force_.Log = next->Log;
    logger::Debug("log config hot-reload success");
  }
  if (!(next->DBServer == in_force_.DBServer)) {
    if (Status err = InstallDatabase(next->DBServer); !err.ok()) {
      logger::Error("postgresql 加载更新失败: {}", err);
      return;
    }
    in_force_.DBServer = next->DBServer;
    logger::Debug("postgresql db config hot-reload success");
  }
  if (!(next->RedisServer == in_force_.RedisServer)) {
    if (Status err = InstallRedis(next->RedisServer); !err.ok()) {
      logger::Error("redis 加载更新失败: {}", err);
      return;
    }
    in_force_.RedisServer = next->RedisServer;
    logger::Debug("redis db config hot-reload success");
  }
  in_force_.HttpServer = next->HttpServer;
  logger::Debug("远程yaml加载更新成功");
}

}  // namespace qpm::app
