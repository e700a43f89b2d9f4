// The operations behind the rule routes. A change to a rule touches four places, always in this
// order: the rule file (tried on the scratch file, then committed under the rule-file lock), the
// rule store, the chosen hosts that still lack the agent (an installation is started for them),
// and the other instances (told to regenerate their rule files). The first failure ends an
// operation; the steps already done stay done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/monitor_host_store.h"
#include "store/overview_store.h"
#include "store/rows.h"
#include "store/rule_store.h"
#include "model/records.h"
#include "service/rules/peer_notice.h"
#include "service/rules/rule_file.h"
#include "service/rules/background_rewrite.h"
#include "base/status.h"
#include "base/page.h"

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

class RuleService {
 public:
  RuleService(std::shared_ptr<RuleFile> file, PeerReplication peers, store::RuleStore rules = {}, store::MonitorHostStore hosts = {},
              store::OverviewStore overview = {});

  // One page of rules (those of exactly this severity when `search` is not empty), each showing
  // only the hosts the caller may see, and the number of all matching rules.
  Result<store::Listed<model::Rule>> SearchRules(const std::string& token, const std::string& search,
                                               const base::PaginationQ& page) const;

  // Adds a rule for the caller and returns the chosen abnormal hosts that could not be put on it
  // (they lack the agent). Refuses a threshold that is not a decimal number (unless the metric
  // ignores it), and an ill-formed web address when an agent must be installed. A rule equal to
  // a stored one fails with "请勿重复添加告警规则".
  Result<std::vector<model::RuleTarget>> AddRule(const std::string& token, const std::string& web_address,
                                                 const model::Rule& rule, const model::UserInfo& user);
  // Changes the rule with the rule's id; label and owner stay.
  Result<std::vector<model::RuleTarget>> UpdateRule(const std::string& token, const std::string& web_address,
                                                    const model::Rule& rule, const model::UserInfo& user);
  Status DeleteRuleList(const std::string& id, const std::string& token);

  // The department that owns a rule; 0 for a rule that is not stored.
  Result<int64_t> RuleDepartment(const std::string& id) const;
  // The four default severity words, then the other stored ones, each once.
  std::vector<std::string> GetRuleLevel() const;
  RuleVocabulary Vocabulary() const;

  // Drops the hosts from every rule; returns the ids for which that failed. The rules stay
  // until the next regeneration removes those left without hosts.
  std::vector<int64_t> RemoveAgentToDeleteRule(const std::vector<int64_t>& host_ids) const;
  // Rewrites this instance's rule file from the store.
  Status UpdateAlertConfig();
  // The same on a background thread; the caller does not wait and a failure is only logged.
  void UpdateAlertConfigLater();

 private:
  struct SortedTargets {
    std::vector<model::RuleTarget> abnormal;     // abnormal hosts without the agent: left out
    std::vector<model::RuleTarget> needs_agent;  // normal hosts without the agent: kept, agent installed
    model::Rule prepared;
  };
  Result<SortedTargets> IsAddRule(const model::Rule& rule) const;
  // The threshold check, the host sort and the web-address check shared by add and update.
  Result<SortedTargets> Prepare(const std::string& web_address, const model::Rule& rule) const;
  Status ToInstallMonitorAgent(const std::string& token, const std::string& web_address,
                               const std::vector<model::RuleTarget>& hosts) const;
  Result<std::vector<model::Rule>> RulesWithPermissions(const std::string& token,
                                                        const std::vector<model::Rule>& rules) const;

  std::shared_ptr<RuleFile> file_;
  std::unique_ptr<BackgroundRegeneration> background_;
  PeerReplication peers_;
  store::RuleStore rules_;
  store::MonitorHostStore hosts_;
  store::OverviewStore overview_;
};

}  // namespace qpm::service
