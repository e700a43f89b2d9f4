// The rule file against the real promtool and a real PostgreSQL: each metric template proved on
// synthetic series, and the guarded sequence of try, backup, write, check, restart and restore.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/rule_store.h"
#include "integration/store_fixture.h"
#include "service/rules/rule_document.h"
#include "service/rules/rule_file.h"
#include "base/command.h"

namespace qpm::service {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qpm-rules-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

model::Rule MakeRule(const std::string& name, const std::string& metric, const std::string& threshold,
                     const std::string& label = "g-1", std::vector<model::RuleTarget> targets = {{0, 0, "127.0.0.2", 2}}) {
  model::Rule r;
  r.alert_name = name;
  r.monitor_metrics = metric;
  r.alarm_threshold = threshold;
  r.for_duration = "0";
  r.severity = "严重";
  r.alert_label = label;
  r.user_name = "alice";
  r.department_id = 7;
  r.department_name = "R'D\nx";
  r.alert_targets = std::move(targets);
  return r;
}

// One series in promtool's notation, carrying the labels every rule's hosts carry.
std::string Series(const std::string& name, const std::string& extra_labels = "") {
  return name + "{instance=\"h1\",job=\"node\",group=\"g-1\",userName=\"alice\",departmentName=\"R'D\\nx\"" +
         extra_labels + "}";
}

using InputSeries = std::vector<std::pair<std::string, std::string>>;  // in promtool's notation, its values
using LabelSet = std::map<std::string, std::string>;

// One alert promtool must show: its labels (the series' and the rule's) and its filled-in texts.
struct ExpectedAlert {
  LabelSet labels;
  std::string summary, description;
};

// Asks promtool what the rules make of the series, sampled every minute: at ten minutes each
// named rule must show exactly the expected alerts (none for an empty list). The rules are
// written as the rule file writes them, so the check also proves that promtool loads that form.
void ExpectAlertsAtTenMinutes(const std::vector<AlertRule>& rules, const InputSeries& series,
                              const std::map<std::string, std::vector<ExpectedAlert>>& alerts) {
  TempDir dir;
  const std::string rule_text = ToYaml(AlertYaml{{Alerts{kLiveGroupName, rules}}});
  WriteFile(dir.path() / "rules.yaml", rule_text);
  YAML::Emitter t;
  t.SetOutputCharset(YAML::EmitNonAscii);
  auto quoted = [&t](const std::string& key, const std::string& value) {
    t << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  };
  t << YAML::BeginMap << YAML::Key << "rule_files" << YAML::Value << YAML::BeginSeq << "rules.yaml" << YAML::EndSeq;
  t << YAML::Key << "evaluation_interval" << YAML::Value << "1m";
  t << YAML::Key << "tests" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  t << YAML::Key << "interval" << YAML::Value << "1m";
  t << YAML::Key << "input_series" << YAML::Value << YAML::BeginSeq;
  for (const auto& [name, values] : series) {
    t << YAML::BeginMap;
    quoted("series", name);
    quoted("values", values);
    t << YAML::EndMap;
  }
  t << YAML::EndSeq << YAML::Key << "alert_rule_test" << YAML::Value << YAML::BeginSeq;
  for (const auto& [alertname, expected] : alerts) {
    t << YAML::BeginMap << YAML::Key << "eval_time" << YAML::Value << "10m";
    quoted("alertname", alertname);
    t << YAML::Key << "exp_alerts" << YAML::Value;
    if (expected.empty()) t << YAML::Flow;
    t << YAML::BeginSeq;
    for (const ExpectedAlert& alert : expected) {
      t << YAML::BeginMap << YAML::Key << "exp_labels" << YAML::Value << YAML::BeginMap;
      for (const auto& [key, value] : alert.labels) quoted(key, value);
      t << YAML::EndMap << YAML::Key << "exp_annotations" << YAML::Value << YAML::BeginMap;
      quoted("summary", alert.summary);
      quoted("description", alert.description);
      t << YAML::EndMap << YAML::EndMap;
    }
    t << YAML::EndSeq << YAML::EndMap;
  }
  t << YAML::EndSeq << YAML::EndMap << YAML::EndSeq << YAML::EndMap;
  WriteFile(dir.path() / "test.yaml", t.c_str());

  base::CommandResult run =
      base::RunCommand("cd " + base::ShellQuote(dir.path().string()) + " && promtool test rules test.yaml");
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text << "\n" << rule_text << "\n" << t.c_str();
}

struct KeywordCase {
  const char* metric;
  InputSeries series;
  const char* fire_threshold;
  const char* quiet_threshold;
  LabelSet alert_labels;  // besides severity and metric
  const char* summary;
  const char* description;  // as the alert shows it, the expression's value filled in
};

const LabelSet kOwner = {{"group", "g-1"}, {"userName", "alice"}, {"departmentName", "R'D\nx"}};

LabelSet Labels(LabelSet extra, bool with_job = true) {
  extra.insert(kOwner.begin(), kOwner.end());
  extra["instance"] = "h1";
  if (with_job) extra["job"] = "node";
  return extra;
}

// Each keyword's expression, on series built so that it gives a known value: the rule with the
// lower threshold fires with that value and its texts, the one with the higher threshold stays
// silent.
TEST(RuleTemplatesOnPromtool, EachKeywordFiresAboveItsThresholdAndStaysSilentBelow) {
  const std::vector<KeywordCase> cases = {
      // idle time grows by 30 s a minute: half the time idle
      {"cpu使用率", {{Series("node_cpu_seconds_total", ",mode=\"idle\",cpu=\"0\""), "0+30x20"}}, "40", "60",
       Labels({}, false), "CPU使用率过高,请尽快处理!", "CPU使用大于40%，当前使用率50%. "},
      // free + cached + buffers are 80 % of the total
      {"内存使用率",
       {{Series("node_memory_MemFree_bytes"), "40x20"},
        {Series("node_memory_Cached_bytes"), "20x20"},
        {Series("node_memory_Buffers_bytes"), "20x20"},
        {Series("node_memory_MemTotal_bytes"), "100x20"}},
       "10", "90", Labels({}), "内存使用率过高，请尽快处理!", "内存使用率超过10%,当前使用率20%."},
      // the root file system is 75 % full; another mount point does not count
      {"磁盘容量",
       {{Series("node_filesystem_avail_bytes", ",mountpoint=\"/\""), "25x20"},
        {Series("node_filesystem_size_bytes", ",mountpoint=\"/\""), "100x20"},
        {Series("node_filesystem_avail_bytes", ",mountpoint=\"/data\""), "0x20"},
        {Series("node_filesystem_size_bytes", ",mountpoint=\"/data\""), "100x20"}},
       "70", "80", Labels({{"mountpoint", "/"}}), "磁盘分区使用率过高，请尽快处理", "磁盘分区使用大于70%，当前使用率75%."},
      {"磁盘IO", {{Series("node_disk_io_time_seconds_total", ",device=\"sda\""), "0+30x20"}}, "40", "60", Labels({}),
       "流入磁盘IO使用率过高,请尽快处理!", "流入磁盘IO大于40%,当前使用率50%."},
      // 1 KB/s on eth0; the loopback's traffic is not counted
      {"网络流入",
       {{Series("node_network_receive_bytes_total", ",device=\"eth0\""), "0+61440x20"},
        {Series("node_network_receive_bytes_total", ",device=\"lo\""), "0+6144000x20"},
        {Series("node_network_receive_bytes_total", ",device=\"docker0\""), "0+6144000x20"}},
       "0.5", "2", Labels({}, false), "流入网络带宽过高，请尽快处理!", "流入网络带宽持续高于0.5KB. RX带宽使用量1 KB."},
      {"网络流出",
       {{Series("node_network_transmit_bytes_total", ",device=\"eth0\""), "0+61440x20"},
        {Series("node_network_transmit_bytes_total", ",device=\"veth12\""), "0+6144000x20"}},
       "0.5", "2", Labels({}, false), "流出网络带宽过高，请尽快处理!", "流出网络带宽持续高于0.5KB. TX带宽使用量1 KB."},
      {"TCP连接数", {{Series("node_netstat_Tcp_CurrEstab"), "150x20"}}, "100", "200", Labels({}), "TCP连接数过高!",
       "TCP连接数大于100,当前连接数为150."},
  };
  // Every keyword a client is offered has its case here (the host-down keyword has a test of its own).
  for (const std::string& offered : OfferedMetricKeywords()) {
    const bool covered = std::any_of(cases.begin(), cases.end(), [&](const KeywordCase& c) { return offered == c.metric; });
    EXPECT_TRUE(covered || offered == kMetricHostDown) << offered << " has no case";
  }
  for (const KeywordCase& c : cases) {
    SCOPED_TRACE(c.metric);
    LabelSet labels = c.alert_labels;
    labels["severity"] = "严重";
    labels["metric"] = c.metric;
    ExpectAlertsAtTenMinutes({RenderRule(MakeRule("fire", c.metric, c.fire_threshold), "g-1", "alice", "R'D\nx"),
                              RenderRule(MakeRule("quiet", c.metric, c.quiet_threshold), "g-1", "alice", "R'D\nx")},
                             c.series, {{"fire", {{labels, c.summary, c.description}}}, {"quiet", {}}});
  }
}

constexpr const char* kDownSummary = "服务器宕机，请尽快处理!";
constexpr const char* kDownDescription = "服务器宕机时间过长，当前状态0.";

TEST(RuleTemplatesOnPromtool, HostDownFiresOnlyForTheHostThatCannotBeScraped) {
  const std::string owner = ",job=\"node\",userName=\"alice\",departmentName=\"R'D\\nx\"}";
  ExpectAlertsAtTenMinutes({RenderRule(MakeRule("down", kMetricHostDown, ""), "g-1", "alice", "R'D\nx")},
                           {{"up{instance=\"h1\",group=\"g-1\"" + owner, "0x10"},
                            {"up{instance=\"h2\",group=\"g-1\"" + owner, "1x10"},
                            {"up{instance=\"h3\",group=\"g-2\"" + owner, "0x10"}},
                           {{"down",
                             {{{{"instance", "h1"}, {"job", "node"}, {"group", "g-1"}, {"userName", "alice"},
                                {"departmentName", "R'D\nx"}, {"severity", "严重"}, {"metric", kMetricHostDown}},
                               kDownSummary,
                               kDownDescription}}}});
}

// Whatever text a department name holds, the rule matches exactly the hosts of that department:
// never a host of another one, and never more hosts through a name that reads like PromQL. An
// empty name matches the hosts that have no such label, as the scrape targets leave empty ones out.
TEST(RuleTemplatesOnPromtool, EveryOwnerNameIsOneExactLabelMatch) {
  struct Case {
    const char* department;
    const char* label;  // the department's label in promtool's notation, empty when absent
  } cases[] = {
      {"R'D", "departmentName=\"R'D\""},
      {"a\\b", "departmentName=\"a\\\\b\""},
      {"x\ny\tz\r", "departmentName=\"x\\ny\\tz\\r\""},
      {"bell\x07", "departmentName=\"bell\\x07\""},
      {"研发部", "departmentName=\"研发部\""},
      {"', userName=~'.*", "departmentName=\"', userName=~'.*\""},
      {"', departmentName=~'.*", "departmentName=\"', departmentName=~'.*\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.department)));
    const std::string label = *c.label ? std::string(",") + c.label : "";
    InputSeries series = {{"up{instance=\"h1\",job=\"node\",group=\"g-1\",userName=\"alice\"" + label + "}", "0x10"},
                      {"up{instance=\"h2\",job=\"node\",group=\"g-1\",userName=\"alice\",departmentName=\"other\"}",
                       "0x10"},
                      {"up{instance=\"h3\",job=\"node\",group=\"g-1\",userName=\"bob\"" + label + "}", "0x10"}};
    if (*c.label) series.push_back({"up{instance=\"h4\",job=\"node\",group=\"g-1\",userName=\"alice\"}", "0x10"});
    LabelSet labels = {{"instance", "h1"}, {"job", "node"}, {"group", "g-1"}, {"userName", "alice"},
                       {"severity", "严重"}, {"metric", kMetricHostDown}};
    if (*c.label) labels["departmentName"] = c.department;
    ExpectAlertsAtTenMinutes({RenderRule(MakeRule("down", kMetricHostDown, ""), "g-1", "alice", c.department)}, series,
                             {{"down", {{labels, kDownSummary, kDownDescription}}}});
  }
}

// A rule directory like the monitoring server's: the main configuration lists the live file.
class RuleFileTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    WriteFile(dir_.path() / "prometheus.yml", "rule_files:\n  - " + (dir_.path() / "node_rules.yaml").string() + "\n");
    restarts_ = 0;
  }

