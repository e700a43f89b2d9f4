// The metric templates, the checks made before a rule reaches the rule file, and the rule
// file's YAML form.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "model/rule_document.h"
#include "service/hosts/agent_commands.h"
#include "service/rules/rule_templates.h"

namespace qpm::service {
namespace {

// The label matchers AlertTemplate should write for group g1, user alice and department ops, in
// this order. Where a metric has a matcher of its own, such as mode or mountpoint, these follow it
// after a comma.
constexpr const char* kM = "group='g1',userName='alice',departmentName='ops'";

// Every string is compared byte for byte, so the uneven spaces and the mix of full-width and ASCII
// punctuation in the table are part of what is expected. The last two rows fix the lookup rule: a
// metric name must match exactly, so "CPU使用率" is as unknown as "unknown" while "cpu使用率" has a
// template, and an unknown metric yields three empty texts, not an error.
TEST(AlertTemplate, WritesEachKeywordsExpressionAndTexts) {
  struct Case {
    const char* metric;
    std::string expression, description, summary;
  } cases[] = {
      {"cpu使用率",
       std::string("100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total{mode='idle',") +
           kM + "}[5m])) * 100) > 80",
       "CPU使用大于80%，当前使用率{{ $value }}%. ", "CPU使用率过高,请尽快处理!"},
      {"内存使用率",
       std::string("100 - ((node_memory_MemFree_bytes{") + kM + "}+node_memory_Cached_bytes{" + kM +
           "}+node_memory_Buffers_bytes{" + kM + "}) / node_memory_MemTotal_bytes{" + kM + "} * 100) > 80",
       "内存使用率超过80%,当前使用率{{ $value }}%.", "内存使用率过高，请尽快处理!"},
      {"磁盘容量",
       std::string("100-(node_filesystem_avail_bytes{mountpoint='/',") + kM +
           "}/node_filesystem_size_bytes{mountpoint='/'," + kM + "})*100 > 80",
       "磁盘分区使用大于80%，当前使用率{{ $value }}%.", "磁盘分区使用率过高，请尽快处理"},
      {"磁盘IO",
       std::string("avg(irate(node_disk_io_time_seconds_total{") + kM +
           "}[1m])) by(instance,job,group,userName,departmentName)* 100 > 80",
       "流入磁盘IO大于80%,当前使用率{{ $value }}%.", "流入磁盘IO使用率过高,请尽快处理!"},
      {"网络流入",
       std::string("((sum(rate (node_network_receive_bytes_total{device!~'tap.*|veth.*|br.*|docker.*|virbr*|lo*',") +
           kM + "}[5m])) by (instance,group,userName,departmentName)) / 1024) > 80",
       "流入网络带宽持续高于80KB. RX带宽使用量{{$value}} KB.", "流入网络带宽过高，请尽快处理!"},
      {"网络流出",
       std::string("((sum(rate (node_network_transmit_bytes_total{device!~'tap.*|veth.*|br.*|docker.*|virbr*|lo*',") +
           kM + "}[5m])) by (instance,group,userName,departmentName)) / 1024) > 80",
       "流出网络带宽持续高于80KB. TX带宽使用量{{$value}} KB.", "流出网络带宽过高，请尽快处理!"},
      {"服务器宕机", std::string("up{") + kM + "} == 0", "服务器宕机时间过长，当前状态{{ $value }}.",
       "服务器宕机，请尽快处理!"},
      {"TCP连接数", std::string("node_netstat_Tcp_CurrEstab {") + kM + "}> 80",
       "TCP连接数大于80,当前连接数为{{ $value }}.", "TCP连接数过高!"},
      {"CPU使用率", "", "", ""},
      {"unknown", "", "", ""},
  };
  for (const auto& c : cases) {
    // The threshold goes in as text, not as a number. That is why the checks in RuleChecks below
    // matter: what passes there can stand in an expression as it is.
    AlertInfo info = AlertTemplate(c.metric, "80", "g1", "alice", "ops");
    EXPECT_EQ(info.Expression, c.expression) << c.metric;
    EXPECT_EQ(info.Description, c.description) << c.metric;
    EXPECT_EQ(info.Summary, c.summary) << c.metric;
  }
  // The host-down expression compares with a fixed 0, so an empty threshold does it no harm. Empty
  // names are still written as matchers, userName='' and so on, and not dropped, because dropping
  // one would widen the query to the hosts of other users or departments.
  EXPECT_EQ(AlertTemplate("服务器宕机", "", "g", "", "").Expression, "up{group='g',userName='',departmentName=''} == 0");
}

// Names are placed between single quotes in a PromQL selector, so a quote or a backslash in a name
// must not end the string. The last row shows why: unescaped, its first quote would close
// departmentName and the rest would become a second matcher, userName=~'.*', that fits every user.
// Control characters become escapes, while multi-byte UTF-8 passes unchanged.
TEST(AlertTemplate, KeepsEveryNameOneLabelMatch) {
  struct Case {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"R'D", "R\\'D"},
      {"a\\b", "a\\\\b"},
      {"x\ny\tz\r", "x\\ny\\tz\\r"},
      {"bell\x07", "bell\\x07"},
      {"研发部", "研发部"},
      {"', userName=~'.*", "\\', userName=~\\'.*"},
  };
  for (const auto& c : cases) {
    // The escaping is checked on its own here and then through AlertTemplate, so a template that
    // forgot to call it would fail too.
    EXPECT_EQ(EscapePromQLString(c.name), c.escaped) << c.name;
    EXPECT_EQ(AlertTemplate("服务器宕机", "", "g", "u", c.name).Expression,
              std::string("up{group='g',userName='u',departmentName='") + c.escaped + "'} == 0")
        << c.name;
  }
}

// The accepted form is an optional single minus, digits, and optionally a dot with digits on both
// sides. It is narrower than PromQL's own numbers, which allow 1e3 and +1, because the threshold
// is not quoted in the expression: "1 or 1" or "1) or up" would change the query itself.
TEST(RuleChecks, ThresholdsMustBeDecimalNumbers) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"80", true},  {"-1", true},   {"0.5", true},   {"100.25", true}, {"", false},
               {"-", false},  {"1.", false},  {".5", false},   {"+1", false},    {"1e3", false},
               {" 1", false}, {"1 or 1", false}, {"1) or up", false}, {"--1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsDecimalNumber(c.text), c.ok) << '"' << c.text << '"';
  // A host is down when up equals 0, so this metric takes no threshold, and the expression would
  // ignore one.
  EXPECT_FALSE(MetricUsesThreshold(kMetricHostDown));
  EXPECT_TRUE(MetricUsesThreshold("cpu使用率"));
}

