/*
 * Requesters share one promise until the loop's thread takes it and rewrites the file. Each run
 * serves either that promise or a reconcile, with the promise first, and does the file work
 * outside the mutex.
 */
#include "service/rules/regenerations.h"

#include "logger/logger.h"

namespace qpm::service {

Regenerations::Regenerations(std::shared_ptr<RuleFile> file, std::chrono::milliseconds reconcile_interval)
    : file_(std::move(file)), loop_({reconcile_interval}, [this] { Run(); }) {
  loop_.Start();
}

Regenerations::~Regenerations() {
  loop_.Stop();
  // The loop has stopped, so Run can no longer fulfil this promise; its waiters get an error here.
  if (next_) next_->set_value(UnavailableError("the service is stopping"));
}

std::shared_future<Status> Regenerations::Request() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!next_) {
    next_ = std::make_shared<std::promise<Status>>();
    next_outcome_ = next_->get_future().share();
    loop_.Wake();
  }
  return next_outcome_;
}

void Regenerations::ReconcileSoon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reconcile_ = true;
  }
  loop_.Wake();
}

void Regenerations::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (next_) {
    // Taken out before the rewrite starts, so a later request opens a new promise instead of
    // joining a run that may miss its change.
    std::shared_ptr<std::promise<Status>> running = std::move(next_);
    next_.reset();
    lock.unlock();
    Status outcome = InternalError("告警规则文件重新生成失败");
    logger::RunCatching("告警规则文件重新生成失败", [&] { outcome = file_->Rewrite(); });
    if (!outcome.ok()) logger::Error("告警规则文件重新生成失败: {}", outcome);
    running->set_value(outcome);
    lock.lock();
    if (reconcile_) loop_.Wake();  // asked for meanwhile, or before: it comes next
    return;
  }
  // Asked for, or the interval has passed.
  reconcile_ = false;
  lock.unlock();
  logger::RunCatching("rule file reconcile failed", [&] {
    if (Status err = file_->Reconcile(); !err.ok()) logger::Error("rule file reconcile failed: {}", err);
  });
}

}  // namespace qpm::service
