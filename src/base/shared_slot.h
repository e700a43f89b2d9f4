// A shared value that one thread may replace while others take copies of it (the logger, the
// database pool, the remote settings). A plain mutex guards the pointer: libstdc++ 12's
// std::atomic<std::shared_ptr> releases its internal lock after a load with relaxed order, so
// the memory model leaves that read unordered with the next store (ThreadSanitizer reports it).
// A copy costs one uncontended lock, held only for the reference count.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qpm::base {

template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> Load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Store(std::shared_ptr<T> value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.swap(value);
    }
    // The old value is released here, outside the lock: its destructor may take time.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace qpm::base
