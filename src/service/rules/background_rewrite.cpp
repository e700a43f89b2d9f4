/*
 * One worker thread sleeps until Request sets a flag, then rewrites the file with the mutex
 * released, so a request does not wait for a rewrite.
 */
#include "service/rules/background_rewrite.h"

#include "logger/logger.h"

namespace qpm::service {

BackgroundRewrite::BackgroundRewrite(std::shared_ptr<RuleFile> file)
    : file_(std::move(file)), worker_([this] { Run(); }) {}

BackgroundRewrite::~BackgroundRewrite() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void BackgroundRewrite::Request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = true;
  }
  wake_.notify_one();
}

void BackgroundRewrite::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    // Cleared before the rewrite begins, so a request arriving during it sets the flag again and
    // gets another pass.
    pending_ = false;
    lock.unlock();
    logger::RunCatching("告警规则文件重新生成失败", [this] {
      if (Status err = file_->Rewrite(); !err.ok()) logger::Error("告警规则文件重新生成失败: {}", err);
    });
    lock.lock();
  }
}

}  // namespace qpm::service
