#include "service/rules/rule_documents.h"

#include "logger/logger.h"
#include "service/rules/rule_templates.h"

namespace qpm::service {
namespace {

model::AlertYaml LiveDocument(std::vector<model::AlertRule> rules) {
  return model::AlertYaml{{model::Alerts{model::kLiveGroupName, std::move(rules)}}};
}

model::AlertRule RenderStored(const model::Rule& rule) {
  return RenderRule(rule, rule.AlertLabel, rule.UserName, rule.DepartmentName);
}

// The stored rules that have a host, in the store's order (newest first): every path writes
// these the same way, so that the file a change leaves is the one a regeneration would write
// and the comparison with the store finds nothing to rewrite. A rule without hosts selects no
// series; the next regeneration deletes it.
void AppendStored(const std::vector<store::RuleOfFile>& stored, std::vector<model::AlertRule>& rules) {
  for (const auto& [r, has_targets] : stored) {
    if (has_targets) rules.push_back(RenderStored(r));
  }
}

}  // namespace

model::AlertRule RenderRule(const model::Rule& rule, const std::string& label, const std::string& user_name,
                            const std::string& department_name) {
  AlertInfo info = AlertTemplate(rule.MonitorMetrics, rule.AlarmThreshold, label, user_name, department_name);
  return model::AlertRule{rule.AlertName,     std::move(info.Expression), rule.ForDuration + "s",
                          rule.Severity,      rule.MonitorMetrics,        std::move(info.Description),
                          std::move(info.Summary)};
}

model::AlertYaml TestDocument(const model::Rule& rule, const std::string& label) {
  return model::AlertYaml{{model::Alerts{model::kTestGroupName, {RenderRule(rule, label, "", "")}}}};
}

model::AlertYaml AddDocument(const std::vector<store::RuleOfFile>& stored, const model::Rule& added) {
  std::vector<model::AlertRule> rules;
  rules.reserve(stored.size() + 1);
  // The new rule gets the highest id once stored, so it comes first, where the store lists it.
  rules.push_back(RenderStored(added));
  AppendStored(stored, rules);
  return LiveDocument(std::move(rules));
}

model::AlertYaml UpdateDocument(const std::vector<store::RuleOfFile>& stored, const model::Rule& changed) {
  std::vector<model::AlertRule> rules;
  rules.reserve(stored.size());
  for (const auto& [r, has_targets] : stored) {
    if (r.Id == changed.Id) {
      // The change gives the rule its hosts, whatever the store holds for it now.
      rules.push_back(RenderRule(changed, r.AlertLabel, r.UserName, r.DepartmentName));
    } else if (has_targets) {
      rules.push_back(RenderStored(r));
    }
  }
  return LiveDocument(std::move(rules));
}

model::AlertYaml StoredDocument(const std::vector<store::RuleOfFile>& stored) {
  std::vector<model::AlertRule> rules;
  rules.reserve(stored.size());
  AppendStored(stored, rules);
  return LiveDocument(std::move(rules));
}

StoredRuleDocuments::StoredRuleDocuments(store::RuleStore store) : store_(std::move(store)) {}

Result<model::AlertYaml> StoredRuleDocuments::Document() const {
  QPM_ASSIGN_OR_RETURN(std::vector<store::RuleOfFile> stored, store_.ListForRuleFile());
  return StoredDocument(stored);
}

Result<model::AlertYaml> StoredRuleDocuments::DropHostlessAndDocument() const {
  QPM_ASSIGN_OR_RETURN(std::vector<store::RuleOfFile> stored, store_.ListForRuleFile());
  std::vector<model::AlertRule> rules;
  rules.reserve(stored.size());
  for (const auto& [r, has_targets] : stored) {
    if (has_targets) {
      rules.push_back(RenderStored(r));
      continue;
    }
    Result<bool> deleted = store_.DeleteIfHostless(r.Id);
    if (!deleted.ok()) {
      logger::Warn("regeneration: deleting rule {} without hosts failed: {}", r.Id, deleted.status());
    } else if (!*deleted) {
      rules.push_back(RenderStored(r));  // a host was added to it meanwhile
    }
  }
  return LiveDocument(std::move(rules));
}

}  // namespace qpm::service
