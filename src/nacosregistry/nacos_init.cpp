/*
 * Starts the Nacos client in a fixed order: store it globally, connect, then publish the server
 * configuration and the permission document. The first failing step returns its error, with the
 * client already stored.
 */
#include "nacosregistry/nacos_init.h"

#include "global/global.h"
#include "nacosregistry/remote_config.h"

namespace qpm::nacosregistry {

Result<std::shared_ptr<NacosClient>> NacosClientInit(const config::LocalConfig& local) {
  auto client = std::make_shared<NacosClient>(local.NacosServer.UserName, local.NacosServer.Password);
  global::Nacos.Store(client);
  Options options;
  options.Addrs = {local.NacosServer.IP + ":" + local.NacosServer.Port};
  QPM_RETURN_IF_ERROR(client->NewNacosClient(options));
  QPM_RETURN_IF_ERROR(PublishServerConfig(*client));
  QPM_RETURN_IF_ERROR(PublishPermissionConfig(*client));
  return client;
}

}  // namespace qpm::nacosregistry
