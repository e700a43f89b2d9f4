// The remote configuration document "quor-monitor" (fetched, published as a default when
// missing, reloaded on every change) and the permission and gateway-route document.
#pragma once

#include <string>

#include "config/config.h"
#include "nacosregistry/nacos_client.h"

namespace qpm::nacosregistry {

inline constexpr const char* kServerConfigId = "quor-monitor";
inline constexpr const char* kPermissionConfigId = "quor-plugin-monitor-init";
inline constexpr const char* kOldPermissionConfigId = "quor-monitor-init";
inline constexpr const char* kConfigGroup = "DEFAULT_GROUP";

Status PublishServerConfig(NacosClient& client);
Status PublishPermissionConfig(NacosClient& client);

// Applies a new content of "quor-monitor": logging, then the database, then Redis, each only
// when its section changed; the first failure stops there.
void OnServerConfigChange(const std::string& content);

// The document published when the centre has none; the passwords come from deployment settings.
std::string DefaultServerConfig(const config::DefaultRemote& defaults);
// The permission and gateway-route document, tab-indented, fields in their fixed order.
std::string PermissionConfig();

}  // namespace qpm::nacosregistry
