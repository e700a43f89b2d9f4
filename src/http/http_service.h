// The service's HTTP side: the listening address, the router with its middlewares and routes,
// and the web service that serves it and registers the instance.
#pragma once

#include <memory>
#include <string>

#include "http/registry.h"
#include "http/router.h"
#include "http/web_service.h"

namespace qpm::http {

inline constexpr const char* kApiPrefix = "/api/quor-plugin-monitor";

// The router with CustomRecovery and Debugs installed and every route of the service.
std::shared_ptr<Router> InitRouters();

// The address to listen on and register: http_server.listen_ip of config.yaml when set,
// otherwise the first non-virtual interface's IPv4 address, or "localhost" when the interfaces
// cannot be listed; followed by ":" and the configured port.
std::string ChooseListenAddress();

std::unique_ptr<WebService> HttpServiceInit(std::shared_ptr<registry::Registry> registry);

}  // namespace qpm::http
