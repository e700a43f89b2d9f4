/*
 * Follows registry services from a background thread and hands their changes to whoever waits in
 * Next(). Poll keeps the last list of each service and calls HandleInstances only on a difference
 * or an error; HandleInstances compares the list with cacheServices_ and Push queues the resulting
 * event. queue_mu_ guards next_ and exit_, and one condition variable serves the full queue, the
 * empty queue and the pause between polls. Start must fill Doms_ before the thread exists, since
 * Poll reads it without a lock.
 */
#include "nacosregistry/watcher.h"

#include <optional>

#include "logger/logger.h"

namespace qpm::nacosregistry {

NacosWatcher::NacosWatcher(std::shared_ptr<NacosClient> n, registry::WatchOptions wo)
    : n_(std::move(n)), wo_(std::move(wo)) {}

// Stop comes first because it wakes a poller that sleeps or waits in Push; joining without it
// would never end. The thread uses this object, so it must be gone before the members are. After a
// failed Start there is no thread to join.
NacosWatcher::~NacosWatcher() {
  Stop();
  if (poller_.joinable()) poller_.join();
}

Status NacosWatcher::Start(std::chrono::milliseconds period) {
  if (wo_.Service.empty()) {
    // The services are listed once, here; an error returns before any thread is started.
    QPM_ASSIGN_OR_RETURN(auto services, n_->ListServices());
    for (const auto& s : services) Doms_.push_back(s.Name);
  } else {
    Doms_.push_back(wo_.Service);
  }
  poller_ = std::thread([this, period] { Poll(period); });
  return Status::Ok();
}

// Over HTTP there is no push: each followed service is polled, and a changed list is one
// notification.
void NacosWatcher::Poll(std::chrono::milliseconds period) {
  std::map<std::string, std::vector<Instance>> last;
  while (true) {
    for (const auto& name : Doms_) {
      auto list = n_->SelectInstances(name, false);
      if (!list.ok()) {
        // `last` stays as it was on an error, so a list A, a failed poll and A again cause no
        // second notification.
        HandleInstances({}, list.status());
        continue;
      }
      auto it = last.find(name);
      if (it != last.end() && it->second == *list) continue;
      last[name] = *list;
      HandleInstances(*list, Status::Ok());
    }
    std::unique_lock<std::mutex> lock(queue_mu_);
    // wait_for returns the predicate's value: true means stopped, false means the period passed
    // and the next round begins.
    if (queue_cv_.wait_for(lock, period, [this] { return exit_; })) return;
  }
}

void NacosWatcher::Push(registry::Event event) {
  std::unique_lock<std::mutex> lock(queue_mu_);
  // A full queue makes the notification wait, unless the watcher stops meanwhile.
  queue_cv_.wait(lock, [this] { return exit_ || next_.size() < kQueueCapacity; });
  // Either condition may have ended the wait; after a stop the event is dropped.
  if (exit_) return;
  next_.push_back(std::move(event));
  queue_cv_.notify_all();
}

void NacosWatcher::HandleInstances(const std::vector<Instance>& services, const Status& err) {
  if (!err.ok()) {
    logger::Error("nacos watcher call back handle error:{}", err);
    return;
  }
  if (services.empty()) return;  // no instance, no service name to file it under
  auto event = [](const char* action, const Instance& i) { return registry::Event{action, ServiceOf(i, "latest")}; };
  const std::string name = services.front().ServiceName;
  // Carries the event out of the locked block, since Push can block on a full queue and must not
  // hold cache_mu_ while it does.
  std::optional<registry::Event> out;
  {
    std::unique_lock lock(cache_mu_);
    auto cached = cacheServices_.find(name);
    if (cached == cacheServices_.end()) {
      cacheServices_[name] = services;
      out = event("create", services.front());
    } else {
      auto& known = cached->second;
      for (const auto& s : services) {
        auto same = std::find_if(known.begin(), known.end(), [&s](const Instance& k) { return k.InstanceId == s.InstanceId; });
        if (same == known.end()) {
          known.push_back(s);
          out = event("create", s);
          break;
        }
        if (!(*same == s)) {
          out = event("update", s);
          break;
        }
      }
      // Missing instances are looked for only when the scan above found no new or changed one.
      if (!out) {
        for (auto& k : known) {
          bool listed = std::any_of(services.begin(), services.end(),
                                    [&k](const Instance& s) { return s.InstanceId == k.InstanceId; });
          if (!listed && !k.InstanceId.empty()) {
            out = event("delete", k);
            // The slot is blanked, not erased; the test for an empty InstanceId above keeps it
            // from being reported again.
            k = Instance{};
            break;
          }
        }
      }
    }
  }
  if (out) Push(std::move(*out));
}

Result<registry::Event> NacosWatcher::Next() {
  std::unique_lock<std::mutex> lock(queue_mu_);
  queue_cv_.wait(lock, [this] { return exit_ || !next_.empty(); });
  // Checked before the queue is read, so events still queued at a stop are not delivered.
  if (exit_) return InternalError("watcher stopped");
  registry::Event e = std::move(next_.front());
  next_.pop_front();
  // Wakes a Push that waits for room, as when the queue goes from 10 events to 9.
  queue_cv_.notify_all();
  return e;
}

void NacosWatcher::Stop() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (exit_) return;
  exit_ = true;
  queue_cv_.notify_all();
}

Result<std::shared_ptr<registry::Watcher>> NacosClient::Watch(const registry::WatchOptions& options) {
  auto watcher = std::make_shared<NacosWatcher>(shared_from_this(), options);
  QPM_RETURN_IF_ERROR(watcher->Start(watch_period_));
  return std::shared_ptr<registry::Watcher>(watcher);
}

}  // namespace qpm::nacosregistry
