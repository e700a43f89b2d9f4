// The monitoring server's rule file: one YAML document of alerting rule groups. The service
// always writes it whole, with one group, and every key present (empty values as empty texts).
#pragma once

#include <string>
#include <vector>

namespace qpm::model {

inline constexpr const char* kLiveGroupName = "监控规则";
inline constexpr const char* kTestGroupName = "test";

struct AlertRule {
  std::string AlertName;    // "alert"
  std::string Expression;   // "expr"
  std::string ForDuration;  // "for": seconds followed by "s", such as 300s
  std::string Severity;     // "labels" / "severity"
  std::string Metric;       // "labels" / "metric"
  std::string Description;  // "annotations" / "description"
  std::string Summary;      // "annotations" / "summary"
};

struct Alerts {
  std::string RuleName;              // "name"
  std::vector<AlertRule> AlertRules;  // "rules"
};

struct AlertYaml {
  std::vector<Alerts> Groups;  // "groups"
};

// The document as YAML text: every value double-quoted, UTF-8 written as it is, long values never
// folded, no document markers.
std::string ToYaml(const AlertYaml& document);

}  // namespace qpm::model
