#include "app/http_service.h"

#include <mutex>

#include "app/descriptors.h"
#include "app/readiness.h"

#include "api/router.h"
#include "app/services.h"
#include "logger/logger.h"
#include "service/access/trusted_senders.h"
#include "base/host_port.h"
#include "base/local_ip.h"
#include "base/text.h"

namespace qpm::app {

std::string ChooseListenAddress(const config::LocalConfig& local) {
  const std::string port = local.http_server.port;
  if (!local.http_server.listen_ip.empty()) return base::JoinHostAndPort(local.http_server.listen_ip, port);

  Result<std::vector<base::NetInterface>> interfaces = base::GetNetInterface();
  if (!interfaces.ok()) {
    logger::Error("获取本机ip失败:{}", interfaces.status());
    return "localhost:" + port;
  }
  if (interfaces->empty()) return "localhost:" + port;
  return interfaces->front().ipv4 + ":" + port;
}

namespace {

// PostgreSQL, Redis and the monitoring server, each asked within http_server.ready_timeout.
std::shared_ptr<Readiness> MakeReadiness(const Wiring& wiring) {
  const std::chrono::milliseconds deadline = wiring.features.http_server.ready_timeout;
  std::vector<ReadinessPart> parts;
  storage::PoolSource pool = wiring.live->Pool();
  parts.push_back({"postgresql", [pool] {
                     QPM_ASSIGN_OR_RETURN(std::shared_ptr<storage::Database> db, storage::TakePool(pool));
                     return storage::Query(*db, "SELECT 1").status();
                   }});
  storage::RedisSource redis = wiring.live->Redis();
  parts.push_back({"redis", [redis, deadline] {
                     std::shared_ptr<storage::RedisClient> client = redis();
                     if (!client) return UnavailableError("no client");
                     return client->Ping(deadline);
                   }});
  std::shared_ptr<const clients::MonitoringServer> monitor = wiring.monitor;
  parts.push_back({"prometheus", [monitor, deadline] { return monitor->CheckReady(deadline); }});
  return std::make_shared<Readiness>(std::move(parts), deadline);
}

}  // namespace

std::unique_ptr<WebService> MakeHttpService(Wiring wiring, std::function<void()> on_second_signal) {
  const config::LocalConfig& local = wiring.local;
  std::string address = ChooseListenAddress(local);
  auto remote = wiring.live->remote.Load();
  WebServiceOptions options;
  options.name = remote ? remote->http_server.server_name : "";
  // Peers are told at the address this instance registers (with a wildcard listen address, not
  // the listen address), which is known once the server has bound its port.
  struct Registered {
    std::mutex mu;
    std::string address;
  };
  auto registered = std::make_shared<Registered>();
  wiring.own_address = [registered] {
    std::lock_guard<std::mutex> lock(registered->mu);
    return registered->address;
  };
  options.on_registered_address = [registered](const std::string& bound) {
    std::lock_guard<std::mutex> lock(registered->mu);
    registered->address = bound;
  };
  wiring.service_name = options.name;
  wiring.readiness = MakeReadiness(wiring);
  api::Services services = MakeServices(wiring);
  // Each kind of work that waits on a neighbour has threads of its own on top of the general
  // ones, so that one stalled neighbour leaves every other route its threads. Metric queries are
  // relayed without a thread: only those waiting for a place hold one.
  size_t budget_threads = services.budgets.metric_queries ? services.budgets.metric_queries->WaitingCapacity() : 0;
  for (const auto& budget : {services.budgets.rule_changes, services.budgets.agent_operations,
                             services.budgets.hosts_service_calls}) {
    if (budget) budget_threads += budget->Capacity();
  }
  options.on_stopping = [readiness = wiring.readiness] { readiness->MarkStopping(); };
  std::shared_ptr<http::Router> router = api::MakeRouter(services);

  options.registry = wiring.naming;
  options.handler = [router](http::Context& c) { router->Serve(c); };
  options.on_second_signal = std::move(on_second_signal);
  options.address = address;
  const HttpServerSettings& http = wiring.features.http_server;
  options.server.worker_threads = static_cast<int>(http.worker_threads + budget_threads);
  options.server.read_timeout = http.read_timeout;
  options.server.max_connections = ConnectionCap(wiring.descriptors, options.server.max_connections);
  // The gateway and the neighbours on this machine carry many clients' connections: the trusted
  // networks (loopback by default) are not limited per address.
  options.server.max_connections_per_source = http.max_connections_per_source;
  if (services.trusted_senders) {
    options.server.unlimited_source = [senders = services.trusted_senders](const std::string& source) {
      return senders->InTrustedNetwork(source);
    };
  }
  options.server.connection_metrics = services.connection_metrics;
  logger::Debug("http server init, listening on {}", address);
  return std::make_unique<WebService>(std::move(options));
}

}  // namespace qpm::app
