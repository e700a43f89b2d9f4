#include "service/rules/rule_document.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"
#include "logger/logger.h"

namespace qpm::service {

// The metric templates.

namespace {

// The network templates state bandwidth in KB: the per-second byte rate divided by 1024.
constexpr const char* kPerKilobyte = " / 1024";
constexpr const char* kPhysicalDevices = "device!~'tap.*|veth.*|br.*|docker.*|virbr*|lo*',";

// "group='G',userName='U',departmentName='D'" without the closing quote's follower.
std::string Matchers(std::string_view group, std::string_view user_name, std::string_view department_name) {
  return fmt::format("group='{}',userName='{}',departmentName='{}'", EscapePromQLString(group),
                     EscapePromQLString(user_name), EscapePromQLString(department_name));
}

std::string NetworkExpression(std::string_view counter, const std::string& matchers, std::string_view threshold) {
  return fmt::format("((sum(rate ({}{{{}{}}}[5m])) by (instance,group,userName,departmentName)){}) > {}", counter,
                     kPhysicalDevices, matchers, kPerKilobyte, threshold);
}

}  // namespace

const std::vector<std::string>& OfferedMetricKeywords() {
  static const std::vector<std::string> keywords = {"cpu使用率", "内存使用率", "网络流入", "网络流出",
                                                    "磁盘容量", kMetricHostDown, "TCP连接数"};
  return keywords;
}

AlertInfo AlertTemplate(std::string_view metric, std::string_view threshold, std::string_view group,
                        std::string_view user_name, std::string_view department_name) {
  const std::string m = Matchers(group, user_name, department_name);
  const std::string_view t = threshold;
  if (metric == "cpu使用率") {
    return {fmt::format("100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total"
                        "{{mode='idle',{}}}[5m])) * 100) > {}",
                        m, t),
            fmt::format("CPU使用大于{}%，当前使用率{{{{ $value }}}}%. ", t), "CPU使用率过高,请尽快处理!"};
  }
  if (metric == "内存使用率") {
    return {fmt::format("100 - ((node_memory_MemFree_bytes{{{0}}}+node_memory_Cached_bytes{{{0}}}+"
                        "node_memory_Buffers_bytes{{{0}}}) / node_memory_MemTotal_bytes{{{0}}} * 100) > {1}",
                        m, t),
            fmt::format("内存使用率超过{}%,当前使用率{{{{ $value }}}}%.", t), "内存使用率过高，请尽快处理!"};
  }
  if (metric == "磁盘容量") {
    return {fmt::format("100-(node_filesystem_avail_bytes{{mountpoint='/',{0}}}/node_filesystem_size_bytes"
                        "{{mountpoint='/',{0}}})*100 > {1}",
                        m, t),
            fmt::format("磁盘分区使用大于{}%，当前使用率{{{{ $value }}}}%.", t), "磁盘分区使用率过高，请尽快处理"};
  }
  if (metric == "磁盘IO") {
    return {fmt::format("avg(irate(node_disk_io_time_seconds_total{{{}}}[1m])) "
                        "by(instance,job,group,userName,departmentName)* 100 > {}",
                        m, t),
            fmt::format("流入磁盘IO大于{}%,当前使用率{{{{ $value }}}}%.", t), "流入磁盘IO使用率过高,请尽快处理!"};
  }
  if (metric == "网络流入") {
    return {NetworkExpression("node_network_receive_bytes_total", m, t),
            fmt::format("流入网络带宽持续高于{}KB. RX带宽使用量{{{{$value}}}} KB.", t), "流入网络带宽过高，请尽快处理!"};
  }
  if (metric == "网络流出") {
    return {NetworkExpression("node_network_transmit_bytes_total", m, t),
            fmt::format("流出网络带宽持续高于{}KB. TX带宽使用量{{{{$value}}}} KB.", t), "流出网络带宽过高，请尽快处理!"};
  }
  if (metric == kMetricHostDown) {
    return {fmt::format("up{{{}}} == 0", m), "服务器宕机时间过长，当前状态{{ $value }}.", "服务器宕机，请尽快处理!"};
  }
  if (metric == "TCP连接数") {
    return {fmt::format("node_netstat_Tcp_CurrEstab {{{}}}> {}", m, t),
            fmt::format("TCP连接数大于{},当前连接数为{{{{ $value }}}}.", t), "TCP连接数过高!"};
  }
  return {};
}

bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

bool MetricUsesThreshold(std::string_view metric) { return metric != kMetricHostDown; }

std::string EscapePromQLString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// A rule as an entry, and the documents of the changes.

namespace {

AlertYaml LiveDocument(std::vector<AlertRule> rules) {
  return AlertYaml{{Alerts{kLiveGroupName, std::move(rules)}}};
}

AlertRule RenderStored(const model::Rule& rule) {
  return RenderRule(rule, rule.alert_label, rule.user_name, rule.department_name);
}

// The stored rules that have a host, in the store's order (newest first): every path writes
// these the same way, so that the file a change leaves is the one a regeneration would write
// and the comparison with the store finds nothing to rewrite. A rule without hosts selects no
// series; the next regeneration deletes it.
void AppendStored(const std::vector<store::RuleOfFile>& stored, std::vector<AlertRule>& rules) {
  for (const auto& [r, has_targets] : stored) {
    if (has_targets) rules.push_back(RenderStored(r));
  }
}

}  // namespace

AlertRule RenderRule(const model::Rule& rule, const std::string& label, const std::string& user_name,
                     const std::string& department_name) {
  AlertInfo info = AlertTemplate(rule.monitor_metrics, rule.alarm_threshold, label, user_name, department_name);
  return AlertRule{rule.alert_name,     std::move(info.expression), rule.for_duration + "s",
                   rule.severity,      rule.monitor_metrics,        std::move(info.description),
                   std::move(info.summary)};
}

AlertYaml TestDocument(const model::Rule& rule, const std::string& label) {
  return AlertYaml{{Alerts{kTestGroupName, {RenderRule(rule, label, "", "")}}}};
}

AlertYaml AddDocument(const std::vector<store::RuleOfFile>& stored, const model::Rule& added) {
  std::vector<AlertRule> rules;
  rules.reserve(stored.size() + 1);
  // The new rule gets the highest id once stored, so it comes first, where the store lists it.
  rules.push_back(RenderStored(added));
  AppendStored(stored, rules);
  return LiveDocument(std::move(rules));
}

AlertYaml UpdateDocument(const std::vector<store::RuleOfFile>& stored, const model::Rule& changed) {
  std::vector<AlertRule> rules;
  rules.reserve(stored.size());
  for (const auto& [r, has_targets] : stored) {
    if (r.id == changed.id) {
      // The change gives the rule its hosts, whatever the store holds for it now.
      rules.push_back(RenderRule(changed, r.alert_label, r.user_name, r.department_name));
    } else if (has_targets) {
      rules.push_back(RenderStored(r));
    }
  }
  return LiveDocument(std::move(rules));
}

AlertYaml StoredDocument(const std::vector<store::RuleOfFile>& stored) {
  std::vector<AlertRule> rules;
  rules.reserve(stored.size());
  AppendStored(stored, rules);
  return LiveDocument(std::move(rules));
}

StoredRuleDocuments::StoredRuleDocuments(store::RuleStore store) : store_(std::move(store)) {}

Result<AlertYaml> StoredRuleDocuments::Document() const {
  QPM_ASSIGN_OR_RETURN(std::vector<store::RuleOfFile> stored, store_.ListForRuleFile());
  return StoredDocument(stored);
}

Result<AlertYaml> StoredRuleDocuments::DropHostlessAndDocument() const {
  QPM_ASSIGN_OR_RETURN(std::vector<store::RuleOfFile> stored, store_.ListForRuleFile());
  std::vector<AlertRule> rules;
  rules.reserve(stored.size());
  for (const auto& [r, has_targets] : stored) {
    if (has_targets) {
      rules.push_back(RenderStored(r));
      continue;
    }
    Result<bool> deleted = store_.DeleteIfHostless(r.id);
    if (!deleted.ok()) {
      logger::Warn("regeneration: deleting rule {} without hosts failed: {}", r.id, deleted.status());
    } else if (!*deleted) {
      rules.push_back(RenderStored(r));  // a host was added to it meanwhile
    }
  }
  return LiveDocument(std::move(rules));
}

// The YAML text.

namespace {

// The document has one fixed shape, so it is written straight into one string: a general YAML
// writer spent most of a rewrite's time at thousands of rules. Values are always double-quoted,
// so every value reads back as the text it was, and they are escaped exactly as the file has
// always been written (the start-up comparison with the store reads the old file's bytes):
// UTF-8 as it is; quote, backslash and the C escapes \b \t \n \f \r by name; other control
// characters, U+0080 to U+00A0 and the byte order mark as \xNN or \uNNNN; bytes that are not
// UTF-8 (read leniently), surrogates, code points past U+10FFFF and the non-characters as U+FFFD.

bool IsNonCharacter(uint32_t code) { return (code & 0xFFFE) == 0xFFFE || (code >= 0xFDD0 && code <= 0xFDEF); }

void AppendEscape(std::string& out, uint32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  int digits = code < 0xFF ? 2 : code < 0xFFFF ? 4 : 8;
  out += '\\';
  out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
  for (; digits > 0; --digits) out += kHex[(code >> (4 * (digits - 1))) & 0xF];
}

// Whether the bytes can be copied as they are: printable ASCII without quote or backslash. The
// common value takes this path; any other byte goes through the decoder.
bool IsPlainByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void AppendQuoted(std::string& out, const std::string& value) {
  out += '"';
  size_t at = 0;
  while (at < value.size()) {
    size_t run = at;
    while (run < value.size() && IsPlainByte(static_cast<unsigned char>(value[run]))) ++run;
    out.append(value, at, run - at);
    at = run;
    if (at == value.size()) break;
    const base::Utf8Sequence read = base::DecodeUtf8(value, at, base::Utf8Reading::kLenient);
    at += read.length;
    const uint32_t code = IsNonCharacter(read.code) ? base::kReplacementCharacter : read.code;
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (code < 0x20 || (code >= 0x80 && code <= 0xA0) || code == 0xFEFF) {
          AppendEscape(out, code);
        } else {
          base::AppendUtf8(out, code);
        }
    }
  }
  out += '"';
}

void AppendPair(std::string& out, const char* indented_key, const std::string& value) {
  out += indented_key;
  AppendQuoted(out, value);
  out += '\n';
}

void AppendRule(std::string& out, const AlertRule& rule) {
  AppendPair(out, "      - alert: ", rule.alert_name);
  AppendPair(out, "        expr: ", rule.expression);
  AppendPair(out, "        for: ", rule.for_duration);
  out += "        labels:\n";
  AppendPair(out, "          severity: ", rule.severity);
  AppendPair(out, "          metric: ", rule.metric);
  out += "        annotations:\n";
  AppendPair(out, "          description: ", rule.description);
  AppendPair(out, "          summary: ", rule.summary);
}

}  // namespace

std::string ToYaml(const AlertYaml& document) {
  if (document.groups.empty()) return "groups: []\n";
  size_t size = 16;
  for (const Alerts& group : document.groups) {
    size += 32 + group.rule_name.size();
    for (const AlertRule& rule : group.alert_rules) {
      size += 200 + rule.alert_name.size() + rule.expression.size() + rule.for_duration.size() + rule.severity.size() +
              rule.metric.size() + rule.description.size() + rule.summary.size();
    }
  }
  std::string out;
  out.reserve(size + size / 8);  // room for a few escapes
  out += "groups:\n";
  for (const Alerts& group : document.groups) {
    AppendPair(out, "  - name: ", group.rule_name);
    if (group.alert_rules.empty()) {
      out += "    rules: []\n";
      continue;
    }
    out += "    rules:\n";
    for (const AlertRule& rule : group.alert_rules) AppendRule(out, rule);
  }
  return out;
}

}  // namespace qpm::service
