// The metric queries of the front end, passed through to the monitoring server.
#include "api/routes.h"
#include "http/reverse_proxy.h"

namespace qpm::api {

void AddQueryProxyRoutes(http::Router::Group& api, http::ReverseProxyTarget monitor) {
  api.GET("/monitor/query", [monitor](http::Context& c) { http::Relay(monitor, c, "/api/v1/query", "监控数据query报错:"); });
  api.GET("/monitor/query_range", [monitor](http::Context& c) {
    http::Relay(monitor, c, "/api/v1/query_range", "监控数据query_range报错:");
  });
}

}  // namespace qpm::api
