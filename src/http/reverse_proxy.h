// A reverse proxy for one upstream server: method, query string, body and end-to-end headers go
// through, the caller's address is added to X-Forwarded-For, and the upstream's status, headers
// and body come back as they are, streamed. An unreachable upstream is answered 502 with an empty
// body. It knows no route: the routes name the upstream path.
#pragma once

#include <chrono>
#include <string>

#include "http/context.h"

namespace qpm::http {

struct ReverseProxyTarget {
  std::string address;  // "host:port"
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Relays the request to `path` on the target; a failure is logged after `log_prefix`.
void Relay(const ReverseProxyTarget& target, Context& c, const char* path, const char* log_prefix);

}  // namespace qpm::http