TEST(RuleChecks, WebAddressesAreHostsWithAnOptionalPort) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"manager.example.com", true}, {"manager", true},        {"10.0.0.1", true},     {"10.0.0.1:8443", true},
      {"[::1]", true},               {"[fe80::1]:443", true},  {"web-1.lan:80", true}, {"", false},
      {"999.0.0.1", false},          {"10.0.0.1:0", false},    {"10.0.0.1:65536", false},
      {"10.0.0.1:", false},          {"::1", false},           {"[::1", false},        {"[zz::1]", false},
      {"-bad.example", false},       {"a..b", false},          {"host;rm -rf /", false},
      {"host$(id)", false},          {"host name", false},     {"host/path", false},   {"[::1]:80x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidWebAddress(c.address), c.ok) << c.address;
}

// The steps are joined by && and curl has -f, so an HTTP error status makes curl fail and the
// script after it is not run. The install command first stores the remove script under /opt with
// mode 744, and then fetches and runs the installer from /tmp. Install and update hand the address
// on to their script; remove passes no argument.
TEST(AgentCommands, FetchOverVerifiedHttpsAndRunEachScriptOnlyAfterItsDownload) {
  const std::string install = InstallCommand("10.0.0.1:8443");
  EXPECT_EQ(install,
            "mkdir -p /opt/quor-plugin-monitor/ && cd /opt/quor-plugin-monitor/ && curl -fsS --proto =https -o "
            "/opt/quor-plugin-monitor/remove_node_exporter.sh "
            "https://10.0.0.1:8443/tamex-manager/monitor/scripts/remove_node_exporter.sh && chmod 744 "
            "/opt/quor-plugin-monitor/remove_node_exporter.sh && cd /tmp && curl -fsS --proto =https -o "
            "/tmp/install_node_exporter.sh https://10.0.0.1:8443/tamex-manager/monitor/scripts/install_node_exporter.sh "
            "&& sh /tmp/install_node_exporter.sh 10.0.0.1:8443");
  EXPECT_EQ(UpdateCommand("m"),
            "cd /tmp && curl -fsS --proto =https -o /tmp/update_node_exporter.sh "
            "https://m/tamex-manager/monitor/scripts/update_node_exporter.sh && sh /tmp/update_node_exporter.sh m");
  EXPECT_EQ(RemoveCommand("m"),
            "cd /tmp && curl -fsS --proto =https -o /tmp/remove_node_exporter.sh "
            "https://m/tamex-manager/monitor/scripts/remove_node_exporter.sh && sh /tmp/remove_node_exporter.sh");
  // The rules behind the exact texts above: -k or --insecure would turn off curl's certificate
  // check, and a semicolon would let a script run after a failed download.
  for (const std::string& command : {install, UpdateCommand("m"), RemoveCommand("m")}) {
    EXPECT_EQ(command.find("-k"), std::string::npos) << command;
    EXPECT_EQ(command.find("--insecure"), std::string::npos) << command;
    EXPECT_EQ(command.find(';'), std::string::npos) << command;
  }
}

