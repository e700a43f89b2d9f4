/*
 * Builds, fetches, publishes and decodes two documents kept in the configuration centre: the
 * server's YAML settings and a JSON document of permissions and gateway routes. The functions hold
 * no state and work on the ConfigCenter passed in, so the caller decides the order, such as
 * publishing the default text after a fetch came back empty. Errors keep the status code of the
 * failing call and get a message naming the step.
 */
#include "nacos/remote_config.h"

#include "base/text.h"

#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace qpm::nacos {
namespace {

// A YAML double-quoted scalar, so that any password keeps the document valid.
std::string YamlQuoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    // A quote would end the scalar early and a lone backslash would start an escape, so a"b is
    // written as a\"b.
    if (c == '"' || c == '\\') out += '\\';
    // A raw line break inside a double-quoted scalar is folded by YAML parsers, usually into a
    // space, so it is written as the two characters \n to survive decoding.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The text is fixed except for the two passwords, which pass through YamlQuoted because they may
// hold characters with a meaning in YAML. Indentation is part of the format: a changed leading
// space moves a key to another section.
std::string DefaultServerConfig(const config::DefaultRemote& d) {
  return "\n"
         "log:\n"
         "  level: debug\n"
         "  driver: file  #可选stdout和file。stdout:输出到终端控制台;file:输出到path下的指定文件。\n"
         "  path: ./log/quor-monitor.log\n"
         "  max_file: 3\n"
         "  max_size: 10485760\n"
         "http_server:\n"
         "  server_name: quor-plugin-monitor #微服务组件名字\n"
         "psql_server:\n"
         "  db_addr: localhost\n"
         "  port: 5432  #postgresql默认端口是5432\n"
         "  user_name: tamex\n"
         "  password: " + YamlQuoted(d.psql_password) + "\n"
         "  data_base: quor_plugin_monitor #数据库名字\n"
         "redis_server:\n"
         "  deploy_mode: standalone #分为单机模式和哨兵模式:standalone、sentinel\n"
         "  host: 127.0.0.1:6379\n"
         "  sentinel_hosts: sentinel-1:26379,sentinel-2:26379,sentinel-3:26379\n"
         "  master_name: mymaster\n"
         "  password: " + YamlQuoted(d.redis_password) + "\n"
         "  defaultDB: 0\n"
         "  dialTimeout: 5s #redis连接超时时间.默认5s";
}

// Uses ordered_json because the plain json type sorts keys by name, while this one writes them in
// the order given here.
std::string PermissionConfig() {
  using J = nlohmann::ordered_json;
  J permission = {{"name", "plugin-monitor:operation"}, {"description", "监控组件操作"}, {"type", "operation"}};
  J menu = {{"name", "plugin-monitor"},
            {"description", "监控主机管理"},
            {"type", "menu"},
            {"operation_permissions", J::array({permission})}};
  // A path under webterminal/ fits both patterns, so the narrower route is listed first. The two
  // also differ in their filters. J::array states the list type outright, since nlohmann turns a
  // braced list of name and value pairs into an object.
  J routes = J::array({J{{"id", "webterminal"},
                         {"uri", "lb://quor-plugin-monitor"},
                         {"predicates", "Path=/api/quor-plugin-monitor/webterminal/**"},
                         {"filters", J::array({"StripPrefix=0"})}},
                       J{{"id", "quor-plugin-monitor"},
                         {"uri", "lb://quor-plugin-monitor"},
                         {"predicates", "Path=/api/quor-plugin-monitor/**"},
                         {"filters", J::array({"StripPrefix=0", "AuthenticationFilter"})}}});
  J doc = {{"version", "2.3.0"},
           {"permissions", J{{"menu_permissions", J::array({menu})}, {"add_permissions_to_roles", true}}},
           {"gateway", J{{"routes", routes}}}};
  return doc.dump(1, '\t');
}

Result<std::string> FetchServerConfig(ConfigCenter& client) {
  auto content = client.GetConfig(kServerConfigId, kConfigGroup);
  // The status code is kept so that callers can still tell kinds of failure apart; the cause's own
  // text is not passed on.
  if (!content.ok()) return Status(content.status().code(), "拉取nacos yaml配置失败");
  return *content;
}

Status PublishDefaultServerConfig(ConfigCenter& client, const std::string& text) {
  auto accepted = client.PublishConfig(kServerConfigId, kConfigGroup, text, "yaml");
  if (!accepted.ok()) {
    return Status(accepted.status().code(), fmt::format("发布默认的yaml配置失败: {}", accepted.status()));
  }
  // The call can succeed and still carry false, meaning the centre answered but did not take the
  // document; that is reported as a failure too.
  if (!*accepted) return UnavailableError("发布默认的yaml配置失败: the configuration centre did not accept it");
  return Status::Ok();
}

Result<std::shared_ptr<const config::RemoteConfig>> DecodeServerConfig(const std::string& text) {
  auto conf = std::make_shared<config::RemoteConfig>();
  // Decodes into a fresh object that is handed out only on success, so a caller never sees a
  // half-filled configuration. It is returned as const because several holders may share it.
  if (Status err = config::DecodeRemoteConfig(text, *conf); !err.ok()) {
    return Status(err.code(), fmt::format("解析nacos yaml配置失败: {}", err));
  }
  return std::shared_ptr<const config::RemoteConfig>(std::move(conf));
}

Status PublishPermissionConfig(ConfigCenter& client) {
  // The old document is deleted first, and a failure there returns before the new one is
  // published.
  QPM_RETURN_IF_ERROR(client.DeleteConfig(kOldPermissionConfigId, kConfigGroup));
  QPM_ASSIGN_OR_RETURN(bool accepted,
                       client.PublishConfig(kPermissionConfigId, kConfigGroup, PermissionConfig(), "json"));
  logger::Debug("permission config published successfully:{}", accepted);
  return Status::Ok();
}

}  // namespace qpm::nacos
