// The agent operations behind the host routes: installing, updating and removing the metrics
// agent on chosen hosts through the hosts service, recording each host's script result, and
// forgetting hosts that left the platform. Update and removal skip hosts with an operation
// already running and mark the others while theirs runs; the script result clears the mark.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <functional>

#include "base/limits.h"
#include "base/status.h"
#include "clients/hosts_service.h"
#include "model/platform.h"
#include "service/hosts/host_views.h"
#include "service/hosts/operation_states.h"
#include "store/monitor_host_store.h"
#include "store/rule_store.h"

namespace qpm::service {

// How an update or removal went: the hosts skipped because another operation runs on them.
struct AgentOperationOutcome {
  std::vector<int64_t> busy;
};

// What the script-result route answers.
struct ScriptResultReply {
  enum class Kind { kSuccess, kFailure, kNoBody };
  Kind kind = Kind::kNoBody;
  std::string message;
};

// What became of hosts that left the platform.
struct DepartureStatistics {
  std::vector<int64_t> success;  // monitored hosts whose rows were dropped
  std::vector<int64_t> failed;   // busy hosts, then failed rule clean-ups, then failed row deletions
  std::vector<int64_t> ignore;   // hosts that were not monitored
};

// What a script's output tells.
struct ScriptOutcome {
  std::string version;  // from the last output line holding "版本", between its first and second ":"
  bool success = false;  // the output holds "已经安装", "安装成功", "卸载成功" or "升级成功"
  std::string type;
};
ScriptOutcome ReadScriptOutcome(const model::MonitorOptResponse& response);

// What the agent service needs from elsewhere.
struct AgentServiceParts {
  std::shared_ptr<const clients::HostsService> hosts_service;
  std::shared_ptr<const HostViews> views;
  OperationStates states;
  store::MonitorHostStore hosts;
  store::RuleStore rules;
  // Asks for the rule file to be rewritten from the store in the background.
  std::function<void()> rewrite_rule_file_later;
  // The most host ids one request may name.
  size_t max_ids = base::kDefaultMaxIds;
  // Told after registered hosts or rule targets changed (the scrape targets carry both).
  std::function<void()> targets_changed = [] {};
};

class AgentService {
 public:
  explicit AgentService(AgentServiceParts parts);

  // Each operation refuses an empty host list ("请先勾选安装监控主机", "请先勾选更新监控主机",
  // "请先勾选卸载监控主机"), more hosts than max_ids and a malformed web address before anything is
  // sent; the request's
  // type, task id, timeout and command are set here whatever the caller sent.
  Status Install(model::MonitorOptRequest request) const;
  Result<AgentOperationOutcome> Update(model::MonitorOptRequest request) const;
  // The hosts that some rule still targets (they cannot lose their agent).
  Result<std::vector<int64_t>> HostsInRules(const std::vector<int64_t>& host_ids) const;
  // Hosts in rules are left out silently.
  Result<AgentOperationOutcome> Remove(model::MonitorOptRequest request) const;

  // One host's script result as the hosts service posts it (the raw body). A successful install
  // whose "ip" is not an IPv4 or IPv6 address, or an update whose "ip" is neither empty nor one,
  // registers nothing and is refused with `脚本结果中的主机地址无效: hostId=<id>, ip="<ip>"`
  // (logged); its operation state and log entry are updated all the same.
  ScriptResultReply RecordScriptResult(const std::string& body) const;

  // Drops the hosts from every rule and their monitored rows, then rewrites the rule file in the
  // background. Fails only when the body does not decode.
  Result<DepartureStatistics> RemoveDepartedHosts(const std::string& body) const;

 private:
  Status Start(const model::MonitorOptRequest& request) const;
  void UpdateLogEntry(const model::MonitorOptResponse& r, const char* status) const;
  // Drops the hosts from every rule; returns the ids for which that failed. The rules stay
  // until the next rewrite removes those left without hosts.
  std::vector<int64_t> RemoveFromRules(const std::vector<int64_t>& host_ids) const;
  // Removes the monitored rows of the hosts; returns the ids whose removal failed.
  std::vector<int64_t> RemoveRows(const std::vector<int64_t>& host_ids) const;

  AgentServiceParts parts_;
};

}  // namespace qpm::service
