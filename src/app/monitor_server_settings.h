// The section monitor_server of config.yaml, beyond its address (which config::MonitorServer
// holds): the collection's, the client's, the rule file's and the scrape targets' settings, the
// rule file's reconciliation and the pass-through's deadline.
#pragma once

#include <chrono>

#include "clients/monitoring_server.h"
#include "service/alerts/alert_collector.h"
#include "service/hosts/scrape_targets.h"
#include "service/rules/rule_file.h"

namespace qpm::app {

struct MonitorServerSettings {
  service::CollectorSettings collector;
  service::RuleFileSettings rule_file;
  // How often the rule file is compared with the stored rules; zero: only at start-up.
  std::chrono::milliseconds reconcile_interval{std::chrono::minutes(10)};
  service::ScrapeTargetsSettings targets;
  clients::MonitoringServerSettings client;
  // Deadline of one metric query passed through: above the monitoring server's own query
  // timeout (2 minutes by default), so a long query gets its answer.
  std::chrono::milliseconds proxy_timeout{std::chrono::seconds(150)};

  template <typename V>
  void Visit(V& v) {
    collector.Visit(v);
    rule_file.Visit(v);
    v.DurationOrOff("reconcile_interval", reconcile_interval);
    targets.Visit(v);
    client.Visit(v);
    v.Duration("proxy_timeout", proxy_timeout);
  }
};

}  // namespace qpm::app
