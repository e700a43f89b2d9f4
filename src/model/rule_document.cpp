#include "model/rule_document.h"

#include <yaml-cpp/yaml.h>

namespace qpm::model {
namespace {

// Values are always double-quoted: the writer then skips its search for a plain form, which is
// most of its time on long expressions, and every value reads back as the text it was.
void Pair(YAML::Emitter& out, const char* key, const std::string& value) {
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}

void Emit(YAML::Emitter& out, const AlertRule& rule) {
  out << YAML::BeginMap;
  Pair(out, "alert", rule.AlertName);
  Pair(out, "expr", rule.Expression);
  Pair(out, "for", rule.Forsearch);
  out << YAML::Key << "labels" << YAML::Value << YAML::BeginMap;
  Pair(out, "severity", rule.Severity);
  Pair(out, "metric", rule.Metric);
  out << YAML::EndMap;
  out << YAML::Key << "annotations" << YAML::Value << YAML::BeginMap;
  Pair(out, "description", rule.Description);
  Pair(out, "summary", rule.Summary);
  out << YAML::EndMap;
  out << YAML::EndMap;
}

}  // namespace

Result<std::string> ToYaml(const AlertYaml& document) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  out.SetIndent(2);
  out << YAML::BeginMap << YAML::Key << "groups" << YAML::Value;
  if (document.Groups.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const Alerts& group : document.Groups) {
    out << YAML::BeginMap;
    Pair(out, "name", group.RuleName);
    out << YAML::Key << "rules" << YAML::Value;
    if (group.AlertRules.empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const AlertRule& rule : group.AlertRules) Emit(out, rule);
    out << YAML::EndSeq;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  if (!out.good()) return InternalError("写入告警规则失败: " + out.GetLastError());
  return std::string(out.c_str(), out.size()) + "\n";
}

}  // namespace qpm::model
