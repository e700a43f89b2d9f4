/*
 * Sends the scripts that install, update or remove the agent on hosts, and records what they
 * report back. Install, Update and Remove go through Prepare, which checks the request and builds
 * the command, and then Start, which sends it; the outcome comes in separately through
 * RecordScriptResult. Update and Remove also mark their hosts in parts_.states, where SplitBusy
 * finds hosts with an operation under way, and RecordScriptResult clears the mark.
 * RemoveDepartedHosts sends no script and works on rules and rows directly. After changes to
 * these, targets_changed is called.
 */
#include "service/hosts/agent_service.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "model/json_read.h"
#include "model/log_text.h"
#include "model/records.h"
#include "service/hosts/agent_commands.h"
#include "service/hosts/operation_states.h"
#include "base/address_ranges.h"
#include "base/text.h"
#include "base/uuid.h"

namespace qpm::service {
namespace {

constexpr int64_t kScriptTimeoutSeconds = 300;

// The checks every script run passes before anything is sent, and the fields set here.
Status Prepare(model::MonitorOptRequest& r, size_t max_ids, const char* empty_message, const char* type,
               std::string (*command)(const std::string&)) {
  if (r.host_ids.empty()) return InvalidInputError(empty_message);
  QPM_RETURN_IF_ERROR(base::CheckIdCount(r.host_ids.size(), max_ids));
  // Has to come before the command is built, because the builders put the address into a shell
  // line as it stands.
  if (!IsValidWebAddress(r.web_ip)) return InvalidInputError(fmt::format("管理服务器地址格式有误: {}", r.web_ip));
  // These four fields replace whatever the request brought, so the command that hosts run is built
  // here and not taken from the caller.
  r.type = std::string(type);
  r.task_id = base::NewUUID();
  r.timeout = kScriptTimeoutSeconds;
  r.command = command(r.web_ip);
  return Status::Ok();
}

std::string ResponseForLog(const model::MonitorOptResponse& r) {
  return fmt::format("{{ {} {} {} {} {} {} {} {} {} {} {} {}}}", r.host_id, r.type, r.task_id, r.result, r.uuid, r.ip,
                     r.dept_name, r.department_id, r.operating_system, r.architecture, r.os_version, r.sub_log_id);
}

// The address a result gives its host becomes the host's scrape target "<ip>:9100" and the
// address its alerts are matched by: an install must give one, an update may leave it out (the
// stored one stays), and neither may give something else.
Status CheckHostAddress(const model::MonitorOptResponse& r, bool required) {
  if (base::IsIpAddress(r.ip) || (!required && r.ip.empty())) return Status::Ok();
  logger::Error("script result refused: host {} has no valid address \"{}\"", r.host_id, r.ip);
  return InvalidInputError(fmt::format("脚本结果中的主机地址无效: hostId={}, ip=\"{}\"", r.host_id, r.ip));
}

// Writes the ids 3 and 7 as "[]int64{3, 7}", and an empty list as "[]int64{}".
std::string IdsInFull(const std::vector<int64_t>& ids) {
  std::string out = "[]int64{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "}";
}

}  // namespace

