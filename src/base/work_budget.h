// A bound on one kind of work that waits on a neighbour (metric queries passed through, rule-file
// changes, agent operations): at most `running` at once, at most `waiting` more queued behind
// them, and a request beyond both is refused at once instead of holding a thread. The server's
// threads are sized for the sum of the budgets plus its own, so a neighbour that stalls one kind
// of work leaves the threads of every other route free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/status.h"

namespace qpm::base {

class WorkBudget {
 public:
  WorkBudget(std::string name, size_t running, size_t waiting, std::chrono::milliseconds max_wait);
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  // A place held until it is destroyed.
  class Ticket {
   public:
    explicit Ticket(WorkBudget* budget) : budget_(budget) {}
    Ticket(Ticket&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    WorkBudget* budget_;
  };

  // A place now, or after waiting (a blocking call) behind at most `waiting` others for at most
  // `max_wait`. Fails (kResourceExhausted) with "<name>: <n> running and <m> waiting, try again
  // later" when the queue is full or the wait ran out.
  Result<Ticket> Enter();

  const std::string& Name() const { return name_; }
  // The threads this kind of work can hold at once.
  size_t Capacity() const { return max_running_ + max_waiting_; }
  // Of those, the threads of the requests waiting for a place: all that work answered later
  // (a relay, which waits on its neighbour without a thread) holds.
  size_t WaitingCapacity() const { return max_waiting_; }

 private:
  void Leave();
  Status Busy() const;

  const std::string name_;
  const size_t max_running_;
  const size_t max_waiting_;
  const std::chrono::milliseconds max_wait_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

}  // namespace qpm::base
