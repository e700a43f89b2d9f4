// Which pages may open a web terminal. A browser names the page's origin in the Origin header of
// the upgrade request, and a page of another site must not reach a terminal through the user's
// browser.
//
// With a list of allowed origins (terminal.allowed_origins), only those pass. Without one, an
// origin passes when it names the host the request was sent to (its Host header) and that host
// is a literal IP address or a name of this machine ("localhost", the machine's host name).
// Origin equal to Host alone proves nothing for a DNS name: a page of evil.example whose name its
// owner re-points at this service (DNS rebinding) sends Origin and Host of evil.example alike,
// and the browser treats the service as evil.example. A literal address cannot be re-pointed,
// and this machine's own names resolve here. A deployment that users reach by a DNS name (the
// gateway's) lists that origin. A request without an Origin header comes from no browser and
// passes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace qpm::terminal {

struct OriginPolicy {
  std::vector<std::string> allowed;    // normalised origins; empty: the same-host rule
  std::vector<std::string> own_names;  // this machine's names, in any case
};

// "HTTPS://Example.com:443/" as "https://example.com": scheme and host in lower case, the
// scheme's default port and a final "/" dropped. Fails (kInvalidInput, "not an origin: <text>")
// for a text without a scheme and host, or with a path, query or user.
Result<std::string> NormalizeOrigin(std::string_view origin);

// The origins of a list separated by commas or spaces, normalised; an entry that is not an
// origin fails the list with its text.
Result<std::vector<std::string>> ParseAllowedOrigins(const std::string& text);

// Whether an upgrade with this Origin header (empty when absent) and Host header may open a
// terminal.
bool OriginAllowed(const OriginPolicy& policy, std::string_view origin, std::string_view host);

}  // namespace qpm::terminal