  RuleFile Make(const std::string& restart_command = "true", std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    RuleFileSettings settings;
    settings.dir = dir_.path().string();
    settings.restart_command = restart_command;
    settings.command_timeout = timeout;
    settings.restart_timeout = timeout;
    return RuleFile(settings, std::make_shared<StoredRuleDocuments>(store::RuleStore(Pool())), [this] { ++restarts_; });
  }
  std::string Live() const { return ReadFile(dir_.path() / "node_rules.yaml"); }
  std::string Backup() const { return ReadFile(dir_.path() / "node_rules.yaml.bak"); }

  TempDir dir_;
  store::RuleStore store_{Pool()};
  int restarts_ = 0;  // the successful restarts the rule file reported
};

TEST_F(RuleFileTest, AnEmptyStoreOnAFreshMachineGivesAnEmptyGroupThatPassesTheChecks) {
  RuleFile file = Make();
  ASSERT_FALSE(fs::exists(dir_.path() / "node_rules.yaml"));
  ASSERT_EQ(file.Rewrite(), Status::Ok());
  EXPECT_EQ(Live(), "groups:\n  - name: \"监控规则\"\n    rules: []\n");
  EXPECT_TRUE(fs::exists(dir_.path() / "node_rules.yaml.bak")) << "the missing live file is created before the backup";
  EXPECT_EQ(Backup(), "");
  EXPECT_EQ(restarts_, 1) << "the collector is told to skip the tick after a restart";
}

