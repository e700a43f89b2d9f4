/*
 * Decides from the Origin and Host headers whether a terminal upgrade may go on. Configured
 * origins and the incoming one go through the same normalisation, so the list can be searched by
 * plain equality. Without a list, the origin's host and port must equal the Host header, and the
 * bare name must be an address or one of the machine's own names.
 */
#include "service/terminal/origin_policy.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.h"

namespace qpm::terminal {
namespace {

// The host of "host[:port]" or "[v6][:port]", brackets removed.
std::string_view HostName(std::string_view host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    const size_t close = host_port.find(']');
    // "[::1]:8080" gives "::1"; a bracket that is never closed gives an empty name, which
    // NormalizeOrigin refuses.
    return close == std::string_view::npos ? std::string_view() : host_port.substr(1, close - 1);
  }
  return host_port.substr(0, host_port.find(':'));
}

bool LiteralAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise; sixteen bytes hold an
  // address of either family.
  const std::string text(host);
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

Result<std::string> NormalizeOrigin(std::string_view origin) {
  auto refuse = [origin] { return InvalidInputError("not an origin: " + std::string(origin)); };
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return refuse();
  const std::string scheme = base::ToLowerAscii(origin.substr(0, scheme_end));
  std::string_view rest = origin.substr(scheme_end + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@ ") != std::string_view::npos || HostName(rest).empty()) return refuse();
  std::string host_port = base::ToLowerAscii(rest);
  // The port follows the last ':' outside an IPv6 literal's brackets.
  const size_t close = host_port.rfind(']');
  const size_t colon = host_port.rfind(':');
  // In "[::1]" the last colon lies before the bracket and is no port separator; in "[::1]:80" it
  // lies after it.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    const std::string_view port = std::string_view(host_port).substr(colon + 1);
    const bool default_port = (port == "80" && (scheme == "http" || scheme == "ws")) ||
                              (port == "443" && (scheme == "https" || scheme == "wss"));
    if (default_port || port.empty()) host_port.erase(colon);
  }
  return scheme + "://" + host_port;
}

Result<std::vector<std::string>> ParseAllowedOrigins(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& entry : base::SplitList(text)) {
    QPM_ASSIGN_OR_RETURN(std::string origin, NormalizeOrigin(entry));
    out.push_back(std::move(origin));
  }
  return out;
}

bool OriginAllowed(const OriginPolicy& policy, std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  Result<std::string> normal = NormalizeOrigin(origin);
  // This also refuses the origin "null", which browsers send for pages without a usable origin: it
  // has no "://".
  if (!normal.ok()) return false;
  if (!policy.allowed.empty()) {
    // A list decides alone: an origin missing from it is refused even when it names this host. Its
    // entries must already be normalised, since the comparison is exact.
    return std::find(policy.allowed.begin(), policy.allowed.end(), *normal) != policy.allowed.end();
  }
  // The origin as the browser wrote it names the host and port it was sent to.
  const size_t start = origin.find("://") + 3;
  std::string_view origin_host = origin.substr(start);
  if (!origin_host.empty() && origin_host.back() == '/') origin_host.remove_suffix(1);
  // The port takes part in the comparison, so a page from port 3000 does not pass for a request
  // sent to port 8080 of the same host.
  if (!base::EqualsIgnoringCase(origin_host, host)) return false;
  const std::string_view name = HostName(origin_host);
  return LiteralAddress(name) || std::any_of(policy.own_names.begin(), policy.own_names.end(), [name](const std::string& own) {
           return base::EqualsIgnoringCase(own, name);
         });
}

}  // namespace qpm::terminal
