#include "api/router.h"

#include "http/middleware.h"

namespace qpm::api {

std::shared_ptr<http::Router> InitRouters() {
  auto router = std::make_shared<http::Router>();
  router->Use(http::CustomRecovery);
  router->Use(http::Debugs(http::RequestLogOptions{{kTargetsPath}}));
  // Each area adds its routes to this group as it is built (rules, alerts, hosts and agents,
  // dashboard, query proxy and targets, terminal).
  http::Router::Group api = router->MakeGroup(kApiPrefix);
  (void)api;
  return router;
}

}  // namespace qpm::api
