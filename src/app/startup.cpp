#include "app/startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/allocator.h"
#include "app/console.h"
#include "app/descriptors.h"
#include "app/feature_settings.h"
#include "app/http_service.h"
#include "app/remote_reload.h"
#include "app/storage_setup.h"
#include "config/config.h"
#include "app/live_values.h"
#include "app/services.h"
#include "nacos/config_center.h"
#include "nacos/naming.h"
#include "nacos/transport.h"
#include "logger/logger.h"
#include "nacos/remote_config.h"
#include "service/alerts/alert_collector.h"
#include "base/text.h"

namespace qpm::app {
namespace {

constexpr int kStartupFailed = 255;  // -1 as the parent sees it
constexpr const char* kConfigPath = "./config.yaml";

// The collector, the retention and the notification senders, once started; stopped before the
// process ends.
std::shared_ptr<service::AlertCollector> running_collector;
std::shared_ptr<service::AlertRetention> running_retention;
std::shared_ptr<service::Notifier> running_notifier;

// Ends the process without running static destructors: the configuration listener may still be
// running on its thread and use the live values.
[[noreturn]] void Exit(int status) {
  if (running_collector) running_collector->Stop();
  if (running_retention) running_retention->Stop();
  if (running_notifier) running_notifier->Stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

Result<std::shared_ptr<const LocalSettings>> LoadLocalConfig() {
  Result<std::string> text = config::ReadConfigFile(kConfigPath);
  if (!text.ok()) {
    PrintToConsole(fmt::format("open {} failed! err = {}\n", kConfigPath, text.status()));
    return text.status();
  }
  auto local = std::make_shared<LocalSettings>();
  if (Status err = DecodeLocalSettings(*text, *local); !err.ok()) {
    PrintToConsole(fmt::format("yaml Unmarshal {} failed!\n", kConfigPath));
    return err;
  }
  TakeSecretsFromEnvironment(*local, [](const char* name) { return std::getenv(name); });
  return std::shared_ptr<const LocalSettings>(std::move(local));
}

// The remote document: fetched, or published as the default when the centre has none.
Result<std::shared_ptr<const config::RemoteConfig>> FetchRemoteConfig(nacos::ConfigCenter& client,
                                                                      const config::LocalConfig& local) {
  QPM_ASSIGN_OR_RETURN(std::string text, nacos::FetchServerConfig(client));
  if (base::Trim(text).empty()) {
    PrintToConsole("未找到配置，发布默认配置\n");
    text = nacos::DefaultServerConfig(local.defaults);
    QPM_RETURN_IF_ERROR(nacos::PublishDefaultServerConfig(client, text));
    PrintToConsole("yaml config published successfully: true");
  }
  return nacos::DecodeServerConfig(text);
}

struct NacosClients {
  std::shared_ptr<nacos::ConfigCenter> config;
  std::shared_ptr<nacos::Naming> naming;
  std::shared_ptr<const nacos::Transport> transport;
};

// Step 2: the clients, the remote document and its listener, the permission document.
Result<NacosClients> ConnectConfigCentre(LiveValues& live, const config::LocalConfig& local) {
  nacos::TransportOptions options;
  options.addresses = {local.nacos_server.ip + ":" + local.nacos_server.port};
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<nacos::Transport> transport,
                       nacos::Transport::Open(local.nacos_server.user_name, local.nacos_server.password, options));
  NacosClients clients{std::make_shared<nacos::ConfigCenter>(transport, local.nacos_server.cache_dir),
                       std::make_shared<nacos::Naming>(transport), transport};
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<const config::RemoteConfig> remote, FetchRemoteConfig(*clients.config, local));
  live.remote.Store(remote);
  auto reloader = std::make_shared<RemoteConfigReloader>(live, *remote);
  QPM_RETURN_IF_ERROR(clients.config->ListenConfig(
      nacos::kServerConfigId, nacos::kConfigGroup,
      [reloader](const std::string&, const std::string&, const std::string&, const std::string& content) {
        reloader->Apply(content);
      }));
  QPM_RETURN_IF_ERROR(nacos::PublishPermissionConfig(*clients.config));
  return clients;
}

}  // namespace

void Main() {
  ConfigureAllocator();
  // A peer that resets a connection (Redis, a client) must fail that write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Before anything opens a connection: the limit a service manager gives by default is too low.
  const size_t descriptors = RaiseDescriptorLimit();

  // 1. Local configuration.
  Result<std::shared_ptr<const LocalSettings>> settings = LoadLocalConfig();
  if (!settings.ok()) {
    PrintToConsole(fmt::format("failed to load configure, exit.. {}\n", settings.status()));
    Exit(kStartupFailed);
  }
  const config::LocalConfig* local = &(*settings)->local;
  const FeatureSettings& features = (*settings)->features;
  // The live values are read by threads until the process ends, which skips destructors.
  LiveValues& live = *new LiveValues();

  // 2. Configuration centre.
  auto nacos = ConnectConfigCentre(live, *local);
  if (!nacos.ok()) {
    logger::Error("nacos init failed,exit...:{}", nacos.status());
    Exit(kStartupFailed);
  }
  auto remote = live.remote.Load();

  // 3. Logging.
  if (Status err = logger::ConfigureLogging(*remote); !err.ok()) {
    PrintToConsole(fmt::format("logger init failed, please check the config file: {}", err));
    Exit(kStartupFailed);
  }
  for (const std::string& line : (*settings)->invalid) logger::Error("{}", line);

  // 4. PostgreSQL.
  if (Status err = InstallDatabase(live, remote->db_server); !err.ok()) {
    logger::Error("db init failed, please check the config file: {}", err);
    Exit(kStartupFailed);
  }

  // 5. Redis.
  if (Status err = InstallRedis(live, remote->redis_server); !err.ok()) {
    logger::Error("redis db init failed, please check the config file: {}", err);
    Exit(kStartupFailed);
  }

  // 6. One complete alert collection, then the periodic collector.
  auto monitor = MakeMonitoringServer(*local, features);
  auto collector = MakeCollector(live, features, monitor);
  if (Status err = collector->Start(); !err.ok()) {
    logger::Error("pull tamex-monitor alerts failed, please check the code: {}", err);
    Exit(kStartupFailed);
  }

  running_collector = collector;
  running_retention = MakeRetention(live, features);
  running_retention->Start();
  auto notifier = MakeNotifier(live, features);
  notifier->Start();
  running_notifier = notifier;

  // 7. The HTTP service; its run registers the instance and blocks until a shutdown signal. A
  // second signal while the stop is still going on ends the process at once.
  auto on_second_signal = [] {
    logger::Warn("second shutdown signal: exiting without waiting for the stop to finish");
    Exit(0);
  };
  Wiring wiring;
  wiring.live = &live;
  wiring.local = *local;
  wiring.features = features;
  wiring.naming = nacos->naming;
  wiring.nacos_transport = nacos->transport;
  wiring.monitor = monitor;
  wiring.collector = collector;
  wiring.notifier = notifier;
  wiring.descriptors = descriptors;
  std::unique_ptr<WebService> service = MakeHttpService(std::move(wiring), on_second_signal);
  // A listen that fails is a failed start like the others: a service manager restarts only a
  // process that ends with a failure status.
  if (Status err = service->Listen(); !err.ok()) {
    logger::Error("{}", err);
    Exit(kStartupFailed);
  }
  if (Status err = service->Run(); !err.ok()) logger::Error("{}", err);
  Exit(0);
}

}  // namespace qpm::app