TEST_F(RuleFileTest, RegenerationDropsRulesLeftWithoutHosts) {
  model::Rule kept = MakeRule("kept", "cpu使用率", "80", "g-kept");
  model::Rule orphan = MakeRule("orphan", "cpu使用率", "90", "g-orphan", {});
  ASSERT_TRUE(store_.Add(kept).ok());
  ASSERT_TRUE(store_.Add(orphan).ok());
  ASSERT_EQ(Make().Rewrite(), Status::Ok());
  EXPECT_NE(Live().find("g-kept"), std::string::npos);
  EXPECT_EQ(Live().find("g-orphan"), std::string::npos);
  EXPECT_EQ(db_.Psql("SELECT alert_name FROM rules ORDER BY id"), "kept\n");
}

TEST_F(RuleFileTest, TheCommandsVerdictIsTheirErrorOutputNotTheirExitStatus) {
  // The deadline holds for every command of the change, the promtool checks and copies too; the
  // overrunning restart sleeps far beyond a deadline that those finish well within.
  struct Case {
    const char* restart;
    std::chrono::milliseconds timeout;
    Status want;
  } cases[] = {
      {"exit 3", std::chrono::seconds(30), Status::Ok()},
      {"echo 'unit prometheus not found' >&2; exit 0", std::chrono::seconds(30),
       InternalError("重启prometheus失败:unit prometheus not found")},
      {"sleep 600", std::chrono::seconds(5),
       UnavailableError("重启prometheus失败:command did not finish within 5s and was killed")},
      // A stop that fails once: after the restore the server is started again, on the old file.
      {"if [ -e restarted-once ]; then exit 0; fi; touch restarted-once; echo 'stop timed out' >&2", std::chrono::seconds(30),
       InternalError("重启prometheus失败:stop timed out")},
  };
  WriteFile(dir_.path() / "node_rules.yaml", "groups: []\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restart);
    const std::string before = Live();
    restarts_ = 0;
    RuleFile file = Make(c.restart, c.timeout);
    RuleFile::Guard guard = file.Lock();
    AlertYaml doc = TestDocument(MakeRule("new", "cpu使用率", "80"), "g-new");
    doc.groups[0].rule_name = "监控规则";
    Status err = file.Commit(guard, doc);
    EXPECT_EQ(err, c.want);
    if (c.want.ok()) {
      EXPECT_NE(Live().find("g-new"), std::string::npos);
      EXPECT_EQ(restarts_, 1);
    } else {
      EXPECT_EQ(Live(), before) << "the previous file is restored";
      // The server is started again on it; that restart is reported when it succeeds.
      EXPECT_EQ(restarts_, fs::exists("restarted-once") ? 1 : 0);
    }
    fs::remove("restarted-once");
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("node_rules.yaml.", 0) == 0) {
        EXPECT_EQ(name, "node_rules.yaml.bak") << "a scratch file is left";
      }
    }
    WriteFile(dir_.path() / "node_rules.yaml", before);
  }
}

