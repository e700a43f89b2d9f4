// The pure logic of the hosts-service client and the agent operations: the search expression,
// the address order, the user header and the script output.
#include <gtest/gtest.h>

#include "api/request.h"
#include "base/ip_order.h"
#include "clients/hosts_service.h"
#include "service/hosts/agent_service.h"

namespace qpm::service {
namespace {

// The searched text goes into all four comparisons, each time with a backslash put before quotes
// and backslashes. An unescaped quote would end the string early and let the rest be read as part
// of the expression.
TEST(SearchExpression, KeepsItsShapeAndEscapesQuotes) {
  EXPECT_EQ(clients::SearchExpression(""), R"e(@{(ip ~ "" or agentStatus ~ "" or osInfo ~ "" or architecture ~ "")})e");
  EXPECT_EQ(clients::SearchExpression(R"(a"b\c)"),
            R"e(@{(ip ~ "a\"b\\c" or agentStatus ~ "a\"b\\c" or osInfo ~ "a\"b\\c" or architecture ~ "a\"b\\c")})e");
}

TEST(CompareIp, OrdersByNumericParts) {
  struct Case {
    const char* a;
    const char* b;
    // Only the sign of the order is given. Parts compare as numbers, so 9 comes before 10 although
    // its text sorts later, and a fifth part does not count.
    int want;
  } cases[] = {{"192.168.1.20", "192.168.1.100", -1}, {"10.0.0.9", "10.0.0.10", -1}, {"9.1.1.1", "10.1.1.1", -1},
               {"10.0.0.1", "10.0.0.1.5", 0},         {"10.0.0.2", "10.0.0.1", 1},     {"", "", 0},
               // An empty or missing part counts as 0; a letter is read as a digit past 9.
               {"10..1", "10.0.1", 0},                {"1.2.3", "1.2.3.0", 0},         {"a.0.0.1", "9.0.0.1", 1}};
  for (const auto& c : cases) EXPECT_EQ(base::CompareIp(c.a, c.b), c.want) << c.a << " " << c.b;

  // A list sorts the same way; addresses that compare equal keep their order.
  std::vector<std::string> ips = {"10.0.0.10", "9.1.1.1", "10.0.0.1.5", "10.0.0.9", "10.0.0.1", "", "10..1"};
  base::SortIps(ips);
  EXPECT_EQ(ips, (std::vector<std::string>{"", "9.1.1.1", "10.0.0.1.5", "10.0.0.1", "10.0.0.9", "10.0.0.10", "10..1"}));
}

TEST(UserHeader, DecodesUrlEncodedJson) {
  // Decoding has two stages, each with its own error prefix: URL escapes first, where a plus sign
  // becomes a space, then the JSON. Unknown keys such as extra are passed over.
  auto user = api::DecodeUserHeader("%7B%22userId%22%3A3%2C%22userName%22%3A%22al+ice%22%2C%22departmentId%22%3A7%2C%22extra%22%3A1%7D");
  ASSERT_TRUE(user.ok()) << user.status().message();
  EXPECT_EQ(user->user_id, 3);
  EXPECT_EQ(user->user_name, "al ice");
  EXPECT_EQ(user->department_id, 7);
  struct Case {
    const char* header;
    const char* error;
  } cases[] = {
      {"%zz", "user解码失败: invalid URL escape \"%zz\""},
      {"", "反序列化user失败: empty JSON text"},
      {"%7B%22userId%22%3A%22x%22%7D", "反序列化user失败: field \"userId\": expected an integer, got a string"},
      {"%5B%5D", "反序列化user失败: expected an object, got an array"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::DecodeUserHeader(c.header).status(), InvalidInputError(c.error)) << c.header;
}

TEST(ScriptOutput, SuccessPhrasesAndVersionLines) {
  // The version is the text after the colon, with its leading space kept. It is reported only on
  // success: the third case has a version line but no success phrase, and yields none.
  struct Case {
    const char* out;
    bool success;
    const char* version;
  } cases[] = {
      {"安装成功\n监控组件版本: 1.6.1", true, " 1.6.1"},
      {"卸载成功", true, ""},
      {"监控组件版本: 1.6.1\nfailed", false, ""},
      {"已经安装\n版本:1.2:extra\n版本:1.3", true, "1.3"},
      {"升级成功\n版本 without colon", true, ""},
  };
  for (const auto& c : cases) {
    model::MonitorOptResponse r;
    r.result = c.out;
    r.type = "3";
    ScriptOutcome o = ReadScriptOutcome(r);
    EXPECT_EQ(o.success, c.success) << c.out;
    EXPECT_EQ(o.version, c.version) << c.out;
    EXPECT_EQ(o.type, "3");
  }
}

}  // namespace
}  // namespace qpm::service
