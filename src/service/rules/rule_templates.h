// The vocabulary of the rule system: for each metric keyword a user may choose, the PromQL
// expression that watches one rule's hosts and the alert texts the monitoring server fills in.
// Every selector is limited to the series of the rule's own target group through the labels
// group, userName and departmentName, which the scrape-target list gives each rule's hosts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qpm::service {

inline constexpr const char* kMetricHostDown = "服务器宕机";

// The keywords offered to clients for new rules, in the order they are shown. "磁盘IO" is
// understood by the templates but not offered.
const std::vector<std::string>& OfferedMetricKeywords();

struct AlertInfo {
  std::string Expression;   // the rule entry's "expr"
  std::string Description;  // the annotation "description"
  std::string Summary;      // the annotation "summary"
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

}  // namespace qpm::service
