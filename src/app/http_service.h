// The service's HTTP side as the start-up builds it: the listening address, the router and the
// web service that serves it and registers the instance.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/services.h"
#include "app/web_service.h"
#include "config/config.h"

namespace qpm::app {

// The address to listen on and register: http_server.listen_ip of config.yaml when set (an IPv6
// literal with or without brackets), otherwise the first non-virtual interface's IPv4 address, or "localhost" when the interfaces
// cannot be listed; followed by ":" and the configured port.
std::string ChooseListenAddress(const config::LocalConfig& local);

// The web service with every route. `wiring` lacks only the address and name, set here.
// `on_second_signal` runs when a second shutdown signal arrives during a slow stop.
std::unique_ptr<WebService> MakeHttpService(Wiring wiring, std::function<void()> on_second_signal);

}  // namespace qpm::app