TEST(RuleDocument, WritesOneUnfoldedUtf8DocumentThatReadsBackAsWritten) {
  // The values stand in the order name, expression, duration, severity, metric, description,
  // summary, as the checks below read them back. The name holds both kinds of quote and a line
  // break, and the expression is longer than 600 characters, to provoke quoting and folding.
  model::AlertRule rule{"磁盘 \"满\" 'x'\n第二行", std::string(600, 'a') + " > 80", "300s", "严重", "磁盘容量",
                        "描述{{ $value }}%. ", "摘要!"};
  model::AlertYaml doc{{model::Alerts{model::kLiveGroupName, {rule}}}};
  Result<std::string> text = model::ToYaml(doc);
  ASSERT_TRUE(text.ok()) << text.status().message();
  EXPECT_EQ(text->find("---"), std::string::npos);
  EXPECT_EQ(text->find("..."), std::string::npos);
  EXPECT_NE(text->find("监控规则"), std::string::npos) << "UTF-8 written as it is";
  EXPECT_NE(text->find(std::string(600, 'a') + " > 80"), std::string::npos) << "long values stay on one line";

  // Parsing the text again shows that quoting lost nothing, whatever style the writer chose.
  YAML::Node root = YAML::Load(*text);
  ASSERT_EQ(root["groups"].size(), 1u);
  YAML::Node entry = root["groups"][0]["rules"][0];
  EXPECT_EQ(root["groups"][0]["name"].as<std::string>(), "监控规则");
  EXPECT_EQ(entry["alert"].as<std::string>(), rule.AlertName);
  EXPECT_EQ(entry["expr"].as<std::string>(), rule.Expression);
  EXPECT_EQ(entry["for"].as<std::string>(), "300s");
  EXPECT_EQ(entry["labels"]["severity"].as<std::string>(), "严重");
  EXPECT_EQ(entry["labels"]["metric"].as<std::string>(), "磁盘容量");
  EXPECT_EQ(entry["annotations"]["description"].as<std::string>(), rule.Description);
  EXPECT_EQ(entry["annotations"]["summary"].as<std::string>(), "摘要!");

  // A group without rules keeps its key with an empty list. A bare "rules:" would read back as
  // null instead.
  Result<std::string> empty = model::ToYaml(model::AlertYaml{{model::Alerts{model::kLiveGroupName, {}}}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "groups:\n  - name: \"监控规则\"\n    rules: []\n");
  model::AlertRule blank;
  Result<std::string> blanks = model::ToYaml(model::AlertYaml{{model::Alerts{"test", {blank}}}});
  ASSERT_TRUE(blanks.ok());
  YAML::Node blank_entry = YAML::Load(*blanks)["groups"][0]["rules"][0];
  for (const char* key : {"alert", "expr", "for"}) {
    // IsScalar tells an empty string from a missing or null key, which as<std::string>() alone
    // would not show as clearly.
    ASSERT_TRUE(blank_entry[key].IsScalar()) << key << " is written even when empty";
    EXPECT_EQ(blank_entry[key].as<std::string>(), "") << key;
  }
}

}  // namespace
}  // namespace qpm::service
