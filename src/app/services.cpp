#include "app/services.h"

#include <chrono>
#include <memory>

#include "config/yaml_decode.h"
#include "app/live_values.h"
#include "logger/logger.h"
#include "service/hosts/agent_service.h"
#include "service/overview/overview_service.h"
#include "service/alerts/alert_service.h"
#include "service/rules/peer_notice.h"
#include "service/rules/rule_file.h"
#include "service/rules/rule_service.h"
#include "service/terminal/terminal.h"
#include "base/text.h"

namespace qpm::app {
namespace {

// A duration setting; empty means the default, and a value that does not read as at least a
// millisecond is logged and replaced by the default.
std::chrono::milliseconds DurationSetting(const std::string& text, const char* name,
                                          std::chrono::milliseconds fallback) {
  if (text.empty()) return fallback;
  Result<int64_t> ns = config::ParseDuration(text);
  if (ns.ok() && *ns >= 1'000'000) return std::chrono::milliseconds(*ns / 1'000'000);
  logger::Error("invalid {} {}, using {}ms", name, text, fallback.count());
  return fallback;
}

service::RuleFileSettings RuleFileSettingsOf(const config::LocalConfig& local) {
  service::RuleFileSettings settings;
  if (!local.MonitorServer.RuleDir.empty()) settings.dir = local.MonitorServer.RuleDir;
  if (!local.MonitorServer.RestartCommand.empty()) settings.restart_command = local.MonitorServer.RestartCommand;
  settings.command_timeout =
      DurationSetting(local.MonitorServer.CommandTimeout, "monitor_server.command_timeout", settings.command_timeout);
  return settings;
}

terminal::TerminalSettings TerminalSettingsOf(const config::LocalConfig& local) {
  terminal::TerminalSettings settings;
  settings.known_hosts_path = local.Terminal.KnownHosts.empty() ? "./data/known_hosts" : local.Terminal.KnownHosts;
  if (!local.Terminal.MaxOpen.empty()) {
    Result<int64_t> max = base::ParseInt64(local.Terminal.MaxOpen);
    if (max.ok() && *max > 0) {
      settings.max_terminals = static_cast<size_t>(*max);
    } else {
      logger::Error("invalid terminal.max_open {}, using {}", local.Terminal.MaxOpen, settings.max_terminals);
    }
  }
  return settings;
}

}  // namespace

api::Services MakeServices(const std::string& own_address, const std::string& service_name) {
  auto local = app::LocalConf.Load();
  const config::LocalConfig settings = local ? *local : config::LocalConfig{};

  service::PeerReplicationSettings peers;
  peers.service_name = service_name;
  peers.own_address = own_address;
  peers.timeout = DurationSetting(settings.Replication.PeerTimeout, "replication.peer_timeout", peers.timeout);

  auto rule_file = std::make_shared<service::RuleFile>(RuleFileSettingsOf(settings), store::RuleStore());
  api::Services services;
  services.rules = std::make_shared<service::RuleService>(std::move(rule_file), service::PeerReplication(peers));
  services.agents = std::make_shared<service::AgentService>(services.rules);

  const std::string monitor = settings.MonitorServer.IP + ":" + settings.MonitorServer.Port;
  const auto query_timeout =
      DurationSetting(settings.MonitorServer.QueryTimeout, "monitor_server.query_timeout", std::chrono::seconds(60));
  services.overview = std::make_shared<service::OverviewService>(service::OverviewSettings{monitor, query_timeout});
  services.query_proxy = api::QueryProxySettings{monitor, query_timeout};
  services.alerts = std::make_shared<service::AlertService>();
  services.terminals = std::make_shared<terminal::Terminals>(TerminalSettingsOf(settings));
  return services;
}

}  // namespace qpm::app
