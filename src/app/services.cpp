/*
 * Builds the object graph behind the HTTP routes from the start-up settings. The small helpers
 * derive one settings object or part each, and MakeServices joins them, from shared clients and
 * stores up to the services and the metrics page. Services that must notify one another do so
 * through callbacks holding weak pointers, so a callback doesn't keep its target alive and does
 * nothing once it is gone. The construction order matters: a callback can only be made after the
 * object it points to.
 */
#include "app/services.h"

#include "app/metrics_page.h"

#include "clients/hosts_service.h"
#include "service/access/trusted_senders.h"
#include "config/yaml_decode.h"
#include "logger/logger.h"
#include "service/alerts/alert_service.h"
#include "service/hosts/agent_service.h"
#include "service/hosts/host_views.h"
#include "service/hosts/scrape_targets.h"
#include "service/notifications/notification_service.h"
#include "service/overview/overview_service.h"
#include "service/rules/peer_notice.h"
#include "service/rules/rule_document.h"
#include "service/rules/rule_file.h"
#include "service/rules/rule_service.h"
#include "service/terminal/terminal.h"
#include "base/limits.h"
#include "base/local_ip.h"
#include "base/work_budget.h"
#include "base/text.h"

namespace qpm::app {

namespace {

// The limits on running and waiting work differ per kind, but the longest wait is the HTTP
// server's budget_wait for all five, including those whose counts come from other sections.
api::WorkBudgets WorkBudgetsOf(const FeatureSettings& features) {
  const HttpServerSettings& http = features.http_server;
  const auto budget = [wait = http.budget_wait](const char* name, size_t running, size_t waiting) {
    return std::make_shared<base::WorkBudget>(name, running, waiting, wait);
  };
  api::WorkBudgets budgets;
  budgets.metric_queries = budget("metric queries", http.metric_query_running, http.metric_query_waiting);
  budgets.rule_changes = budget("rule changes", http.rule_change_running, http.rule_change_waiting);
  budgets.agent_operations =
      budget("agent operations", http.agent_operation_running, http.agent_operation_waiting);
  budgets.hosts_service_calls = budget("hosts service calls", features.hosts_service.budget_running,
                                       features.hosts_service.budget_waiting);
  budgets.notification_tests = budget("notification tests", features.notifications.test_running,
                                      features.notifications.test_waiting);
  return budgets;
}

// The terminal settings with the names of this machine, which an origin may use.
terminal::TerminalSettings TerminalSettingsOf(const FeatureSettings& features) {
  terminal::TerminalSettings settings = features.terminal;
  // Replaces any names already in the copied settings; an empty host name is not added, which
  // leaves localhost alone.
  settings.origins.own_names = {"localhost"};
  if (std::string name = base::MachineHostName(); !name.empty()) settings.origins.own_names.push_back(std::move(name));
  return settings;
}

}  // namespace

std::shared_ptr<const clients::MonitoringServer> MakeMonitoringServer(const config::LocalConfig& local,
                                                                     const FeatureSettings& features) {
  clients::MonitoringServerSettings settings = features.monitor_server.client;
  // The address always comes from the local configuration's ip and port, overriding what the
  // client settings held.
  settings.address = local.monitor_server.ip + ":" + local.monitor_server.port;
  return std::make_shared<const clients::MonitoringServer>(settings);
}

std::shared_ptr<service::AlertCollector> MakeCollector(LiveValues& live, const FeatureSettings& features,
                                                       std::shared_ptr<const clients::MonitoringServer> monitor) {
  return std::make_shared<service::AlertCollector>(store::AlertStore(live.Pool()), std::move(monitor),
                                                   features.monitor_server.collector);
}

std::optional<base::SecretBox> SecretBoxOf(const service::NotifierSettings& notifications) {
  Result<base::SecretBox> box = base::SecretBox::FromPassphrase(notifications.secret_key);
  // A passphrase that FromPassphrase refuses doesn't stop the start-up: the notifier and the
  // notification service are then made without a box. Both call this with the same key, so they
  // must keep using the same setting.
  if (!box.ok()) return std::nullopt;
  return std::move(box).value();
}

std::shared_ptr<service::Notifier> MakeNotifier(LiveValues& live, const FeatureSettings& features) {
  return std::make_shared<service::Notifier>(store::NotificationStore(live.Pool()), SecretBoxOf(features.notifications),
                                             features.notifications);
}

std::shared_ptr<service::AlertRetention> MakeRetention(LiveValues& live, const FeatureSettings& features) {
  const service::RetentionSettings& settings = features.alerts.retention;
  // Only the log line depends on the setting; the object is made either way, so the caller can
  // start it without a null check. Counts are in milliseconds and the division rounds down:
  // 5400000 is logged as 1 h.
  if (settings.retention.count() > 0) {
    logger::Info("ended alerts older than {} h are deleted every {} s", settings.retention.count() / 3'600'000,
                 settings.interval.count() / 1000);
  }
  return std::make_shared<service::AlertRetention>(store::AlertStore(live.Pool()), settings);
}

// The trusted senders, this service's own instances among them.
service::TrustedSenderSettings TrustedSenderSettingsOf(const FeatureSettings& features, const std::string& own_name) {
  service::TrustedSenderSettings out = features.http_server.senders;
  // An empty name is not a service to look up, so it is left out of the list.
  if (!own_name.empty()) out.registry_services.push_back(own_name);
  return out;
}

// `w.live` and `w.monitor` must be set, as both are dereferenced here. The collector, readiness
// and notifier are only passed on or tested first.
api::Services MakeServices(const Wiring& w) {
  const storage::PoolSource pool = w.live->Pool();
  const size_t max_ids = w.features.http_server.max_ids;
  const api::WorkBudgets budgets = WorkBudgetsOf(w.features);

  clients::HostsServiceSettings hosts_settings = w.features.hosts_service;
  // The client and services.budgets share this one budget object, so calls counted through either
  // draw on the same limit. It has to be set before the client is made from these settings.
  hosts_settings.budget = budgets.hosts_service_calls;
  auto hosts_service = std::make_shared<const clients::HostsService>(w.naming, hosts_settings);
  service::OperationStates states{storage::RedisKeys(w.live->Redis())};
  auto views = std::make_shared<service::HostViews>(hosts_service, store::MonitorHostStore(pool), states);

  service::PeerNoticeSettings peers = w.features.replication;
  peers.service_name = w.service_name;
  // Passed on as a function because the port may not be bound yet; calling it here could come too
  // early.
  peers.own_address = w.own_address;
  const service::RuleFileSettings& rule_file_settings = w.features.monitor_server.rule_file;

  std::weak_ptr<service::AlertCollector> collector = w.collector;
  auto stored_rules = std::make_shared<service::StoredRuleDocuments>(store::RuleStore(pool));
  // Links the rule file to the collector: the callback lets the collector know of a restart, so
  // that it skips a tick. With no collector, lock() gives null and nothing happens.
  auto rule_file = std::make_shared<service::RuleFile>(rule_file_settings, stored_rules, [collector] {
    if (auto c = collector.lock()) c->NoteRestart();
  });

  auto peer_notice = std::make_shared<service::PeerNotice>(w.naming, peers);

  auto targets =
      std::make_shared<service::ScrapeTargets>(store::ScrapeTargetStore(pool), w.features.monitor_server.targets);
  // Started before the rule and agent services exist, so the callback they receive below refers to
  // targets that are already running.
  targets->Start();
  std::weak_ptr<service::ScrapeTargets> weak_targets = targets;
  // Given to both the rule service and the agent service, so a change made through either marks
  // the same targets as changed.
  auto targets_changed = [weak_targets] {
    if (auto t = weak_targets.lock()) t->MarkChanged();
  };

  api::Services services;
  services.host_views = views;
  services.rules = std::make_shared<service::RuleService>(service::RuleServiceParts{
      rule_file, peer_notice, hosts_service, views,
      store::RuleStore(pool), store::OverviewStore(pool), max_ids,
      w.features.monitor_server.reconcile_interval, w.features.replication.secret, targets_changed});
  // A crash between a commit and its store write, or a failed restore, heals now.
  services.rules->ReconcileRuleFileLater();
  // Must follow the creation of services.rules: a weak pointer taken from an empty one would never
  // lock, and agent changes would then never rewrite the rule file.
  std::weak_ptr<service::RuleService> rules = services.rules;
  services.agents = std::make_shared<service::AgentService>(service::AgentServiceParts{
      hosts_service, views, states, store::MonitorHostStore(pool), store::RuleStore(pool), [rules] {
        if (auto r = rules.lock()) r->RewriteRuleFileLater();
      },
      max_ids, targets_changed});
  services.targets = targets;
  services.overview = std::make_shared<service::OverviewService>(store::OverviewStore(pool), views, w.monitor);
  // The pass-through takes its address from the client, so both reach the same server, but it has
  // its own, longer deadline.
  services.monitoring_server = http::ReverseProxyTarget{
      w.monitor->settings().address,
      w.features.monitor_server.proxy_timeout};
  services.alerts = std::make_shared<service::AlertService>(store::AlertStore(pool), views, max_ids,
                                                            w.features.alerts.debug_count_reuse);
  services.terminals = std::make_shared<terminal::Terminals>(TerminalSettingsOf(w.features), views);
  services.notifications = std::make_shared<service::NotificationService>(
      store::NotificationStore(pool), store::RuleStore(pool), SecretBoxOf(w.features.notifications), w.notifier);
  services.budgets = budgets;
  services.trusted_senders = std::make_shared<service::TrustedSenders>(w.naming, TrustedSenderSettingsOf(w.features, w.service_name));
  // Only whether a secret is set is passed to the routes here, not the secret itself.
  services.peers_share_a_secret = !w.features.replication.secret.empty();
  services.request_metrics = std::make_shared<http::RequestMetrics>();
  services.connection_metrics = std::make_shared<http::ConnectionMetrics>();
  // The values are matched to the fields of MetricSources by position, so a field added or moved
  // there needs the same change here.
  MetricSources sources{services.request_metrics, services.connection_metrics, w.collector, rule_file, peer_notice, hosts_service,
                        w.nacos_transport, pool, services.terminals, w.readiness, w.notifier};
  // Without a readiness object the function stays empty, so a caller must test it before calling.
  if (w.readiness) services.unready_parts = [readiness = w.readiness] { return readiness->Failing(); };
  // The lambda owns a copy of the sources, whose shared pointers keep the counted parts alive as
  // long as the page function exists.
  services.metrics_page = [sources] { return RenderMetricsPage(sources); };
  return services;
}

}  // namespace qpm::app
