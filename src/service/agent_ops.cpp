/*
 * Keeps a short-lived operation state per host in Redis, reads the outcome of an agent script from
 * its output, and builds the monitoring target groups from the database. Set, Delete and
 * IsExistKey work under one shared lock, LockKey, while Get reads without it. Status is used as an
 * optional error here: std::nullopt is success, and a value that tests true is a failure.
 */
#include "service/agent_ops.h"

#include <chrono>
#include <cstdio>

#include "dao/monitor_host_dao.h"
#include "dao/rule_dao.h"
#include "dbmanager/redis.h"
#include "logger/logger.h"
#include "utils/time_stamp.h"

namespace qpm::service {

// Delete builds the same key by hand from a text id, so a change of the prefix must be made in
// both places.
std::string OperationKey(int64_t host_id) { return "monitor:id-" + std::to_string(host_id); }

// Local time with up to nine fractional digits and no trailing zeros: a fraction of 120000000 ns
// turns "08:30:00+08:00" into "08:30:00.12+08:00".
std::string NowRfc3339Nano() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  utils::ZonedTime t = utils::LocalTime(ns / 1'000'000);
  std::string text = t.Rfc3339();
  int64_t fraction = ns % 1'000'000'000;
  // Must return before the zeros are stripped, since an all-zero fraction would leave a bare "."
  // in the text.
  if (fraction == 0) return text;
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
  std::string frac = digits;
  while (frac.back() == '0') frac.pop_back();
  // Date and time down to the seconds take 19 characters, so the fraction lands just before the
  // zone offset.
  return text.insert(19, frac);
}

// When the lock is not obtained without an error, nothing is written and the result is still
// success. A host whose write fails is logged and the others go on, so only lock errors reach the
// caller.
Status Set(const std::vector<int64_t>& host_ids, const std::string& status) {
  Result<bool> lock = dbmanager::GetLock(LockKey, dbmanager::LockValue(), LockExpiration);
  if (!lock.ok()) return lock.err;
  if (!lock.value) return std::nullopt;
  for (int64_t id : host_ids) {
    nlohmann::json state = {{"Time", NowRfc3339Nano()}, {"Status", status}};
    if (Status err = dbmanager::SetNX(OperationKey(id), state, kOperationStateExpiry)) {
      logger::Error("主机id:%v,%v,临时状态缓存到redis失败: %v", id, status, *err);
    }
  }
  if (Status err = dbmanager::ReleaseLock(LockKey, dbmanager::LockValue())) {
    return Error("释放锁失败: " + err->Text());
  }
  return std::nullopt;
}

Result<std::string> Get(int64_t host_id) {
  auto value = dbmanager::Get(OperationKey(host_id));
  if (!value.ok()) return Fail<std::string>(*value.err);
  // A missing value or a JSON null means no operation and gives an empty string; any other
  // non-object is an error.
  if (!value.value || !value.value->is_object()) {
    if (value.value && !value.value->is_null()) return Fail<std::string>(Error("operation state is not an object"));
    return Ok(std::string());
  }
  auto status = value.value->find("Status");
  if (status == value.value->end() || status->is_null()) return Ok(std::string());
  if (!status->is_string()) return Fail<std::string>(Error("operation state: Status is not a text"));
  return Ok(status->get<std::string>());
}

Status Delete(const std::string& host_id) {
  Result<bool> lock = dbmanager::GetLock(LockKey, dbmanager::LockValue(), LockExpiration);
  if (!lock.ok()) return lock.err;
  if (!lock.value) return std::nullopt;
  Status err = dbmanager::Delete("monitor:id-" + host_id);
  Status released = dbmanager::ReleaseLock(LockKey, dbmanager::LockValue());
  // The lock is released even when the delete failed, and the delete's error takes precedence over
  // the release's.
  return err ? err : released;
}

// Splits the hosts by whether their key exists, keeping the input order in both lists. Without the
// lock no key is looked at and every host is returned as free.
BusySplit IsExistKey(const std::vector<int64_t>& host_ids) {
  logger::Info("IsExistKey 开始执行，输入 hostIDs: %v", host_ids);
  Result<bool> lock = dbmanager::GetLock(LockKey, dbmanager::LockValue(), LockExpiration);
  logger::Info("IsExistKey 获取分布式锁结果: ok=%v, err=%v", lock.value, lock.err);
  BusySplit split;
  if (!lock.ok() || !lock.value) {
    logger::Info("IsExistKey 未获取到分布式锁，所有主机视为无操作状态: %v", host_ids);
    split.free = host_ids;
    return split;
  }
  for (int64_t id : host_ids) {
    std::string key = OperationKey(id);
    bool exists = dbmanager::IsExistKey(key);
    logger::Info("检查主机 id=%d, key=%s, 存在状态: %v", id, key, exists);
    (exists ? split.busy : split.free).push_back(id);
  }
  dbmanager::ReleaseLock(LockKey, dbmanager::LockValue());
  logger::Info("IsExistKey 执行完成，有操作状态的主机 InMap: %v, 无操作状态的主机 noInMap: %v", split.busy, split.free);
  return split;
}

std::vector<int64_t> RemoveAgents(const std::vector<int64_t>& host_ids) {
  std::vector<int64_t> failed;
  for (int64_t id : host_ids) {
    // A true result is an error; the id is noted and the loop goes on, so an empty return means
    // every removal succeeded.
    if (dao::AgentRemove(std::to_string(id), model::MonitorOptResponse{})) failed.push_back(id);
  }
  return failed;
}

// One phrase of MonitorOptMsg anywhere in the output makes it a success; otherwise the version
// stays unset. If several lines contain "版本", the last one decides.
ScriptOutcome MonitorOptStdout(const model::MonitorOptResponse& response) {
  ScriptOutcome out;
  out.type = response.Type;
  const std::string& text = response.Result;
  for (const char* phrase : MonitorOptMsg) out.success = out.success || text.find(phrase) != std::string::npos;
  if (!out.success) return out;
  size_t start = 0;
  // A trailing newline leaves start equal to the size; that last empty line is still read, and the
  // missing '\n' then ends the loop.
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
        // Takes the text between the first and second colon, or to the line's end:
        // "版本:1.4.2:linux" gives "1.4.2". Blanks around it are kept.
        out.version = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Group 0 holds every monitored host and has no label; one group per rule follows, in the order of
// the query.
Result<std::vector<model::MonitorObject>> MonitorTargetsUpdate() {
  auto rows = dao::MonitorHostAll();
  if (!rows.ok()) return Fail<std::vector<model::MonitorObject>>(*rows.err);
  std::vector<model::MonitorObject> groups(1);
  for (const auto& row : rows.value) groups[0].Targets.push_back(row.IP + ":9100");
  auto rules = dao::QueryRules();
  // Carries both the error and group 0, so the list of all hosts is still available when the rules
  // cannot be read.
  if (!rules.ok()) return Result<std::vector<model::MonitorObject>>{std::move(groups), rules.err};
  for (const auto& rule : rules.value) {
    model::MonitorObject group;
    // A rule without targets still adds its group, with an empty target list.
    for (const auto& target : rule.AlertTargets.value_or(std::vector<model::RuleTarget>{})) {
      group.Targets.push_back(target.IP + ":9100");
    }
    group.Group = rule.AlertLabel;
    group.UserName = rule.UserName;
    group.DepartmentName = rule.DepartmentName;
    groups.push_back(std::move(group));
  }
  return Ok(std::move(groups));
}

}  // namespace qpm::service
