// The agent cycle apart from HTTP: per-host operation states in Redis under the shared lock,
// the busy check, reading a script's output, removing monitored rows, and the scrape targets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/platform.h"
#include "base/status.h"

namespace qpm::service {

inline constexpr const char* LockKey = "monitor_lock_key";
inline constexpr std::chrono::seconds LockExpiration{60};
inline constexpr std::chrono::seconds kOperationStateExpiry{300};
inline constexpr const char* kStatusUpdating = "正在升级";
inline constexpr const char* kStatusRemoving = "正在卸载";
// A script run succeeded when its output holds any of these.
inline constexpr const char* MonitorOptMsg[] = {"已经安装", "安装成功", "卸载成功", "升级成功"};

// "monitor:id-<host id>"
std::string OperationKey(int64_t host_id);

// Writes each host's operation state under the lock; a lock held elsewhere writes nothing. Fails
// with the lock's error, or with "释放锁失败: " and the error of releasing it; a state that cannot
// be written is only logged.
Status Set(const std::vector<int64_t>& host_ids, const std::string& status);
// The stored status, empty when none is stored; a stored state that is not the expected JSON
// object is kInternal.
Result<std::string> Get(int64_t host_id);
// Deletes one host's operation state under the lock.
Status Delete(const std::string& host_id);

struct BusySplit {
  std::vector<int64_t> busy;  // with an operation state
  std::vector<int64_t> free;
};
// Under the lock; when the lock is not obtained every host reads as free.
BusySplit IsExistKey(const std::vector<int64_t>& host_ids);

// Removes the monitored rows of the hosts; returns the ids whose removal failed.
std::vector<int64_t> RemoveAgents(const std::vector<int64_t>& host_ids);

struct ScriptOutcome {
  std::string version;  // from the last output line holding "版本", between its first and second ":"
  bool success = false;
  std::string type;
};
ScriptOutcome MonitorOptStdout(const model::MonitorOptResponse& response);

// Fills `groups` with one group of every monitored host, then one group per rule with its
// labels. When the hosts cannot be read `groups` stays empty; when the rules cannot be read it
// keeps the host group built so far. Either way the store's error is returned.
Status MonitorTargetsUpdate(std::vector<model::MonitorObject>& groups);

// The current local time in RFC 3339 with up to nine fraction digits (trailing zeros dropped).
std::string NowRfc3339Nano();

}  // namespace qpm::service
