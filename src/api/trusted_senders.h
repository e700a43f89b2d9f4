// The middleware that lets only trusted senders (service::TrustedSenders) reach the routes that
// no user calls: the hosts service's callbacks, and the peers' notice when the instances share
// no secret (with a secret, the notice is checked by it instead). Any other sender gets HTTP 403
// and the failure envelope, {"code":403,"data":null,"msg":"sender 10.1.2.3 is not trusted"}, and
// the refusals are logged at most once per 10 s (with the count of those not logged).
#pragma once

#include <memory>

#include "http/context.h"

namespace qpm::service {
class TrustedSenders;
}  // namespace qpm::service

namespace qpm::api {

http::Handler RequireTrustedSender(std::shared_ptr<service::TrustedSenders> senders, bool peers_share_a_secret);

}  // namespace qpm::api
