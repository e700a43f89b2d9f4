// A reverse proxy for one upstream server: method, query string, body and the headers the
// upstream needs go through, the caller's address is added to X-Forwarded-For, and the upstream's
// status, headers and body come back as they are, streamed. The relay waits on the upstream
// without a thread: it runs on the server's I/O threads, each piece of the body read only once
// the client took the one before. An unreachable upstream is answered 502 with an empty body; a
// transfer that breaks off after the status went out closes the connection without the body's
// end, so the client sees it cut short. It knows no route: the routes name the upstream path.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/context.h"

namespace qpm::http {

struct ReverseProxyTarget {
  std::string address;  // "host:port"
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // for the whole transfer
  // The request headers the upstream is given (matched without regard to case); the others
  // (credentials, cookies, the caller's identity) stay here. X-Forwarded-For is always added.
  std::vector<std::string> forwarded_headers = {"Accept", "Accept-Encoding", "Content-Type", "User-Agent"};
};

// Relays the request to `path` on the target; a failure is logged after `log_prefix`.
void Relay(const ReverseProxyTarget& target, Context& c, const char* path, const char* log_prefix);

}  // namespace qpm::http
