/*
 * Counts running and waiting requests under one mutex. Enter hands out a Ticket, waits on the
 * condition variable or refuses; the Ticket's destructor calls Leave, which frees the place and
 * wakes one waiter. A Ticket keeps a plain pointer, so the budget must outlive it.
 */
#include "base/work_budget.h"

#include <fmt/format.h>

#include "base/blocking.h"

namespace qpm::base {

WorkBudget::WorkBudget(std::string name, size_t running, size_t waiting, std::chrono::milliseconds max_wait)
    : name_(std::move(name)), max_running_(std::max<size_t>(running, 1)), max_waiting_(waiting), max_wait_(max_wait) {}

WorkBudget::Ticket::~Ticket() {
  // A moved-from ticket holds null, so each place is given back once.
  if (budget_) budget_->Leave();
}

// Reads both counters, so the caller must hold mutex_.
Status WorkBudget::Busy() const {
  return ResourceExhaustedError(
      fmt::format("{}: {} running and {} waiting, try again later", name_, running_, waiting_));
}

Result<WorkBudget::Ticket> WorkBudget::Enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_ < max_running_ && waiting_ == 0) {
    ++running_;
    return Ticket(this);
  }
  if (waiting_ >= max_waiting_) return Busy();
  ++waiting_;
  bool placed;
  {
    BlockingScope blocked;  // a waiting request lends its thread's place
    placed = freed_.wait_for(lock, max_wait_, [this] { return running_ < max_running_; });
  }
  // Undone on success and timeout alike, and before Busy, whose text then leaves this request out.
  --waiting_;
  if (!placed) return Busy();
  ++running_;
  return Ticket(this);
}

void WorkBudget::Leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  freed_.notify_one();
}

}  // namespace qpm::base
