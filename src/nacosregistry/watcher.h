// Turns changes of registry instance lists into create, update and delete events, one event
// per notification at most.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "nacosregistry/nacos_client.h"

namespace qpm::nacosregistry {

class NacosWatcher : public registry::Watcher, public std::enable_shared_from_this<NacosWatcher> {
 public:
  static constexpr size_t kQueueCapacity = 10;

  NacosWatcher(std::shared_ptr<NacosClient> n, registry::WatchOptions wo);
  ~NacosWatcher() override;

  // Subscribes to the named service, or to every service the registry lists.
  Status Start(std::chrono::milliseconds period);
  Result<registry::Event> Next() override;
  void Stop() override;

  // One notification: the current instance list of a service, or an error.
  void HandleInstances(const std::vector<Instance>& services, const Status& err);

 private:
  void Push(registry::Event event);
  void Poll(std::chrono::milliseconds period);

  std::shared_ptr<NacosClient> n_;
  registry::WatchOptions wo_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<registry::Event> next_;
  bool exit_ = false;
  std::shared_mutex cache_mu_;
  std::map<std::string, std::vector<Instance>> cacheServices_;
  std::vector<std::string> Doms_;
  std::thread poller_;
};

}  // namespace qpm::nacosregistry
