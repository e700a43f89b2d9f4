// Each host's running agent operation ("正在升级", "正在卸载"), kept in Redis for five minutes so
// that every instance sees it, and written and checked under the lock the instances share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "storage/redis.h"

namespace qpm::service {

inline constexpr const char* kOperationLockKey = "monitor_lock_key";
inline constexpr std::chrono::seconds kOperationLockExpiry{60};
inline constexpr std::chrono::seconds kOperationStateExpiry{300};
inline constexpr const char* kStatusUpdating = "正在升级";
inline constexpr const char* kStatusRemoving = "正在卸载";

// "monitor:id-<host id>"
std::string OperationKey(int64_t host_id);

struct BusySplit {
  std::vector<int64_t> busy;  // with an operation state
  std::vector<int64_t> free;
};

class OperationStates {
 public:
  explicit OperationStates(storage::RedisKeys keys);

  // Writes each host's operation state under the lock; a lock held elsewhere writes nothing. Fails
  // with the lock's error, or with "释放锁失败: " and the error of releasing it; a state that cannot
  // be written is only logged.
  Status Mark(const std::vector<int64_t>& host_ids, const std::string& status) const;
  // The stored status, empty when none is stored; a stored state that is not the expected JSON
  // object is kInternal.
  Result<std::string> StatusOf(int64_t host_id) const;
  // Deletes one host's operation state under the lock.
  Status Clear(const std::string& host_id) const;
  // Under the lock; when the lock is not obtained every host reads as free.
  BusySplit SplitBusy(const std::vector<int64_t>& host_ids) const;

 private:
  storage::RedisKeys keys_;
};

}  // namespace qpm::service
