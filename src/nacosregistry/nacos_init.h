#pragma once

#include <memory>

#include "config/config.h"
#include "nacosregistry/nacos_client.h"

namespace qpm::nacosregistry {

// Creates the client from the nacos section (stored in the global Nacos), fetches or publishes
// the remote configuration, listens for its changes and publishes the permission document.
Result<std::shared_ptr<NacosClient>> NacosClientInit(const config::LocalConfig& local);

}  // namespace qpm::nacosregistry
