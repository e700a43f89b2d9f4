// Rule-file regenerations, one at a time on a thread of their own. A request that arrives while
// one runs joins the next one, which starts when the running one ends and reads the store then:
// a burst of requests costs at most two regenerations (and two restarts of the monitoring
// server), and every requester gets the outcome of a regeneration that began after it asked.
// Between requests the thread reconciles the file with the store (rewriting it only when it
// differs) when asked and every `reconcile_interval`.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "base/background_loop.h"
#include "service/rules/rule_file.h"

namespace qpm::service {

class Regenerations {
 public:
  // A zero interval reconciles only when asked.
  Regenerations(std::shared_ptr<RuleFile> file, std::chrono::milliseconds reconcile_interval);
  // Waits for a running regeneration; one only requested ends with "the service is stopping".
  ~Regenerations();
  Regenerations(const Regenerations&) = delete;
  Regenerations& operator=(const Regenerations&) = delete;

  // Joins the next regeneration; its outcome is also logged when it fails.
  std::shared_future<Status> Request();
  // Asks for one reconcile soon (at start-up: a crash mid-commit heals then).
  void ReconcileSoon();

 private:
  // One run of the thread: the regeneration asked for, or else a reconcile.
  void Run();

  std::shared_ptr<RuleFile> file_;
  std::mutex mutex_;
  std::shared_ptr<std::promise<Status>> next_;  // the regeneration requests join, not yet started
  std::shared_future<Status> next_outcome_;
  bool reconcile_ = false;
  // Every run counts as a reconcile: the next periodic one is an interval after the last of either.
  base::BackgroundLoop loop_;
};

}  // namespace qpm::service
