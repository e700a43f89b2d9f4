// The services behind the routes, made once at start-up from the local settings.
#pragma once

#include <string>

#include "api/router.h"

namespace qpm::app {

// `own_address` is the "ip:port" this instance registers; `service_name` the name it registers
// under, which its peers share.
api::Services MakeServices(const std::string& own_address, const std::string& service_name);

}  // namespace qpm::app
