// The operations behind the rule routes. A change to a rule touches four places, always in this
// order: the rule file (tried on the scratch file, then committed) and the rule store, both under
// the rule-file lock, so file and store change together; the chosen hosts that still lack the
// agent (an installation is started for them); and the other instances (told to regenerate their
// rule files). The first failure ends an operation; the steps already done stay done, except a
// commit whose store write failed, which the file takes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/page.h"
#include "base/status.h"
#include "clients/hosts_service.h"
#include "model/records.h"
#include "service/hosts/host_views.h"
#include "service/rules/peer_notice.h"
#include "service/rules/regenerations.h"
#include "service/rules/rule_document.h"
#include "service/rules/rule_file.h"
#include "store/overview_store.h"
#include "store/rows.h"
#include "store/rule_store.h"

namespace qpm::service {

inline constexpr const char* kRuleDuplicate = "请勿重复添加告警规则";
inline constexpr const char* kRuleUpdateDuplicate = "请确认该规则是否存在或已做修改";

// The lists a client offers when a rule is made and alerts are searched.
struct RuleVocabulary {
  std::vector<std::string> metrics;
  std::vector<std::string> rule_levels;
  std::vector<std::string> alert_levels;
  std::vector<std::string> alert_states;
};

// What the rule service needs from elsewhere.
struct RuleServiceParts {
  std::shared_ptr<RuleFile> file;
  std::shared_ptr<PeerNotice> peers;
  std::shared_ptr<const clients::HostsService> hosts_service;
  std::shared_ptr<const HostPermissions> permissions;
  store::RuleStore rules;  // the rules, and which chosen hosts have the agent
  store::OverviewStore statistics;  // the stored severities and levels
  size_t max_ids = base::kDefaultMaxIds;  // the most hosts (chosen and abnormal) one rule may name
  // How often the rule file is compared with the store (and rewritten when they differ); zero
  // only when asked.
  std::chrono::milliseconds reconcile_interval{0};
  std::string peer_secret;  // required of a peer's notice when set
  // Told after a rule was stored, changed or deleted (the scrape targets carry the rules).
  std::function<void()> targets_changed = [] {};
};

class RuleService {
 public:
  explicit RuleService(RuleServiceParts parts);

  // One page of rules (those of exactly this severity when `search` is not empty), each showing
  // only the hosts the caller may see, and the number of all matching rules.
  Result<store::Listed<model::Rule>> SearchRules(const std::string& token, const std::string& search,
                                                 const base::PageRequest& page) const;

  // Adds a rule for the caller and returns the chosen abnormal hosts that could not be put on it
  // (they lack the agent). Refuses a rule without hosts ("请选择监控机器", or "批次中无(连接)主机，
  // 请重新选择" when it names batches), a threshold that is not a decimal number (unless the
  // metric ignores it), an ill-formed web address when an agent must be installed, and a NUL in
  // the rule's name or severity or in the caller's user or department name, which the store
  // cannot keep ("用户名(userName)不能包含NUL字符", likewise 部门名称(departmentName),
  // 告警名称(alertName), 告警级别(severity)). A rule equal to a stored one fails with "请勿重复添加告警规则".
  Result<std::vector<model::RuleTarget>> AddRule(const std::string& token, const std::string& web_address,
                                                 model::Rule rule, const model::UserInfo& user);
  // Changes the rule with the rule's id; label and owner stay. A rule of another department than
  // the caller's is refused with "跨部门不能操作，无法编辑" (kPermissionDenied), before the checks
  // of AddRule.
  Result<std::vector<model::RuleTarget>> UpdateRule(const std::string& token, const std::string& web_address,
                                                    model::Rule rule, const model::UserInfo& user);
  // Deletes the rule with this id (as the route receives it). A rule of another department than
  // the caller's is refused with "跨部门不能操作，无法删除" (kPermissionDenied).
  Status DeleteRule(const std::string& id, const model::UserInfo& user);

  // The four default severity words, then the other stored ones, each once.
  std::vector<std::string> RuleLevels() const;
  RuleVocabulary Vocabulary() const;

  // Rewrites this instance's rule file from the store (rules without hosts are deleted). Calls
  // made while a rewrite runs share the next one and its outcome.
  Status RewriteRuleFile();
  // The same for a peer's notice, which must carry the shared peer secret when one is set
  // ("peer secret does not match", kPermissionDenied).
  Status RewriteOnPeerNotice(const std::string& secret);
  // The same without waiting; a failure is only logged.
  void RewriteRuleFileLater();
  // Compares the rule file with the store soon and rewrites it when they differ.
  void ReconcileRuleFileLater();

 private:
  // How adding and changing a rule differ once the rule passed the checks of its own kind.
  struct RuleChange {
    // A new rule is looked up in the store before the file is touched.
    bool refuse_stored_duplicate = false;
    // The live file's document: the stored rules with the change.
    AlertYaml (*document)(const std::vector<store::RuleOfFile>& stored, const model::Rule& rule) = nullptr;
    // The store write, after the commit.
    Status (*write)(const store::RuleStore& rules, model::Rule& rule) = nullptr;
    // The answer when the store holds the rule already.
    const char* duplicate = nullptr;
  };
  struct SortedTargets {
    std::vector<model::RuleTarget> abnormal;     // abnormal hosts without the agent: left out
    std::vector<model::RuleTarget> needs_agent;  // normal hosts without the agent: kept, agent installed
  };
  // Splits the chosen hosts by whether they have the agent: the rule keeps the registered hosts,
  // then those that get the agent, as its targets; the abnormal ones without it are returned.
  Result<SortedTargets> SortTargets(model::Rule& rule) const;
  // The host, threshold and web-address checks shared by add and update, then the host sort, on
  // the rule in place.
  Result<SortedTargets> Prepare(const std::string& token, const std::string& web_address, model::Rule& rule) const;
  // What add and update share after their own checks: Prepare, then under the rule-file lock the
  // try, the commit and the store write (a failed write takes the commit back), then the agents
  // and the peers; returns the abnormal hosts left out.
  Result<std::vector<model::RuleTarget>> ChangeRule(const std::string& token, const std::string& web_address,
                                                    model::Rule rule, const RuleChange& change);
  // Refuses a chosen host the caller's token may not see ("无权操作该主机: hostId=N",
  // kPermissionDenied) and puts each host's recorded address on its target, whatever the body said.
  Status TakeAddressesFromCallersHosts(const std::string& token, model::Rule& rule) const;
  // Fails with `refusal` when the stored rule belongs to another department than the caller's.
  Status CheckDepartment(const std::string& id, const model::UserInfo& user, const char* refusal) const;
  Status InstallAgents(const std::string& token, const std::string& web_address,
                       const std::vector<model::RuleTarget>& hosts) const;
  // The rules as a listing shows them: the hosts the caller may see, the owner by name only.
  Result<std::vector<model::Rule>> ShowPermittedTargets(const std::string& token, std::vector<model::Rule> rules) const;
  // After a store write failed behind a committed file: the file goes back to the stored rules.
  void TakeBackCommit(const RuleFile::Guard& guard, const Status& store_error);

  RuleServiceParts parts_;
  std::unique_ptr<Regenerations> regenerations_;
};

}  // namespace qpm::service
