// Applying a changed remote document while the service runs: logging, then the database, then
// Redis, each only when its section differs from what is in force. A section counts as in force
// only once it has been applied; when one fails, the later ones wait, and the next document
// (even an unchanged one) tries again every section that is not in force yet.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/live_values.h"
#include "config/config.h"

namespace qpm::app {

class RemoteConfigReloader {
 public:
  // `in_force`: the document the start-up applied; `live`: where the new values go.
  RemoteConfigReloader(LiveValues& live, const config::RemoteConfig& in_force) : live_(live), in_force_(in_force) {}

  // Decodes `content`, makes it the current remote configuration and applies its changed
  // sections. Failures are logged; nothing is thrown.
  void Apply(const std::string& content);

 private:
  LiveValues& live_;
  std::mutex mu_;  // one reload at a time
  config::RemoteConfig in_force_;
};

}  // namespace qpm::app
