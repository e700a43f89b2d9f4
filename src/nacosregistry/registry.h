// The registry interface through which the web service registers its instance.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace qpm::registry {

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

// A registry event: "create", "update" or "delete" of one service instance.
struct Event {
  std::string Action;
  Service service;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Blocks until an event arrives; after Stop, the error "watcher stopped".
  virtual Result<Event> Next() = 0;
  virtual void Stop() = 0;
};

struct WatchOptions {
  std::string Service;  // one service; empty: every service
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual Status Deregister(const Service& service) = 0;
  virtual Result<std::vector<Service>> GetService(const std::string& name) = 0;
  virtual Result<std::vector<Service>> ListServices() = 0;
  virtual Status Register(const Service& service, const RegisterOptions& options) = 0;
  virtual std::string String() const = 0;
  virtual Result<std::shared_ptr<Watcher>> Watch(const WatchOptions& options) = 0;
};

}  // namespace qpm::registry
