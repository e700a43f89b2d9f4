// What the monitoring server's rule file holds and how a rule becomes an entry of it. The file is
// one YAML document of alerting rule groups, always written whole, with one group and every key
// present (empty values as empty texts). Each entry comes from a rule through its metric
// template: for each metric keyword a user may choose, the PromQL expression that watches the
// rule's hosts and the alert texts the monitoring server fills in. Every selector is limited to
// the series of the rule's own target group through the labels group, userName and
// departmentName, which the scrape-target list gives each rule's hosts.
//
// Every document lists its rules in one order, newest (highest id) first, the change being made
// in the place the store will give it, so that a regeneration or a comparison with the store
// after any change finds the file as that change left it. The stored rules are read by the
// caller, before any file is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "model/records.h"
#include "store/rule_store.h"

namespace qpm::service {

inline constexpr const char* kLiveGroupName = "监控规则";
inline constexpr const char* kTestGroupName = "test";
inline constexpr const char* kMetricHostDown = "服务器宕机";

// One entry of the rule file.
struct AlertRule {
  std::string alert_name;    // "alert"
  std::string expression;    // "expr"
  std::string for_duration;  // "for": seconds followed by "s", such as 300s
  std::string severity;      // "labels" / "severity"
  std::string metric;        // "labels" / "metric"
  std::string description;   // "annotations" / "description"
  std::string summary;       // "annotations" / "summary"
};

struct Alerts {
  std::string rule_name;               // "name"
  std::vector<AlertRule> alert_rules;  // "rules"
};

struct AlertYaml {
  std::vector<Alerts> groups;  // "groups"
};

// The document as YAML text: every value double-quoted, UTF-8 written as it is, long values never
// folded, no document markers.
std::string ToYaml(const AlertYaml& document);

// The keywords offered to clients for new rules, in the order they are shown. "磁盘IO" is
// understood by the templates but not offered.
const std::vector<std::string>& OfferedMetricKeywords();

struct AlertInfo {
  std::string expression;   // the rule entry's "expr"
  std::string description;  // the annotation "description"
  std::string summary;      // the annotation "summary"
};

// The three texts for a rule. The keyword is matched exactly (case included); for an unknown
// one all three are empty. The threshold is inserted as it is, so callers check it first with
// IsDecimalNumber (the host-down keyword does not use it). The group, user and department are
// written as PromQL string contents, so any text stays one label match with exactly that value.
AlertInfo AlertTemplate(std::string_view metric, std::string_view threshold, std::string_view group,
                        std::string_view user_name, std::string_view department_name);

// Digits with an optional leading minus and an optional fractional part: "80", "-1", "0.5".
bool IsDecimalNumber(std::string_view text);

// Whether the keyword's template inserts the threshold into its expression.
bool MetricUsesThreshold(std::string_view metric);

// The text as the contents of a single-quoted PromQL string: backslash and quote escaped,
// control characters as backslash escapes.
std::string EscapePromQLString(std::string_view text);

// One entry of the rule file for a rule and the owner its expression is limited to.
AlertRule RenderRule(const model::Rule& rule, const std::string& label, const std::string& user_name,
                     const std::string& department_name);

// The group "test" with only this rule, rendered with the label and empty owner names.
AlertYaml TestDocument(const model::Rule& rule, const std::string& label);
// The new rule first (it is stored next, under the highest id) with its own label and owner,
// then the stored rules.
AlertYaml AddDocument(const std::vector<store::RuleOfFile>& stored, const model::Rule& added);
// The stored rules, the one with the changed rule's id replaced in its place by it (with the
// label and owner stored for it); a changed rule that is not stored is not written.
AlertYaml UpdateDocument(const std::vector<store::RuleOfFile>& stored, const model::Rule& changed);
// The stored rules as they are (those that have a host).
AlertYaml StoredDocument(const std::vector<store::RuleOfFile>& stored);

// The stored rules as the rule file is written from them, read afresh at each call: the file
// knows the documents, not where they are kept.
class StoredRules {
 public:
  virtual ~StoredRules() = default;
  // Every stored rule that has a host, as the live file holds them after a regeneration; nothing
  // is deleted.
  virtual Result<AlertYaml> Document() const = 0;
  // Every stored rule that has a host; each rule without hosts is deleted from where the rules
  // are kept instead (a failed deletion is only logged). A rule that gained a host since it was
  // read stays, and is written.
  virtual Result<AlertYaml> DropHostlessAndDocument() const = 0;
};

// The stored rules read from the rule store.
class StoredRuleDocuments : public StoredRules {
 public:
  explicit StoredRuleDocuments(store::RuleStore store);
  Result<AlertYaml> Document() const override;
  Result<AlertYaml> DropHostlessAndDocument() const override;

 private:
  store::RuleStore store_;
};

}  // namespace qpm::service
