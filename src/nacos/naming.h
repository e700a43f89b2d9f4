// The Nacos naming service: registering this instance, and finding the instances of a service
// (the other instances of this one, the platform's gateway).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "nacos/registry.h"
#include "nacos/transport.h"

namespace qpm::nacos {

struct Instance {
  std::string instance_id;
  std::string ip;
  uint64_t port = 0;
  double weight = 0;
  bool healthy = false;
  bool enable = false;
  bool ephemeral = false;
  std::string cluster_name;
  std::string service_name;
  std::map<std::string, std::string> metadata;

  bool operator==(const Instance&) const = default;
};

// Decodes an instance-list reply: the enabled instances (only the healthy ones when asked), in
// registry order. Fails with "nacos instance list: " and the decoder's text (kUnavailable).
Result<std::vector<Instance>> DecodeInstanceList(const std::string& body, bool healthy_only);

class Naming : public Registry {
 public:
  explicit Naming(std::shared_ptr<Transport> transport);

  // The enabled instances of the service (only the healthy ones when asked), in registry order.
  Result<std::vector<Instance>> SelectInstances(const std::string& service, bool healthy_only);
  // One healthy instance chosen at random by weight; "healthy instance list is empty!" when none.
  Result<Instance> SelectOneHealthyInstance(const std::string& service);
  // "ip:port" of SelectOneHealthyInstance.
  Result<std::string> HealthyAddress(const std::string& service);

  // A persistent instance at the first node's address, with the service's version in its
  // metadata. Errors before sending: "you must deregister at least one node",
  // `address 1.2.3.4:x: invalid port "x"`.
  Status Register(const Service& service, const RegisterOptions& options) override;
  Status Deregister(const Service& service) override;

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace qpm::nacos
