/*
 * Turns a metric keyword and a rule's threshold, group, user and department into a PromQL
 * expression and two alert texts. AlertTemplate first builds one label matcher from the escaped
 * values, then compares the keyword with the known words in turn and fills the format strings of
 * the one that matches. The threshold goes into the texts unchecked, so the number check has to
 * run before the template does. Apart from the keyword list, which is built once, nothing is kept
 * between calls.
 */
#include "service/rules/rule_templates.h"

#include <fmt/format.h>

namespace qpm::service {
namespace {

// The network templates state bandwidth in KB: the per-second byte rate divided by 1024.
constexpr const char* kPerKilobyte = " / 1024";
// The closing comma belongs to the constant because the rule's matchers are appended straight
// after it, inside the same braces.
constexpr const char* kPhysicalDevices = "device!~'tap.*|veth.*|br.*|docker.*|virbr*|lo*',";

// "group='G',userName='U',departmentName='D'" without the closing quote's follower.
std::string Matchers(std::string_view group, std::string_view user_name, std::string_view department_name) {
  // Escaping comes before quoting, so a group a'b becomes group='a\'b' and cannot end the string
  // early.
  return fmt::format("group='{}',userName='{}',departmentName='{}'", EscapePromQLString(group),
                     EscapePromQLString(user_name), EscapePromQLString(department_name));
}

std::string NetworkExpression(std::string_view counter, const std::string& matchers, std::string_view threshold) {
  // fmt prints a doubled brace as one, so the selector's own braces are doubled around the two
  // inserted parts. The division happens before the comparison: a threshold of 2048 fires above
  // 2048 * 1024 = 2097152 bytes per second.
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
    // The idle rate averaged over an instance's CPUs is a share of one: 0.25 idle gives 100 - 25 =
    // 75, which exceeds a threshold of 70. In the description, four braces leave two after
    // formatting, so the monitoring server still finds its $value placeholder.
    return {fmt::format("100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total"
                        "{{mode='idle',{}}}[5m])) * 100) > {}",
                        m, t),
            fmt::format("CPU使用大于{}%，当前使用率{{{{ $value }}}}%. ", t), "CPU使用率过高,请尽快处理!"};
  }
  if (metric == "内存使用率") {
    // Numbered arguments let the one matcher string serve all four selectors. Cached and buffer
    // memory counts as free: if the three sums make up 40% of the total, the usage is 60.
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
    // The description is a plain literal that does not pass through fmt, so its placeholder has
    // two braces, not four.
    return {fmt::format("up{{{}}} == 0", m), "服务器宕机时间过长，当前状态{{ $value }}.", "服务器宕机，请尽快处理!"};
  }
  if (metric == "TCP连接数") {
    return {fmt::format("node_netstat_Tcp_CurrEstab {{{}}}> {}", m, t),
            fmt::format("TCP连接数大于{},当前连接数为{{{{ $value }}}}.", t), "TCP连接数过高!"};
  }
  return {};
}

// Digits are required on both sides of a point, so "80.", ".5", "+1", "1e3" and the empty text all
// fail.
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
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
        // negative, count as control characters and be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace qpm::service
