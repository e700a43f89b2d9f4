#include "app/web_service.h"

#include <functional>

#include "logger/logger.h"
#include "base/host_port.h"
#include "base/local_ip.h"
#include "base/uuid.h"

namespace qpm::app {

WebService::WebService(WebServiceOptions options)
    : options_(std::move(options)),
      node_id_(options_.name + "-" + base::NewUUID()),
      renewals_({options_.register_interval}, [this] { RenewRegistration(); }) {}

nacos::Service WebService::ServiceRecord() const {
  nacos::Service s;
  s.name = options_.name;
  s.version = "latest";
  s.nodes.push_back(nacos::Node{node_id_, BoundAddress(), {}});
  return s;
}

std::string WebService::BoundAddress() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string host, port;
  base::SplitHostAndPort(options_.address, host, port);
  if (server_) {
    std::string bound_host;
    base::SplitHostAndPort(server_->BoundAddress(), bound_host, port);  // the port actually bound
  }
  // Listening on every address: register one that peers can reach.
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = base::FirstNonLoopbackIPv4();
    if (host.empty()) host = "127.0.0.1";
  }
  return base::JoinHostAndPort(host, port);
}

void WebService::Stop() { renewals_.Stop(); }

void WebService::RenewRegistration() {
  if (!options_.registry) return;
  if (Status err = options_.registry->Register(ServiceRecord(), nacos::RegisterOptions{options_.register_ttl}); !err.ok()) {
    logger::Error("Server register error: {}", err);
  }
}

Status WebService::Listen() {
  // The first signal starts an orderly stop; a second one, while that stop is slow, is the
  // operator insisting: it goes to `on_second_signal`. Watched before the port opens, so that
  // none is lost.
  if (!signals_) signals_ = std::make_unique<ShutdownSignals>([this] { Stop(); }, options_.on_second_signal);
  http::ServerOptions server_options = options_.server;
  server_options.address = options_.address;
  auto server = std::make_unique<http::Server>(server_options, options_.handler);
  QPM_RETURN_IF_ERROR(server->Start());
  std::lock_guard<std::mutex> lock(mu_);
  server_ = std::move(server);
  return Status::Ok();
}

Status WebService::Run() {
  bool listening = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listening = server_ != nullptr;
  }
  if (!listening) {
    if (Status err = Listen(); !err.ok()) {
      signals_.reset();
      return err;
    }
  }

  if (options_.on_registered_address) options_.on_registered_address(BoundAddress());
  nacos::RegisterOptions register_options{options_.register_ttl};
  if (options_.registry) {
    if (Status err = options_.registry->Register(ServiceRecord(), register_options); !err.ok()) {
      signals_.reset();
      server_->Stop();
      return err;
    }
  }

  renewals_.RunHere();

  if (options_.on_stopping) options_.on_stopping();
  // Signals stay watched until the stop is over, so that a second one reaches on_second_signal.
  if (options_.registry) {
    if (Status err = options_.registry->Deregister(ServiceRecord()); !err.ok()) {
      logger::Error("Server deregister error: {}", err);
    }
  }
  server_->Stop();
  signals_.reset();
  return Status::Ok();
}

}  // namespace qpm::app
