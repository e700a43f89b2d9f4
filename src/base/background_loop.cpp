/*
 * Runs a step repeatedly on one thread, driven by a single due time, next_, which mu_ guards
 * together with the stop flag. Loop takes the due time, resets it to max (nothing due) and runs
 * the step with the mutex released, so the step itself may call WakeBy or PauseUntil.
 */
#include "base/background_loop.h"

#include <algorithm>

namespace qpm::base {

BackgroundLoop::BackgroundLoop(LoopSchedule schedule, std::function<void()> step)
    : schedule_(schedule), step_(std::move(step)) {}

BackgroundLoop::~BackgroundLoop() { Stop(); }

BackgroundLoop::Clock::time_point BackgroundLoop::FirstRun() const {
  if (schedule_.run_at_start) return Clock::now();
  if (schedule_.period.count() > 0) return Clock::now() + schedule_.period;
  return Clock::time_point::max();
}

void BackgroundLoop::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  // The minimum keeps an earlier time that WakeBy set before the start.
  next_ = std::min(next_, FirstRun());
  thread_ = std::thread([this] { Loop(); });
}

void BackgroundLoop::RunHere() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = std::min(next_, FirstRun());
  }
  Loop();
}

void BackgroundLoop::Stop() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Moved out so that the join happens without mu_, which Loop needs again after its step to see
    // stopping_.
    running = std::move(thread_);
  }
  if (running.joinable()) running.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (!thread_.joinable()) next_ = Clock::time_point::max();  // a later Start begins afresh
}

void BackgroundLoop::WakeBy(Clock::time_point when) {
  std::lock_guard<std::mutex> lock(mu_);
  if (when >= next_) return;
  next_ = when;
  cv_.notify_all();
}

bool BackgroundLoop::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_.joinable();
}

bool BackgroundLoop::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool BackgroundLoop::PauseUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, until, [this] { return stopping_; });
}

void BackgroundLoop::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    while (!stopping_ && Clock::now() < next_) {
      if (next_ == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next_);
      }
    }
    if (stopping_) return;
    const Clock::time_point due = next_;
    next_ = Clock::time_point::max();
    lock.unlock();
    step_();
    lock.lock();
    if (schedule_.period.count() > 0) {
      const Clock::time_point now = Clock::now();
      // The minimum keeps a wake-up that came during the step. With keep_rate, a 10 s period and a
      // run due at 100 s, ending at 104 makes the next due at 110, ending at 113 makes it due at
      // 113.
      next_ = std::min(next_, schedule_.keep_rate ? std::max(due + schedule_.period, now) : now + schedule_.period);
    }
  }
}

}  // namespace qpm::base
