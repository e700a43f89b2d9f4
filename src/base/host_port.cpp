/*
 * Splits an address into host and port and joins them again, using brackets to keep an IPv6
 * literal's colons apart from the port's.
 */
#include "base/host_port.h"

namespace qpm::base {

bool SplitHostAndPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find("]:");
    if (close == std::string::npos) return false;
    // In "[::1]:8080" the "]:" is at 4, so the host is the 3 characters from 1 and the port starts
    // at 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // A colon left in the host means an unbracketed IPv6 literal, which is refused; both outputs
  // have been overwritten by then.
  return host.find(':') == std::string::npos;
}

}  // namespace qpm::base

namespace qpm::base {

std::string JoinHostAndPort(const std::string& host, const std::string& port) {
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace qpm::base
