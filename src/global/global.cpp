#include "global/global.h"

namespace qpm::global {

Swappable<config::LocalConfig> LocalConf;
Swappable<config::RemoteConfig> RemoteConf;
Swappable<std::string> LocalHost;

}  // namespace qpm::global
