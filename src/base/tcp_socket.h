// Plain TCP socket steps shared by the HTTP server and the web terminal.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace qpm::base {

// Turns TCP keepalive on: after `idle` without traffic the kernel probes the peer every 10 s and
// drops the connection after 3 unanswered probes, so a peer that vanished (a host powered off, a
// cut cable) ends the connection instead of holding it open for hours.
void EnableKeepAlive(int fd, std::chrono::seconds idle);

// Connects to `host`:`port` (a name or an address) within `timeout`, trying each address the name
// has. Returns the connected blocking socket (close-on-exec), or fails with
// "connect to <host>:<port>: <reason>" (kUnavailable; "timed out after 5000ms" for the timeout).
Result<int> ConnectTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace qpm::base
