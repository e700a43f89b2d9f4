/*
 * Keeps a short-lived mark in Redis for each host with an agent operation under way. Mark, Clear
 * and SplitBusy take one shared lock around their work, while StatusOf reads without it. Not
 * getting the lock does not block: Mark and Clear then change nothing, and SplitBusy calls every
 * host free. A mark that is not cleared expires by itself.
 */
#include "service/hosts/operation_states.h"

#include "base/text.h"
#include "base/time_stamp.h"
#include "logger/logger.h"

namespace qpm::service {

std::string OperationKey(int64_t host_id) { return "monitor:id-" + std::to_string(host_id); }

OperationStates::OperationStates(storage::RedisKeys keys) : keys_(std::move(keys)) {}

Status OperationStates::Mark(const std::vector<int64_t>& host_ids, const std::string& status) const {
  Result<bool> lock = keys_.TryLock(kOperationLockKey, kOperationLockExpiry);
  if (!lock.ok()) return lock.status();
  // Success here does not prove that the marks were written, since a lock held elsewhere gives the
  // same result.
  if (!*lock) return Status::Ok();
  for (int64_t id : host_ids) {
    nlohmann::json state = {{"Time", base::NowRfc3339Nano()}, {"Status", status}};
    if (Status err = keys_.SetJson(OperationKey(id), state, kOperationStateExpiry); !err.ok()) {
      logger::Error("主机id:{},{},临时状态缓存到redis失败: {}", id, status, err);
    }
  }
  // The marks are already written at this point, so an error from the release does not undo them.
  if (Status err = keys_.ReleaseLock(kOperationLockKey); !err.ok()) {
    return Status(err.code(), "释放锁失败: " + err.message());
  }
  return Status::Ok();
}

Result<std::string> OperationStates::StatusOf(int64_t host_id) const {
  QPM_ASSIGN_OR_RETURN(std::optional<nlohmann::json> value, keys_.GetJson(OperationKey(host_id)));
  // A missing key and a stored JSON null both read as no operation; another non-object value is an
  // error.
  if (!value || !value->is_object()) {
    if (value && !value->is_null()) return InternalError("operation state is not an object");
    return std::string();
  }
  auto status = value->find("Status");
  if (status == value->end() || status->is_null()) return std::string();
  if (!status->is_string()) return InternalError("operation state: Status is not a text");
  return status->get<std::string>();
}

// The id comes as text and must be plain decimal to hit the key Mark wrote: "42" gives
// "monitor:id-42".
Status OperationStates::Clear(const std::string& host_id) const {
  Result<bool> lock = keys_.TryLock(kOperationLockKey, kOperationLockExpiry);
  if (!lock.ok()) return lock.status();
  if (!*lock) return Status::Ok();
  Status err = keys_.Delete("monitor:id-" + host_id);
  // The lock is released even when the delete failed, and the delete's error is reported ahead of
  // the release's.
  Status released = keys_.ReleaseLock(kOperationLockKey);
  return err.ok() ? released : err;
}

BusySplit OperationStates::SplitBusy(const std::vector<int64_t>& host_ids) const {
  logger::Info("IsExistKey 开始执行，输入 hostIDs: {}", base::JoinPlain(host_ids));
  Result<bool> lock = keys_.TryLock(kOperationLockKey, kOperationLockExpiry);
  // A failed attempt reads as ok=false; no error reads as <nil>.
  logger::Info("IsExistKey 获取分布式锁结果: ok={}, err={}", lock.ok() && *lock,
               lock.ok() ? std::string("<nil>") : lock.status().message());
  BusySplit split;
  if (!lock.ok() || !*lock) {
    logger::Info("IsExistKey 未获取到分布式锁，所有主机视为无操作状态: {}", base::JoinPlain(host_ids));
    split.free = host_ids;
    return split;
  }
  // Input order is kept in both lists: for 3, 5 and 8 with a mark on 5 only, busy is 5 and free is
  // 3, 8.
  for (int64_t id : host_ids) {
    std::string key = OperationKey(id);
    bool exists = keys_.Exists(key);
    logger::Info("检查主机 id={}, key={}, 存在状态: {}", id, key, exists);
    (exists ? split.busy : split.free).push_back(id);
  }
  (void)keys_.ReleaseLock(kOperationLockKey);  // the lock expires anyway
  logger::Info("IsExistKey 执行完成，有操作状态的主机 InMap: {}, 无操作状态的主机 noInMap: {}", base::JoinPlain(split.busy),
               base::JoinPlain(split.free));
  return split;
}

}  // namespace qpm::service
