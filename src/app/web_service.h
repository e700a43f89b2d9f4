// Serves a handler on an address and keeps the instance registered: registers at start,
// again every interval, and deregisters when a shutdown signal (SIGTERM, SIGINT, SIGQUIT) or
// Stop arrives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/shutdown_signals.h"
#include "base/background_loop.h"
#include "http/context.h"
#include "nacos/registry.h"
#include "http/server.h"

namespace qpm::app {

struct WebServiceOptions {
  std::string name;
  std::shared_ptr<nacos::Registry> registry;  // none: serve without registering
  http::Handler handler;
  std::string address;
  std::chrono::milliseconds register_interval{std::chrono::seconds(30)};
  std::chrono::seconds register_ttl{90};
  http::ServerOptions server;  // its address is taken from `address`
  // Runs on a second shutdown signal that arrives while the first one's stop is still going on.
  std::function<void()> on_second_signal;
  // Gets the "ip:port" this instance registers, once the server has bound its port and before
  // the first registration.
  std::function<void(const std::string&)> on_registered_address;
  // Runs once the stop has begun, before the instance deregisters and the server stops.
  std::function<void()> on_stopping;
};

class WebService {
 public:
  explicit WebService(WebServiceOptions options);

  // Watches the shutdown signals, then binds and starts serving, without registering. Fails
  // with the server's "listen tcp
  // <address>: <why>" (no port, an address that does not resolve or cannot be bound, a port in
  // use): the start-up ends on it as on any failure before serving. Call once, before Run.
  Status Listen();
  // Blocks until shutdown; listens first unless Listen has. Returns at once with the error of
  // listening or of the first registration; returns nothing after a clean shutdown.
  Status Run();
  // Ends Run as a shutdown signal would.
  void Stop();
  // The listening "ip:port" once Run has started the server.
  std::string BoundAddress() const;

  const WebServiceOptions& Options() const { return options_; }

 private:
  nacos::Service ServiceRecord() const;
  // Registers again, as every interval while serving.
  void RenewRegistration();

  WebServiceOptions options_;
  std::string node_id_;
  mutable std::mutex mu_;  // guards server_
  std::unique_ptr<http::Server> server_;
  base::BackgroundLoop renewals_;  // run by Run on its own thread until the stop
  std::unique_ptr<ShutdownSignals> signals_;  // from Listen until Run has stopped the server
};

}  // namespace qpm::app