// Judges a run by the text the script printed, not by an exit code. Without one of the phrases the
// outcome is a failure and its version is not read; "安装成功" followed by a line "版本:1.5.0" gives
// success and the version "1.5.0".
ScriptOutcome ReadScriptOutcome(const model::MonitorOptResponse& response) {
  static const char* kSuccessPhrases[] = {"已经安装", "安装成功", "卸载成功", "升级成功"};
  ScriptOutcome out;
  out.type = response.type;
  const std::string& text = response.result;
  // One phrase anywhere in the text is enough. "已经安装" is among them, so an install that finds the
  // agent already there counts as done.
  for (const char* phrase : kSuccessPhrases) out.success = out.success || text.find(phrase) != std::string::npos;
  if (!out.success) return out;
  // There is no break after a match, so the last line that mentions a version decides.
  for (const std::string& line : base::SplitKeepingEmpty(text, '\n')) {
    if (line.find("版本") == std::string::npos) continue;
    size_t first = line.find(':');
    // A version line without ":" yields an empty version.
    if (first == std::string::npos) {
      out.version.clear();
    } else {
      // The version ends at a second colon if there is one: "版本:1.5.0:amd64" gives "1.5.0". Spaces
      // around it are kept.
      size_t second = line.find(':', first + 1);
      out.version = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
  }
  return out;
}

// The caller's token is the hosts service's token and the body's.
Status AgentService::Start(const model::MonitorOptRequest& request) const {
  return parts_.hosts_service->RunScripts(request);
}

// A failure is logged and goes no further, so trouble with the operation log does not keep a
// script's result from being stored.
void AgentService::UpdateLogEntry(const model::MonitorOptResponse& r, const char* status) const {
  model::UpdateSubLog entry{r.sub_log_id, r.result, status};
  if (Status err = parts_.hosts_service->UpdateScriptLog(r.auth_token, entry); !err.ok()) {
    logger::Warn("更新主机操作日志失败 subLogId={}: {}", r.sub_log_id, err);
  }
}

// Tries every id and returns those that failed, so that one failure does not hold up the others.
std::vector<int64_t> AgentService::RemoveFromRules(const std::vector<int64_t>& host_ids) const {
  std::vector<int64_t> failed;
  for (int64_t id : host_ids) {
    if (Status err = parts_.rules.RemoveTargetsOfHost(id); !err.ok()) {
      logger::Error("RemoveAgentToDeleteRule: host {} failed: {}", id, err);
      failed.push_back(id);
    }
  }
  // Called once for the whole list, and also after failures, since other hosts' targets may have
  // gone.
  parts_.targets_changed();
  return failed;
}

std::vector<int64_t> AgentService::RemoveRows(const std::vector<int64_t>& host_ids) const {
  std::vector<int64_t> failed;
  for (int64_t id : host_ids) {
    // No script ran for these hosts, so an empty response stands where RecordScriptResult passes
    // the real one.
    if (!parts_.hosts.Remove(std::to_string(id), model::MonitorOptResponse{}).ok()) failed.push_back(id);
  }
  parts_.targets_changed();
  return failed;
}

AgentService::AgentService(AgentServiceParts parts) : parts_(std::move(parts)) {}

// Unlike Update and Remove, this neither sets busy hosts aside nor marks the hosts it sends to.
Status AgentService::Install(model::MonitorOptRequest request) const {
  QPM_RETURN_IF_ERROR(Prepare(request, parts_.max_ids, "请先勾选安装监控主机", kAgentInstall, InstallCommand));
  return Start(request);
}

// Sends the update to the hosts that are free and returns the busy ones: of hosts 1, 2 and 3 with
// 2 busy, the script goes to 1 and 3 and the outcome names 2. When all are busy nothing is sent,
// and the call still succeeds.
Result<AgentOperationOutcome> AgentService::Update(model::MonitorOptRequest request) const {
  QPM_RETURN_IF_ERROR(Prepare(request, parts_.max_ids, "请先勾选更新监控主机", kAgentUpdate, UpdateCommand));
  BusySplit split = parts_.states.SplitBusy(request.host_ids);
  request.host_ids = split.free;
  logger::Info("发送升级监控组件请求：{}", RequestForLog(request));
  // A failed send returns before the hosts are marked, so it leaves no mark that would make them
  // look busy on the next try.
  if (!split.free.empty()) QPM_RETURN_IF_ERROR(Start(request));
  (void)parts_.states.Mark(split.free, kStatusUpdating);
  return AgentOperationOutcome{std::move(split.busy)};
}

Result<std::vector<int64_t>> AgentService::HostsInRules(const std::vector<int64_t>& host_ids) const {
  if (host_ids.empty()) return InvalidInputError("请先勾选卸载监控主机");
  QPM_RETURN_IF_ERROR(base::CheckIdCount(host_ids.size(), parts_.max_ids));
  std::vector<int64_t> in_rules;
  for (int64_t id : host_ids) {
    Result<bool> exists = parts_.rules.HasTargetAtHostAddress(id);
    // An id whose lookup fails is left out like one without rules. Remove does not rely on this
    // answer: it repeats the lookup and holds such a host back.
    if (exists.ok() && *exists) in_rules.push_back(id);
  }
  return in_rules;
}

// Two filters run before the send, first the alert rules and then the busy hosts. If host 1 is in
// a rule, the lookup for 2 fails and 3 is busy, the script goes only to 4 and the outcome names
// only 3; hosts 1 and 2 show up just in the log.
Result<AgentOperationOutcome> AgentService::Remove(model::MonitorOptRequest request) const {
  QPM_RETURN_IF_ERROR(Prepare(request, parts_.max_ids, "请先勾选卸载监控主机", kAgentRemove, RemoveCommand));
  logger::Info("MonitorAgentRemove 开始执行，前端传入的 HostIds: {}", base::JoinPlain(request.host_ids));
  std::vector<int64_t> removable;
  for (int64_t id : request.host_ids) {
    Result<bool> exists = parts_.rules.HasTargetAtHostAddress(id);
    if (!exists.ok()) logger::Info("检查主机 id={} 是否存在告警规则时出错: {}", id, exists.status());
    logger::Info("检查主机 id={} 是否存在告警规则: exist={}, err={}", id, exists.ok() && *exists,
                 exists.ok() ? std::string("<nil>") : exists.status().message());
    // Only a lookup that succeeded and found nothing lets a host through, so a database error
    // cannot lead to the removal of an agent that rules still use.
    if (exists.ok() && !*exists) removable.push_back(id);
  }
  logger::Info("过滤掉有关联告警规则的主机后，removeHostIds: {}", base::JoinPlain(removable));
  BusySplit split = parts_.states.SplitBusy(removable);
  logger::Info("IsExistKey 返回 - otherStatusHostIds(有其他操作): {}, noOtherStatusHostIds(无其他操作): {}",
               base::JoinPlain(split.busy), base::JoinPlain(split.free));
  request.host_ids = split.free;
  logger::Info("发送卸载监控组件请求：{}", RequestForLog(request));
  if (!split.free.empty()) {
    logger::Info("开始执行 RunScripts，主机数量: {}", split.free.size());
    // Returns before the marks are set, as in Update.
    if (Status err = Start(request); !err.ok()) {
      logger::Error("RunScripts 执行失败: {}", err);
      return err;
    }
    logger::Info("RunScripts 执行成功");
  } else {
    logger::Info("noOtherStatusHostIds 为空，跳过 RunScripts 执行");
  }
  (void)parts_.states.Mark(split.free, kStatusRemoving);
  if (!split.busy.empty()) {
    logger::Info("存在 {} 台机器正在进行其他操作，不能卸载: {}", split.busy.size(), base::JoinPlain(split.busy));
  } else {
    logger::Info("卸载监控组件准备完成，返回成功");
  }
  return AgentOperationOutcome{std::move(split.busy)};
}

// Takes one host's script result from decoding to storage. Only a result that was decoded,
// reported success, had a known type and was stored reaches targets_changed and the kSuccess
// answer.
ScriptResultReply AgentService::RecordScriptResult(const std::string& body) const {
  using Kind = ScriptResultReply::Kind;
  logger::Info("执行脚本结果：{}", model::BodyForLog(body));
  model::MonitorOptResponse record;
  Result<model::Json> json = model::ParseJson(body);
  Status decoded = json.ok() ? model::FromJson(*json, record) : json.status();
  if (!decoded.ok()) {
    logger::Error("解析出错:{}", ResponseForLog(record));
    return {Kind::kFailure, decoded.message()};
  }
  // The host's mark is cleared whatever the outcome, so that a host whose script failed can be
  // operated on again.
  ScriptOutcome outcome = ReadScriptOutcome(record);
  (void)parts_.states.Clear(record.host_id);
  if (!outcome.success) {
    UpdateLogEntry(record, "失败");
    return {Kind::kFailure, "监控组件操作失败"};
  }
  Status stored;
  // Each of the three known types sets this and the last branch returns, so it is not null at the
  // final return.
  const char* done = nullptr;
  if (outcome.type == kAgentInstall) {
    // The entry tells how the script ended, so it is written before the storing and does not
    // depend on it.
    UpdateLogEntry(record, "成功");
    stored = CheckHostAddress(record, true);
    if (stored.ok()) stored = parts_.hosts.Register(outcome.version, record);
    done = "已安装监控组件";
  } else if (outcome.type == kAgentRemove) {
    UpdateLogEntry(record, "成功");
    stored = parts_.hosts.Remove(record.host_id, record);
    done = "已卸载监控组件";
  } else if (outcome.type == kAgentUpdate) {
    UpdateLogEntry(record, "成功");
    stored = CheckHostAddress(record, false);
    if (stored.ok()) stored = parts_.hosts.UpdateAgent(record.host_id, outcome.version, record);
    done = "已升级监控组件";
  } else {
    // Nothing is stored for an unknown type and its log entry is not updated, though the host's
    // mark is already cleared.
    logger::Error("脚本执行返回结果错误,请查看具体日志");
    return {Kind::kNoBody, ""};
  }
  if (!stored.ok()) return {Kind::kFailure, stored.message()};
  parts_.targets_changed();
  return {Kind::kSuccess, done};
}

// Sorts the ids into three lists while cleaning up. With 1 busy, 2 installed and 3 without an
// agent, failed gets 1, ignore gets 3 and success gets 2 when its removals go through.
Result<DepartureStatistics> AgentService::RemoveDepartedHosts(const std::string& body) const {
  logger::Info("卸载的监控agent列表: {}", model::BodyForLog(body));  // tokens blanked
  model::HostIdList departed;
  Result<model::Json> json = model::ParseJson(body);
  Status decoded = json.ok() ? model::FromJson(*json, departed) : json.status();
  if (!decoded.ok()) {
    logger::Error("解析agents出错:{}", decoded);
    return decoded;
  }
  QPM_RETURN_IF_ERROR(base::CheckIdCount(departed.host_ids.size(), parts_.max_ids));
  BusySplit split = parts_.states.SplitBusy(departed.host_ids);
  // Only free hosts are looked up; a busy one is reported as failed and keeps its rules and its
  // row.
  InstalledSplit installed = parts_.views->SplitInstalled(split.free);
  DepartureStatistics stats;
  stats.success = installed.installed;
  stats.failed = split.busy;
  for (int64_t id : RemoveFromRules(installed.installed)) stats.failed.push_back(id);
  for (int64_t id : RemoveRows(installed.installed)) stats.failed.push_back(id);
  stats.ignore = installed.not_installed;
  logger::Info("返回的数据：map[string][]int64{{\"failed\":{}, \"ignore\":{}, \"success\":{}}}", IdsInFull(stats.failed),
               IdsInFull(stats.ignore), IdsInFull(stats.success));
  // This hook may be left unset, whereas targets_changed is called without a test and has to be
  // there.
  if (parts_.rewrite_rule_file_later) parts_.rewrite_rule_file_later();
  return stats;
}

}  // namespace qpm::service
