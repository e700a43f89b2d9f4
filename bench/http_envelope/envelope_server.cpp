// The service's HTTP stack (server, router, its middlewares, envelope) answering one small
// Success envelope, for the throughput benchmark. Usage: envelope_server IP:PORT [LEVEL LOGFILE]:
// with a level, the service's logger writes to LOGFILE at that level as the remote document sets
// it (the local run's is debug, a line per request); without one, info to standard error. With
// BENCH_METRICS=1 every request is also counted, as the service counts it (and /metrics serves
// the page).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/router.h"
#include "http/envelope.h"
#include "metrics/exposition.h"
#include "app/web_service.h"
#include "config/config.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  using namespace qpm;
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s IP:PORT [LEVEL LOGFILE]\n", argv[0]);
    return 2;
  }
  if (argc == 4) {
    config::RemoteConfig remote;
    remote.log = {.level = argv[2], .driver = "file", .path = argv[3], .max_file = 3, .max_size = 10485760};
    if (Status err = logger::ConfigureLogging(remote); !err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
  }
  api::Services services;
  if (const char* metrics = std::getenv("BENCH_METRICS"); metrics && std::string(metrics) == "1") {
    services.request_metrics = std::make_shared<http::RequestMetrics>();
    services.metrics_page = [requests = services.request_metrics] {
      metrics::Exposition out;
      requests->Render(out);
      return out.Text();
    };
    services.unready_parts = [] { return std::vector<std::string>{}; };
  }
  std::shared_ptr<http::Router> router = api::MakeRouter(services);
  router->MakeGroup(api::kApiPrefix).GET("/bench", [](http::Context& c) { http::Success(c, nullptr, "获取成功"); });
  app::WebServiceOptions options;
  options.name = "bench";
  options.handler = [router](http::Context& c) { router->Serve(c); };
  options.address = argv[1];
  // The thread count can be varied to compare configurations: BENCH_WORKERS.
  if (const char* workers = std::getenv("BENCH_WORKERS")) options.server.worker_threads = std::atoi(workers);
  app::WebService service(options);
  if (Status err = service.Run(); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
