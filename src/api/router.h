// The service's routes: the two middlewares every request passes and, under the path prefix,
// the routes of each area, which its own file in src/api adds to the group.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/work_budgets.h"
#include "http/connection_metrics.h"
#include "http/request_metrics.h"
#include "http/reverse_proxy.h"
#include "http/router.h"

namespace qpm::service {
class AlertService;
class RuleService;
class AgentService;
class HostViews;
class ScrapeTargets;
class OverviewService;
class TrustedSenders;
class NotificationService;
}  // namespace qpm::service
namespace qpm::terminal {
class Terminals;
}  // namespace qpm::terminal

namespace qpm::api {

inline constexpr const char* kApiPrefix = "/api/quor-plugin-monitor";
// Polled by the monitoring server every few seconds: its successful answers are not logged.
inline constexpr const char* kTargetsPath = "/api/quor-plugin-monitor/monitor/targets";
// The operator's routes, beside the prefix; probes and scrapes that succeed are not logged.
inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kHealthPath = "/healthz";
inline constexpr const char* kReadyPath = "/readyz";

// The services behind the routes, made once by the start-up.
struct Services {
  std::shared_ptr<service::RuleService> rules;
  std::shared_ptr<service::HostViews> host_views;
  std::shared_ptr<service::AgentService> agents;
  std::shared_ptr<service::ScrapeTargets> targets;
  std::shared_ptr<service::OverviewService> overview;
  http::ReverseProxyTarget monitoring_server;  // where the metric queries go
  std::shared_ptr<service::AlertService> alerts;
  std::shared_ptr<terminal::Terminals> terminals;
  std::shared_ptr<service::NotificationService> notifications;
  WorkBudgets budgets;  // none: no bound beyond the server's threads
  // Who may send the callbacks and, when the instances share no secret, the peers' notice; none:
  // everyone.
  std::shared_ptr<service::TrustedSenders> trusted_senders;
  bool peers_share_a_secret = false;
  // Counts every request; none: nothing counted.
  std::shared_ptr<http::RequestMetrics> request_metrics;
  // Counts the connections the server refuses at once; none: nothing counted.
  std::shared_ptr<http::ConnectionMetrics> connection_metrics;
  // The metrics page in the text exposition format, and the parts that keep the service from
  // being ready ("<part>: <reason>"); none: the routes are not served.
  std::function<std::string()> metrics_page;
  std::function<std::vector<std::string>()> unready_parts;
};

// The router with the request-metrics, recovery, request-log, trusted-sender and work-budget
// middlewares, in that order, and the routes of every area whose service is given (tests of the
// HTTP stack give none).
std::shared_ptr<http::Router> MakeRouter(const Services& services = {});

}  // namespace qpm::api
