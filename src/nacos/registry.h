// The registry interface through which the web service registers its instance.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace qpm::nacos {

using Metadata = std::map<std::string, std::string>;

struct Node {
  std::string Id;
  std::string Address;  // "host:port"
  Metadata metadata;
};

struct Service {
  std::string Name;
  std::string Version;
  Metadata metadata;
  std::vector<Node> Nodes;
};

struct RegisterOptions {
  std::chrono::seconds TTL{0};
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual Status Deregister(const Service& service) = 0;
  virtual Status Register(const Service& service, const RegisterOptions& options) = 0;
};

}  // namespace qpm::nacos
