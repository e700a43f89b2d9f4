// Tells the other instances of the service that the rules changed: every other healthy
// instance in the registry is asked, one after the other and at its registered address, to
// rewrite its rule file from the shared store.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/status.h"
#include "nacos/naming.h"

namespace qpm::service {

struct PeerNoticeSettings {
  std::string service_name;  // the name the instances register under
  std::string own_address;   // "ip:port" of this instance, which is not called
  // For each peer's answer; a peer that never answers must not hold the user's request.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

class PeerNotice {
 public:
  PeerNotice(std::shared_ptr<nacos::Naming> naming, PeerNoticeSettings settings);

  // Calls GET /api/quor-plugin-monitor/alert/update on each peer in registry order with the
  // caller's token. The first peer that cannot be reached (the transport error), answers a body
  // that does not decode (the decoder's error) or answers a code other than 200 (its "msg") ends
  // the loop with that error; the peers after it are not called.
  Status NotifyPeers(const std::string& token) const;

 private:
  std::shared_ptr<nacos::Naming> naming_;
  PeerNoticeSettings settings_;
};

}  // namespace qpm::service
