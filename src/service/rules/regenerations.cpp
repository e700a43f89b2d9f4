#include "service/rules/regenerations.h"

#include "logger/logger.h"

namespace qpm::service {

Regenerations::Regenerations(std::shared_ptr<RuleFile> file, std::chrono::milliseconds reconcile_interval)
    : file_(std::move(file)),
      interval_(reconcile_interval),
      next_reconcile_(Clock::now() + interval_),
      worker_([this] { Run(); }) {}

Regenerations::~Regenerations() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
  if (next_) next_->set_value(UnavailableError("the service is stopping"));
}

std::shared_future<Status> Regenerations::Request() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!next_) {
    next_ = std::make_shared<std::promise<Status>>();
    next_outcome_ = next_->get_future().share();
    wake_.notify_one();
  }
  return next_outcome_;
}

void Regenerations::ReconcileSoon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reconcile_ = true;
  }
  wake_.notify_one();
}

void Regenerations::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    auto asked = [this] { return next_ || reconcile_ || stopping_; };
    if (interval_.count() > 0) {
      wake_.wait_until(lock, next_reconcile_, asked);
    } else {
      wake_.wait(lock, asked);
    }
    if (stopping_) return;
    if (next_) {
      std::shared_ptr<std::promise<Status>> running = std::move(next_);
      next_.reset();
      lock.unlock();
      Status outcome = InternalError("告警规则文件重新生成失败");
      logger::RunCatching("告警规则文件重新生成失败", [&] { outcome = file_->Rewrite(); });
      if (!outcome.ok()) logger::Error("告警规则文件重新生成失败: {}", outcome);
      running->set_value(outcome);
      lock.lock();
    } else {
      // Asked for, or the interval has passed.
      reconcile_ = false;
      lock.unlock();
      logger::RunCatching("rule file reconcile failed", [&] {
        if (Status err = file_->Reconcile(); !err.ok()) logger::Error("rule file reconcile failed: {}", err);
      });
      lock.lock();
    }
    // A regeneration is a reconcile too: the next one is an interval after the last of either.
    if (interval_.count() > 0) next_reconcile_ = Clock::now() + interval_;
  }
}

}  // namespace qpm::service
