#include "nacosregistry/nacos_init.h"

#include "global/global.h"
#include "nacosregistry/remote_config.h"

namespace qpm::nacosregistry {

Result<std::shared_ptr<NacosClient>> NacosClientInit(const config::LocalConfig& local) {
  auto client = std::make_shared<NacosClient>(local.NacosServer.UserName, local.NacosServer.Password);
  global::Nacos.Store(client);
  Options options;
  options.Addrs = {local.NacosServer.IP + ":" + local.NacosServer.Port};
  if (Status err = client->NewNacosClient(options)) return Fail<std::shared_ptr<NacosClient>>(*err);
  if (Status err = PublishServerConfig(*client)) return Fail<std::shared_ptr<NacosClient>>(*err);
  if (Status err = PublishPermissionConfig(*client)) return Fail<std::shared_ptr<NacosClient>>(*err);
  return Ok(client);
}

}  // namespace qpm::nacosregistry
