#include "app/http_service.h"

#include "global/global.h"
#include "api/router.h"
#include "app/services.h"
#include "logger/logger.h"
#include "utils/local_ip.h"
#include "utils/text.h"

namespace qpm::app {

std::string ChooseListenAddress() {
  auto local = global::LocalConf.Load();
  const std::string port = local ? local->HttpServer.Port : "";
  if (local && !local->HttpServer.ListenIP.empty()) return local->HttpServer.ListenIP + ":" + port;

  Result<std::vector<utils::NetInterface>> interfaces = utils::GetNetInterface();
  if (!interfaces.ok()) {
    logger::Error("获取本机ip失败:{}", interfaces.status());
    return "localhost:" + port;
  }
  if (interfaces->empty()) return "localhost:" + port;
  return interfaces->front().Ipv4 + ":" + port;
}

std::unique_ptr<nacosregistry::WebService> HttpServiceInit(std::shared_ptr<registry::Registry> registry,
                                                           std::function<void()> on_second_signal) {
  std::string address = ChooseListenAddress();
  global::LocalHost.Store(std::make_shared<const std::string>(address));
  auto remote = global::RemoteConf.Load();
  nacosregistry::WebServiceOptions options;
  options.name = remote ? remote->HttpServer.ServerName : "";
  std::shared_ptr<http::Router> router = api::InitRouters(MakeServices(address, options.name));

  options.registry = std::move(registry);
  options.handler = [router](http::Context& c) { router->Serve(c); };
  options.on_second_signal = std::move(on_second_signal);
  options.address = address;
  auto local = global::LocalConf.Load();
  if (local && !local->HttpServer.WorkerThreads.empty()) {
    Result<int64_t> workers = utils::ParseInt64(local->HttpServer.WorkerThreads);
    if (workers.ok() && *workers > 0 && *workers <= 1024) {
      options.server.worker_threads = static_cast<int>(*workers);
    } else {
      logger::Error("invalid http_server.worker_threads {}, using {}", local->HttpServer.WorkerThreads,
                    options.server.worker_threads);
    }
  }
  logger::Debug("http server init, listening on {}", address);
  return std::make_unique<nacosregistry::WebService>(std::move(options));
}

}  // namespace qpm::app
