#include "service/hosts/operation_states.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "store/monitor_host_store.h"
#include "store/rule_store.h"
#include "storage/redis.h"
#include "logger/logger.h"
#include "base/text.h"
#include "base/time_stamp.h"

namespace qpm::service {

std::string OperationKey(int64_t host_id) { return "monitor:id-" + std::to_string(host_id); }

std::string NowRfc3339Nano() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  base::ZonedTime t = base::LocalTime(ns / 1'000'000);
  std::string text = t.Rfc3339();
  int64_t fraction = ns % 1'000'000'000;
  if (fraction == 0) return text;
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
  std::string frac = digits;
  while (frac.back() == '0') frac.pop_back();
  return text.insert(19, frac);
}

Status Set(const std::vector<int64_t>& host_ids, const std::string& status) {
  Result<bool> lock = storage::TryLock(LockKey, storage::LockValue(), LockExpiration);
  if (!lock.ok()) return lock.status();
  if (!*lock) return Status::Ok();
  for (int64_t id : host_ids) {
    nlohmann::json state = {{"Time", NowRfc3339Nano()}, {"Status", status}};
    if (Status err = storage::SetWithExpiry(OperationKey(id), state, kOperationStateExpiry); !err.ok()) {
      logger::Error("主机id:{},{},临时状态缓存到redis失败: {}", id, status, err);
    }
  }
  if (Status err = storage::ReleaseLock(LockKey, storage::LockValue()); !err.ok()) {
    return Status(err.code(), "释放锁失败: " + err.message());
  }
  return Status::Ok();
}

Result<std::string> Get(int64_t host_id) {
  QPM_ASSIGN_OR_RETURN(std::optional<nlohmann::json> value, storage::Get(OperationKey(host_id)));
  if (!value || !value->is_object()) {
    if (value && !value->is_null()) return InternalError("operation state is not an object");
    return std::string();
  }
  auto status = value->find("Status");
  if (status == value->end() || status->is_null()) return std::string();
  if (!status->is_string()) return InternalError("operation state: Status is not a text");
  return status->get<std::string>();
}

Status Delete(const std::string& host_id) {
  Result<bool> lock = storage::TryLock(LockKey, storage::LockValue(), LockExpiration);
  if (!lock.ok()) return lock.status();
  if (!*lock) return Status::Ok();
  Status err = storage::Delete("monitor:id-" + host_id);
  Status released = storage::ReleaseLock(LockKey, storage::LockValue());
  return err.ok() ? released : err;
}

BusySplit IsExistKey(const std::vector<int64_t>& host_ids) {
  logger::Info("IsExistKey 开始执行，输入 hostIDs: {}", base::JoinPlain(host_ids));
  Result<bool> lock = storage::TryLock(LockKey, storage::LockValue(), LockExpiration);
  // A failed attempt reads as ok=false; no error reads as <nil>.
  logger::Info("IsExistKey 获取分布式锁结果: ok={}, err={}", lock.ok() && *lock,
               lock.ok() ? std::string("<nil>") : lock.status().message());
  BusySplit split;
  if (!lock.ok() || !*lock) {
    logger::Info("IsExistKey 未获取到分布式锁，所有主机视为无操作状态: {}", base::JoinPlain(host_ids));
    split.free = host_ids;
    return split;
  }
  for (int64_t id : host_ids) {
    std::string key = OperationKey(id);
    bool exists = storage::IsExistKey(key);
    logger::Info("检查主机 id={}, key={}, 存在状态: {}", id, key, exists);
    (exists ? split.busy : split.free).push_back(id);
  }
  (void)storage::ReleaseLock(LockKey, storage::LockValue());  // the lock expires anyway
  logger::Info("IsExistKey 执行完成，有操作状态的主机 InMap: {}, 无操作状态的主机 noInMap: {}", base::JoinPlain(split.busy),
               base::JoinPlain(split.free));
  return split;
}

std::vector<int64_t> RemoveAgents(const std::vector<int64_t>& host_ids) {
  std::vector<int64_t> failed;
  store::MonitorHostStore hosts;
  for (int64_t id : host_ids) {
    if (!hosts.Remove(std::to_string(id), model::MonitorOptResponse{}).ok()) failed.push_back(id);
  }
  return failed;
}

ScriptOutcome MonitorOptStdout(const model::MonitorOptResponse& response) {
  ScriptOutcome out;
  out.type = response.Type;
  const std::string& text = response.Result;
  for (const char* phrase : MonitorOptMsg) out.success = out.success || text.find(phrase) != std::string::npos;
  if (!out.success) return out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find("版本") != std::string::npos) {
      size_t first = line.find(':');
      // A version line without ":" yields an empty version.
      if (first == std::string::npos) {
        out.version.clear();
      } else {
        size_t second = line.find(':', first + 1);
        out.version = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

namespace {

// The scrape target of each address: the address followed by the agent's port, made in place.
std::vector<std::string> ScrapeTargets(std::vector<std::string> addresses) {
  for (auto& address : addresses) address += ":9100";
  return addresses;
}

}  // namespace

Status MonitorTargetsUpdate(std::vector<model::MonitorObject>& groups) {
  groups.clear();
  QPM_ASSIGN_OR_RETURN(auto addresses, store::MonitorHostStore().ListAddresses());
  groups.push_back({ScrapeTargets(std::move(addresses)), "", "", ""});
  QPM_ASSIGN_OR_RETURN(auto rules, store::RuleStore().ListTargetAddresses());
  groups.reserve(rules.size() + 1);
  for (auto& rule : rules) {
    groups.push_back({ScrapeTargets(std::move(rule.IPs)), std::move(rule.AlertLabel), std::move(rule.UserName),
                      std::move(rule.DepartmentName)});
  }
  return Status::Ok();
}

}  // namespace qpm::service
