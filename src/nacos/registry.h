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
  std::string id;
  std::string address;  // "host:port"
  Metadata metadata;
};

struct Service {
  std::string name;
  std::string version;
  Metadata metadata;
  std::vector<Node> nodes;
};

struct RegisterOptions {
  std::chrono::seconds ttl{0};
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual Status Deregister(const Service& service) = 0;
  virtual Status Register(const Service& service, const RegisterOptions& options) = 0;
};

}  // namespace qpm::nacos
