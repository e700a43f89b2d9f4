/*
 * The configuration listener hands each new document to Apply, which compares it section by
 * section with in_force_, the record of what was really applied. The lock covers decoding and
 * installing, so two documents can't interleave.
 */
#include "app/remote_reload.h"

#include "app/storage_setup.h"
#include "logger/logger.h"
#include "nacos/remote_config.h"

namespace qpm::app {

void RemoteConfigReloader::Apply(const std::string& content) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<config::RemoteConfig>();
  // A document that can't be decoded changes neither the live values nor in_force_.
  if (Status err = config::DecodeRemoteConfig(content, *next); !err.ok()) {
    logger::Error("配置更新解析失败: {}", err);
    return;
  }
  // Published before any section is installed, so readers of live_.remote see the new document
  // even when an installation below fails.
  live_.remote.Store(next);
  // Applies one section when it differs from what is in force; false stops the reload there.
  auto apply = [](auto& in_force, const auto& wanted, auto install, const char* failed, const char* done) {
    if (in_force == wanted) return true;
    if (Status err = install(); !err.ok()) {
      logger::Error("{}{}", failed, err);
      return false;
    }
    in_force = wanted;
    logger::Debug("{}", done);
    return true;
  };
  // The || chain keeps the order: the first false skips the remaining sections.
  if (!apply(in_force_.log, next->log, [&] { return logger::ConfigureLogging(*next); }, "logger 加载更新失败: ",
             "log config hot-reload success") ||
      !apply(in_force_.db_server, next->db_server, [&] { return InstallDatabase(live_, next->db_server); },
             "postgresql 加载更新失败: ", "postgresql db config hot-reload success") ||
      !apply(in_force_.redis_server, next->redis_server, [&] { return InstallRedis(live_, next->redis_server); },
             "redis 加载更新失败: ", "redis db config hot-reload success")) {
    return;
  }
  // This section has no installation step; its record moves on only after the three above
  // succeeded.
  in_force_.http_server = next->http_server;
  logger::Debug("远程yaml加载更新成功");
}

}  // namespace qpm::app
