#include "app/http_service.h"

#include "app/live_values.h"
#include "api/router.h"
#include "app/services.h"
#include "logger/logger.h"
#include "base/local_ip.h"
#include "base/text.h"

namespace qpm::app {

std::string ChooseListenAddress() {
  auto local = app::LocalConf.Load();
  const std::string port = local ? local->HttpServer.Port : "";
  if (local && !local->HttpServer.ListenIP.empty()) return local->HttpServer.ListenIP + ":" + port;

  Result<std::vector<base::NetInterface>> interfaces = base::GetNetInterface();
  if (!interfaces.ok()) {
    logger::Error("获取本机ip失败:{}", interfaces.status());
    return "localhost:" + port;
  }
  if (interfaces->empty()) return "localhost:" + port;
  return interfaces->front().Ipv4 + ":" + port;
}

std::unique_ptr<nacos::WebService> HttpServiceInit(std::shared_ptr<registry::Registry> registry,
                                                           std::function<void()> on_second_signal) {
  std::string address = ChooseListenAddress();
  app::LocalHost.Store(std::make_shared<const std::string>(address));
  auto remote = app::RemoteConf.Load();
  nacos::WebServiceOptions options;
  options.name = remote ? remote->HttpServer.ServerName : "";
  std::shared_ptr<http::Router> router = api::InitRouters(MakeServices(address, options.name));

  options.registry = std::move(registry);
  options.handler = [router](http::Context& c) { router->Serve(c); };
  options.on_second_signal = std::move(on_second_signal);
  options.address = address;
  auto local = app::LocalConf.Load();
  if (local && !local->HttpServer.WorkerThreads.empty()) {
    Result<int64_t> workers = base::ParseInt64(local->HttpServer.WorkerThreads);
    if (workers.ok() && *workers > 0 && *workers <= 1024) {
      options.server.worker_threads = static_cast<int>(*workers);
    } else {
      logger::Error("invalid http_server.worker_threads {}, using {}", local->HttpServer.WorkerThreads,
                    options.server.worker_threads);
    }
  }
  logger::Debug("http server init, listening on {}", address);
  return std::make_unique<nacos::WebService>(std::move(options));
}

}  // namespace qpm::app
