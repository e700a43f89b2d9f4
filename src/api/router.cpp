/*
 * Assembles the router from whichever services are present: the middlewares go on first, then the
 * areas under the shared prefix, then the operator's routes outside it. A null service leaves its
 * area's paths unregistered.
 */
#include "api/router.h"

#include "api/routes.h"
#include "api/trusted_senders.h"
#include "http/middleware.h"

namespace qpm::api {

std::shared_ptr<http::Router> MakeRouter(const Services& services) {
  auto router = std::make_shared<http::Router>();
  if (services.request_metrics) router->Use(services.request_metrics->Middleware());
  router->Use(http::RecoverFromFailures);
  router->Use(http::LogRequests(http::RequestLogOptions{{kTargetsPath, kMetricsPath, kHealthPath, kReadyPath}}));
  if (services.trusted_senders) {
    router->Use(RequireTrustedSender(services.trusted_senders, services.peers_share_a_secret));
  }
  router->Use(HoldWorkBudget(services.budgets));
  http::Router::Group api = router->MakeGroup(kApiPrefix);
  if (services.rules) AddRuleRoutes(api, services.rules);
  // Only `agents` is tested, so `host_views` must be set whenever `agents` is: the list handlers
  // dereference it.
  if (services.agents) AddHostRoutes(api, services.host_views, services.agents);
  if (services.targets) AddTargetRoutes(api, services.targets);
  if (services.overview) {
    AddOverviewRoutes(api, services.overview);
    // The proxy target is a plain value with no null state tested here, so these routes come and
    // go with the dashboard.
    AddQueryProxyRoutes(api, services.monitoring_server);
  }
  if (services.alerts) AddAlertRoutes(api, services.alerts);
  if (services.terminals) AddTerminalRoutes(api, services.terminals);
  if (services.notifications) AddNotificationRoutes(api, services.notifications);
  if (services.metrics_page && services.unready_parts) {
    // The empty prefix keeps these paths at the root.
    http::Router::Group root = router->MakeGroup("");
    AddOperatorRoutes(root, services.metrics_page, services.unready_parts);
  }
  return router;
}

}  // namespace qpm::api
