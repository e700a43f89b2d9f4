// The remote configuration document "quor-monitor" and the permission and gateway-route
// document: reading, publishing and decoding them. Applying a document is the service's own
// business (src/app).
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "nacos/config_center.h"

namespace qpm::nacos {

inline constexpr const char* kServerConfigId = "quor-monitor";
inline constexpr const char* kPermissionConfigId = "quor-plugin-monitor-init";
inline constexpr const char* kOldPermissionConfigId = "quor-monitor-init";
inline constexpr const char* kConfigGroup = "DEFAULT_GROUP";

// The content of "quor-monitor"; empty when the centre has none. Fails with "拉取nacos yaml配置失败".
Result<std::string> FetchServerConfig(ConfigCenter& client);
// Publishes `text` as "quor-monitor"; fails with "发布默认的yaml配置失败: ...".
Status PublishDefaultServerConfig(ConfigCenter& client, const std::string& text);
// Decodes a content of "quor-monitor"; fails with "解析nacos yaml配置失败: ...".
Result<std::shared_ptr<const config::RemoteConfig>> DecodeServerConfig(const std::string& text);
// Replaces "quor-monitor-init" by the permission and gateway-route document.
Status PublishPermissionConfig(ConfigCenter& client);

// The document published when the centre has none; the passwords come from deployment settings.
std::string DefaultServerConfig(const config::DefaultRemote& defaults);
// The permission and gateway-route document, tab-indented, fields in their fixed order.
std::string PermissionConfig();

}  // namespace qpm::nacos
