// The metric templates, the checks made before a rule reaches the rule file, and the rule
// file's YAML form.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "service/hosts/agent_commands.h"
#include "service/rules/rule_document.h"

namespace qpm::service {
namespace {

// What each keyword's rule means is proved on promtool (tests/integration/rule_file_test.cpp);
// here, which keywords are known at all.
TEST(AlertTemplate, KnowsExactlyItsKeywords) {
  // The list comes from the code under test, so a keyword that is offered without a template makes
  // this test fail.
  std::vector<std::string> known = OfferedMetricKeywords();
  known.push_back("磁盘IO");  // understood, though not offered
  for (const std::string& metric : known) {
    AlertInfo info = AlertTemplate(metric, "80", "g1", "alice", "ops");
    EXPECT_FALSE(info.expression.empty() || info.description.empty() || info.summary.empty()) << metric;
  }
  // Keywords match exactly: other letter case or a trailing space is enough to miss. A miss is no
  // error but an AlertInfo whose texts are empty, so a caller has to look at them.
  for (const char* metric : {"CPU使用率", "cpu使用率 ", "unknown", ""}) {
    AlertInfo info = AlertTemplate(metric, "80", "g1", "alice", "ops");
    EXPECT_EQ(info.expression + info.description + info.summary, "") << '"' << metric << '"';
  }
}

TEST(EscapePromQLString, QuotesEveryNameAsTheContentsOfOneString) {
  // Backslashes and single quotes get a backslash, control characters become escapes, and UTF-8
  // text stays as it is. In the last case an unescaped quote would close the string and add a
  // second userName matcher to the selector.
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
  for (const auto& c : cases) EXPECT_EQ(EscapePromQLString(c.name), c.escaped) << c.name;
}

TEST(RuleChecks, ThresholdsMustBeDecimalNumbers) {
  // Accepted is an optional minus, digits, and optionally a point with digits on both sides. Signs
  // of plus, exponents and spaces are refused, and so is text such as "1) or up", which would
  // change the meaning of an expression it was placed in.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"80", true},  {"-1", true},   {"0.5", true},   {"100.25", true}, {"", false},
               {"-", false},  {"1.", false},  {".5", false},   {"+1", false},    {"1e3", false},
               {" 1", false}, {"1 or 1", false}, {"1) or up", false}, {"--1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsDecimalNumber(c.text), c.ok) << '"' << c.text << '"';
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

TEST(AgentCommands, FetchOverVerifiedHttpsAndRunEachScriptOnlyAfterItsDownload) {
  // The remove script is fetched and made executable before the install script is even downloaded,
  // and && stops the chain at the first failure. With -f curl fails on an HTTP error; without it
  // the error page would be saved and then run by sh.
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
  // Unlike the install and update scripts, the remove script is run without the address as an
  // argument.
  EXPECT_EQ(RemoveCommand("m"),
            "cd /tmp && curl -fsS --proto =https -o /tmp/remove_node_exporter.sh "
            "https://m/tamex-manager/monitor/scripts/remove_node_exporter.sh && sh /tmp/remove_node_exporter.sh");
  // A semicolon would let the next command run even after a failed download. The searches cover
  // the whole command, so a path or host containing "-k" would fail here as well.
  for (const std::string& command : {install, UpdateCommand("m"), RemoveCommand("m")}) {
    EXPECT_EQ(command.find("-k"), std::string::npos) << command;
    EXPECT_EQ(command.find("--insecure"), std::string::npos) << command;
    EXPECT_EQ(command.find(';'), std::string::npos) << command;
  }
}

TEST(RuleDocument, WritesOneUnfoldedUtf8DocumentThatReadsBackAsWritten) {
  // The members are set by position: name, expression, duration, severity, metric, description,
  // summary. The values carry quotes, a line break, a trailing space and 600 characters in a row,
  // which are the things a YAML writer may fold, trim or escape.
  AlertRule rule{"磁盘 \"满\" 'x'\n第二行", std::string(600, 'a') + " > 80", "300s", "严重", "磁盘容量",
                        "描述{{ $value }}%. ", "摘要!"};
  AlertYaml doc{{Alerts{kLiveGroupName, {rule}}}};
  const std::string text = ToYaml(doc);
  // Neither document marker may occur anywhere in the text, so the values above must not contain
  // three dashes or three dots themselves.
  EXPECT_EQ(text.find("---"), std::string::npos);
  EXPECT_EQ(text.find("..."), std::string::npos);
  EXPECT_NE(text.find("监控规则"), std::string::npos) << "UTF-8 written as it is";
  EXPECT_NE(text.find(std::string(600, 'a') + " > 80"), std::string::npos) << "long values stay on one line";

  YAML::Node root = YAML::Load(text);
  ASSERT_EQ(root["groups"].size(), 1u);
  YAML::Node entry = root["groups"][0]["rules"][0];
  EXPECT_EQ(root["groups"][0]["name"].as<std::string>(), "监控规则");
  EXPECT_EQ(entry["alert"].as<std::string>(), rule.alert_name);
  EXPECT_EQ(entry["expr"].as<std::string>(), rule.expression);
  EXPECT_EQ(entry["for"].as<std::string>(), "300s");
  EXPECT_EQ(entry["labels"]["severity"].as<std::string>(), "严重");
  EXPECT_EQ(entry["labels"]["metric"].as<std::string>(), "磁盘容量");
  EXPECT_EQ(entry["annotations"]["description"].as<std::string>(), rule.description);
  EXPECT_EQ(entry["annotations"]["summary"].as<std::string>(), "摘要!");

  // A group without rules needs the explicit [], because a key with nothing after it reads back as
  // null and not as an empty list.
  EXPECT_EQ(ToYaml(AlertYaml{{Alerts{kLiveGroupName, {}}}}),
            "groups:\n  - name: \"监控规则\"\n    rules: []\n");
  AlertRule blank;
  YAML::Node blank_entry = YAML::Load(ToYaml(AlertYaml{{Alerts{"test", {blank}}}}))["groups"][0]["rules"][0];
  for (const char* key : {"alert", "expr", "for"}) {
    // An empty value must be written as a quoted empty string; left bare it would load as null,
    // which is not a scalar.
    ASSERT_TRUE(blank_entry[key].IsScalar()) << key << " is written even when empty";
    EXPECT_EQ(blank_entry[key].as<std::string>(), "") << key;
  }
}

// The rule file as YAML-cpp's emitter has always written it; a live file written before must
// compare equal to the same rules written now, or every start would rewrite it.
std::string EarlierYaml(const AlertYaml& document) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  out.SetIndent(2);
  // Keys are written plain and values always in double quotes, so a value that looks like a number
  // or a boolean still reads back as text.
  auto pair = [&out](const char* key, const std::string& value) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  };
  out << YAML::BeginMap << YAML::Key << "groups" << YAML::Value;
  // Flow style applies to the next sequence only and makes an empty one come out as []. The rules
  // of each group get the same treatment below.
  if (document.groups.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const Alerts& group : document.groups) {
    out << YAML::BeginMap;
    pair("name", group.rule_name);
    out << YAML::Key << "rules" << YAML::Value;
    if (group.alert_rules.empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const AlertRule& rule : group.alert_rules) {
      out << YAML::BeginMap;
      pair("alert", rule.alert_name);
      pair("expr", rule.expression);
      pair("for", rule.for_duration);
      out << YAML::Key << "labels" << YAML::Value << YAML::BeginMap;
      pair("severity", rule.severity);
      pair("metric", rule.metric);
      out << YAML::EndMap << YAML::Key << "annotations" << YAML::Value << YAML::BeginMap;
      pair("description", rule.description);
      pair("summary", rule.summary);
      out << YAML::EndMap << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter's text has no line feed at its end, while ToYaml writes one, so it is added before
  // the two are compared.
  return std::string(out.c_str(), out.size()) + "\n";
}

// Encodes one code point in one to four bytes: 0xA0 becomes C2 A0, from 0xC0 | 2 and 0x80 | 0x20.
// It does not check for surrogates or values past 0x10FFFF, so the caller must not pass them;
// malformed input is written out as bytes in the test instead.
std::string Utf8(uint32_t code) {
  std::string s;
  if (code < 0x80) {
    s += static_cast<char>(code);
  } else if (code < 0x800) {
    s += {static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F))};
  } else if (code < 0x10000) {
    s += {static_cast<char>(0xE0 | code >> 12), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
          static_cast<char>(0x80 | (code & 0x3F))};
  } else {
    s += {static_cast<char>(0xF0 | code >> 18), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
  }
  return s;
}

TEST(RuleDocument, IsWrittenByteForByteAsBefore) {
  // Single code points at every border of the escaping, and byte sequences that are not UTF-8
  // (cut short, overlong, surrogates, past U+10FFFF, stray continuation and lead bytes).
  std::vector<std::string> values = {"", "up == 0", "描述{{ $value }}%. ", "a\"b\\c", "R'D\nx\ty\rz"};
  for (uint32_t code : {0x0u, 0x7u, 0x8u, 0x9u, 0xAu, 0xBu, 0xCu, 0xDu, 0x1Fu, 0x20u, 0x7Eu, 0x7Fu, 0x80u, 0xA0u,
                        0xA1u, 0xFFu, 0x100u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFDCFu, 0xFDD0u, 0xFDEFu, 0xFDF0u,
                        0xFEFFu, 0xFFFDu, 0xFFFEu, 0xFFFFu, 0x10000u, 0x1FFFEu, 0x10FFFDu, 0x10FFFFu}) {
    // The letters on both sides put the code point in the middle of a text, so an escape that
    // swallowed or altered its neighbour would show. For code 0 the string holds a real zero byte.
    values.push_back("x" + Utf8(code) + "y");
  }
  for (const char* bytes : {"\x80", "\xC3", "\xC3(", "\xE2\x82", "\xF0\x9F\x98", "\xFF", "a\xC0\xAFz", "\xED\xA0\x80",
                            "\xF4\x90\x80\x80", "\xC1\xBF", "\xE0\x80\x80", "\xF8\x88\x80\x80\x80", "\xBF\xBF"}) {
    values.emplace_back(bytes);
  }
  // And random mixes of those pieces.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\x01", "\x7F", "\xC2\x85", "\xC2\xA0", "严重",
                                           "\xEF\xBB\xBF", "\xF0\x9F\x98\x80", "\xE2", "\x80", "\xFF", " ", "{{ $value }}"};
  // The seed is fixed and the generator is used without a distribution, so each run gets the same
  // 300 values, of 0 to 11 pieces each. Neighbouring pieces can join into longer sequences, valid
  // or cut short.
  for (int i = 0; i < 300; ++i) {
    std::string value;
    for (int n = random() % 12; n > 0; --n) value += pieces[random() % pieces.size()];
    values.push_back(value);
  }

  std::vector<AlertRule> rules;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    // Pairs each value with another position: i = 0 takes values[3], i = 1 takes values[10]. As 7
    // shares no factor with the 351 values, each of them serves once as w. Joining v + w also puts
    // a cut-off sequence directly before the start of another text.
    const std::string& w = values[(i * 7 + 3) % values.size()];
    rules.push_back(AlertRule{v, w + " > 80", "300s", v, w, v + w, w});
  }
  // No groups at all, every rule in one group, and an empty group before a filled one, which shows
  // that the [] style of the first does not carry over to the second.
  for (const AlertYaml& doc :
       {AlertYaml{}, AlertYaml{{Alerts{kLiveGroupName, rules}}},
        AlertYaml{{Alerts{"x\x01\xFF", {}}, Alerts{kTestGroupName, {rules[0], rules[40]}}}}}) {
    EXPECT_EQ(ToYaml(doc), EarlierYaml(doc));
  }
  // With one value in each document, a mismatch points to the value that caused it, printed with
  // its unreadable bytes escaped. Every field holds it, the group name included.
  for (const std::string& v : values) {
    AlertYaml one{{Alerts{v, {AlertRule{v, v, v, v, v, v, v}}}}};
    ASSERT_EQ(ToYaml(one), EarlierYaml(one)) << testing::PrintToString(v);
  }
}

}  // namespace
}  // namespace qpm::service