// The live file is replaced through a scratch file of its own: a symlinked live file stays a
// symlink (the file it points to is replaced, keeping its mode and owner), and a file planted
// under a predictable scratch name is never followed.
TEST_F(RuleFileTest, TheLiveFileKeepsItsLinkModeAndOwnerAndNoPlantedPathIsFollowed) {
  const fs::path real = dir_.path() / "real-rules.yaml", live = dir_.path() / "node_rules.yaml";
  const fs::path victim = dir_.path() / "victim";
  WriteFile(real, "groups: []\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  fs::create_symlink(real, live);
  WriteFile(victim, "untouched");
  for (const char* planted : {"node_rules.yaml.new", "real-rules.yaml.new", "node_rules.yaml.bak.new", "test.yaml"}) {
    fs::create_symlink(victim, dir_.path() / planted);
  }
  model::Rule kept = MakeRule("kept", "cpu使用率", "80", "g-kept");
  ASSERT_TRUE(store_.Add(kept).ok());
  RuleFile file = Make();
  ASSERT_EQ(file.Rewrite(), Status::Ok());
  {
    RuleFile::Guard guard = file.Lock();
    ASSERT_EQ(file.Try(guard, TestDocument(MakeRule("ok", "cpu使用率", "80"), "g-ok")), Status::Ok());
  }

  EXPECT_TRUE(fs::is_symlink(live));
  EXPECT_NE(ReadFile(real).find("g-kept"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(Backup(), "groups: []\n");
}

// A crash between a commit and its store write leaves the file apart from the store; the
// reconcile (at start-up and every interval) rewrites it then, and only then.
TEST_F(RuleFileTest, ReconcileRewritesOnlyAFileThatDiffersFromTheStore) {
  model::Rule kept = MakeRule("kept", "cpu使用率", "80", "g-kept");
  ASSERT_TRUE(store_.Add(kept).ok());
  RuleFile file = Make();
  ASSERT_EQ(file.Reconcile(), Status::Ok());
  EXPECT_NE(Live().find("g-kept"), std::string::npos);
  EXPECT_EQ(restarts_, 1);
  ASSERT_EQ(file.Reconcile(), Status::Ok());
  EXPECT_EQ(restarts_, 1) << "a file that agrees with the store is left alone";
  WriteFile(dir_.path() / "node_rules.yaml", "groups: []\n");
  ASSERT_EQ(file.Reconcile(), Status::Ok());
  EXPECT_NE(Live().find("g-kept"), std::string::npos);
  EXPECT_EQ(restarts_, 2);
}

TEST_F(RuleFileTest, ARejectedRuleNeverReachesTheLiveFile) {
  RuleFile file = Make();
  ASSERT_EQ(file.Rewrite(), Status::Ok());
  const std::string before = Live();
  model::Rule no_duration = MakeRule("no-duration", "cpu使用率", "80");
  no_duration.for_duration = "";
  RuleFile::Guard guard = file.Lock();

  Status tried = file.Try(guard, TestDocument(no_duration, "g-x"));
  EXPECT_EQ(tried.message().rfind("告警规则配置文件有误:", 0), 0u) << tried.message();
  EXPECT_NE(tried.message().find("not a valid duration string"), std::string::npos) << tried.message();
  EXPECT_TRUE(fs::exists(file.TestPath())) << "a failed try leaves the scratch file";

  no_duration.alert_label = "g-x";
  no_duration.user_name = "alice";
  no_duration.department_name = "ops";
  Result<std::vector<store::RuleOfFile>> stored = store_.ListForRuleFile();
  ASSERT_TRUE(stored.ok());
  Result<AlertYaml> doc = AddDocument(*stored, no_duration);
  ASSERT_TRUE(doc.ok());
  // The main configuration's check reads the live file too, so it is the first to refuse it.
  Status committed = file.Commit(guard, *doc);
  EXPECT_EQ(committed.message().rfind("prometheus配置文件有误:", 0), 0u) << committed.message();
  EXPECT_NE(committed.message().find("not a valid duration string"), std::string::npos) << committed.message();
  EXPECT_EQ(Live(), before);

  ASSERT_EQ(file.Try(guard, TestDocument(MakeRule("ok", "cpu使用率", "80"), "g-ok")), Status::Ok());
  EXPECT_FALSE(fs::exists(file.TestPath())) << "a passing try removes the scratch file";
}

TEST_F(RuleFileTest, ABrokenMainConfigurationFailsEveryTryAndAMissingBackupIsReported) {
  RuleFile file = Make();
  WriteFile(dir_.path() / "prometheus.yml", "rule_files: [\n");
  RuleFile::Guard guard = file.Lock();
  Status tried = file.Try(guard, TestDocument(MakeRule("ok", "cpu使用率", "80"), "g-ok"));
  EXPECT_EQ(tried.message().rfind("prometheus配置文件有误:", 0), 0u) << tried.message();

  // The backup vanishes between the copy and the restore: the restore's error is the answer.
  RuleFile vanishing = Make("rm -f " + base::ShellQuote((dir_.path() / "node_rules.yaml.bak").string()) +
                            "; echo failed >&2");
  WriteFile(dir_.path() / "prometheus.yml", "rule_files: []\n");
  EXPECT_EQ(vanishing.Commit(guard, AlertYaml{{Alerts{"监控规则", {}}}}).message(),
            "备份文件不存在，无法恢复");
}

}  // namespace
}  // namespace qpm::service
