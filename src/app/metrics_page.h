// The service's metrics page (GET /metrics): what each part has counted, read when scraped.
#pragma once

#include <memory>
#include <string>

#include "app/readiness.h"
#include "clients/hosts_service.h"
#include "http/connection_metrics.h"
#include "http/request_metrics.h"
#include "nacos/transport.h"
#include "service/alerts/alert_collector.h"
#include "service/notifications/notifier.h"
#include "service/rules/peer_notice.h"
#include "service/rules/rule_file.h"
#include "service/terminal/terminal.h"
#include "storage/postgres.h"

namespace qpm::app {

// The parts that count; any may be missing, and its families are then left out.
struct MetricSources {
  std::shared_ptr<const http::RequestMetrics> requests;
  std::shared_ptr<const http::ConnectionMetrics> connections;
  std::shared_ptr<const service::AlertCollector> collector;
  std::shared_ptr<const service::RuleFile> rule_file;
  std::shared_ptr<const service::PeerNotice> peers;
  std::shared_ptr<const clients::HostsService> hosts_service;
  std::shared_ptr<const nacos::Transport> nacos;
  storage::PoolSource pool;
  std::shared_ptr<const terminal::Terminals> terminals;
  std::shared_ptr<Readiness> neighbours;  // asked on every scrape, within its deadline
  std::shared_ptr<const service::Notifier> notifier;
};

std::string RenderMetricsPage(const MetricSources& sources);

}  // namespace qpm::app
