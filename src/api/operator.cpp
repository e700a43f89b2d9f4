// The operator's routes, beside the API prefix: the service's own metrics for Prometheus, and
// the liveness and readiness probes of a service manager or load balancer.
#include "api/routes.h"
#include "metrics/exposition.h"

namespace qpm::api {

void AddOperatorRoutes(http::Router::Group& root, std::function<std::string()> metrics_page,
                       std::function<std::vector<std::string>()> unready_parts) {
  root.GET(kMetricsPath, [metrics_page](http::Context& c) { c.Data(200, metrics::kContentType, metrics_page()); });
  // The process serves: nothing else is asked.
  root.GET(kHealthPath, [](http::Context& c) { c.Data(200, "text/plain; charset=utf-8", "ok\n"); });
  root.GET(kReadyPath, [unready_parts](http::Context& c) {
    const std::vector<std::string> failing = unready_parts();
    if (failing.empty()) return c.Data(200, "text/plain; charset=utf-8", "ready\n");
    std::string body = "not ready:\n";
    for (const std::string& part : failing) body.append(part).append("\n");
    c.Data(503, "text/plain; charset=utf-8", body);
  });
}

}  // namespace qpm::api
