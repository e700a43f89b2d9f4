// The route areas, each in its own file, and the services they are handed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/router.h"
#include "http/router.h"

namespace qpm::api {

// A route handler that calls `handler(service, context)` with the service it was made with.
template <typename Service, typename F>
http::Handler Bind(std::shared_ptr<Service> service, F handler) {
  return [service = std::move(service), handler](http::Context& c) { handler(*service, c); };
}

// Rules: listing, adding, changing, deleting, the vocabularies, and the peers' notice.
void AddRuleRoutes(http::Router::Group& api, std::shared_ptr<service::RuleService> rules);
// Hosts and agents: host lists, batches, agent operations, script results, departed hosts.
void AddHostRoutes(http::Router::Group& api, std::shared_ptr<service::HostViews> views,
                   std::shared_ptr<service::AgentService> agents);
// The monitoring server's scrape targets.
void AddTargetRoutes(http::Router::Group& api, std::shared_ptr<service::ScrapeTargets> targets);
// The dashboard.
void AddOverviewRoutes(http::Router::Group& api, std::shared_ptr<service::OverviewService> overview);
// The metric queries passed through to the monitoring server.
void AddQueryProxyRoutes(http::Router::Group& api, http::ReverseProxyTarget monitor);
// Alerts: the list with its search and paging, and the handling-state change.
void AddAlertRoutes(http::Router::Group& api, std::shared_ptr<service::AlertService> alerts);
// The operator's routes beside the prefix: /metrics, /healthz and /readyz.
void AddOperatorRoutes(http::Router::Group& root, std::function<std::string()> metrics_page,
                       std::function<std::vector<std::string>()> unready_parts);
// Notifications: channels, the channels of a rule, silences and the failed messages.
void AddNotificationRoutes(http::Router::Group& api, std::shared_ptr<service::NotificationService> notify);
// The web terminal: a WebSocket relayed to an SSH shell.
void AddTerminalRoutes(http::Router::Group& api, std::shared_ptr<terminal::Terminals> terminals);

}  // namespace qpm::api
