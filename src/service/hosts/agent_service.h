// The agent operations behind the host routes: installing, updating and removing the metrics
// agent on chosen hosts through the hosts service, recording each host's script result, and
// forgetting hosts that left the platform. Update and removal skip hosts with an operation
// already running and mark the others while theirs runs; the script result clears the mark.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/monitor_host_store.h"
#include "store/rule_store.h"
#include "model/platform.h"
#include "service/rules/rule_service.h"
#include "base/status.h"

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

class AgentService {
 public:
  explicit AgentService(std::shared_ptr<RuleService> rules, store::MonitorHostStore hosts = {},
                        store::RuleStore rule_store = {});

  // Each operation refuses an empty host list ("请先勾选安装监控主机", "请先勾选更新监控主机",
  // "请先勾选卸载监控主机") and a malformed web address before anything is sent; the request's
  // type, task id, timeout and command are set here whatever the caller sent.
  Status Install(model::MonitorOptRequest request) const;
  Result<AgentOperationOutcome> Update(model::MonitorOptRequest request) const;
  // The hosts that some rule still targets (they cannot lose their agent).
  Result<std::vector<int64_t>> HostsInRules(const std::vector<int64_t>& host_ids) const;
  // Hosts in rules are left out silently.
  Result<AgentOperationOutcome> Remove(model::MonitorOptRequest request) const;

  // One host's script result as the hosts service posts it (the raw body).
  ScriptResultReply RecordScriptResult(const std::string& body) const;

  // Drops the hosts from every rule and their monitored rows, then rewrites the rule file in the
  // background. Fails only when the body does not decode.
  Result<DepartureStatistics> RemoveDepartedHosts(const std::string& body) const;

 private:
  std::shared_ptr<RuleService> rules_;
  store::MonitorHostStore hosts_;
  store::RuleStore rule_store_;
};

// The text of a JSON body for the log, with every "AuthToken" value blanked; a body that is not
// JSON is written as its size only.
std::string BodyForLog(const std::string& body);

}  // namespace qpm::service
