// The hosts-service client, the host views and the agent operations, against the Nacos and
// hosts-service stand-ins, a real Redis and a real PostgreSQL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "store/monitor_host_store.h"
#include "store/scrape_target_store.h"
#include "store/rule_store.h"
#include "storage/redis.h"
#include "model/json_text.h"
#include "integration/http_client.h"
#include "integration/process.h"
#include "integration/store_fixture.h"
#include "integration/wait.h"
#include "clients/hosts_service.h"
#include "nacos/naming.h"
#include "service/hosts/agent_service.h"
#include "service/hosts/host_views.h"
#include "service/hosts/operation_states.h"
#include "service/hosts/scrape_targets.h"

namespace qpm::service {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FreePort;
using testing_support::SourcePath;

// Two departments of two hosts each make the tokens differ in what they see: tok-ops gets hosts 1
// and 2, tok-dev gets 3 and 4, and tok-admin gets all four. The tests count on details here: only
// host 2 is aarch64, only host 4 has quotes in its osInfo, and batch 5 spans both departments.
const char* kInventory = R"({
  "hosts": [
    {"id": 1, "uuid": "u1", "ip": "127.0.0.100", "departmentName": "ops", "departmentId": 7,
     "operatingSystem": "linux", "architecture": "x86_64", "version": "12", "agentStatus": "online", "osInfo": "Debian 12"},
    {"id": 2, "uuid": "u2", "ip": "127.0.0.20", "departmentName": "ops", "departmentId": 7,
     "operatingSystem": "linux", "architecture": "aarch64", "version": "12", "agentStatus": "offline", "osInfo": "Debian 12"},
    {"id": 3, "uuid": "u3", "ip": "127.0.0.3", "departmentName": "dev", "departmentId": 8,
     "operatingSystem": "linux", "architecture": "x86_64", "version": "22.04", "agentStatus": "online", "osInfo": "Ubuntu"},
    {"id": 4, "uuid": "u4", "ip": "127.0.0.4", "departmentName": "dev", "departmentId": 8,
     "operatingSystem": "linux", "architecture": "x86_64", "version": "22.04", "agentStatus": "online", "osInfo": "Ubuntu \"LTS\""}
  ],
  "tokens": {"tok-ops": {"departmentIds": [7]}, "tok-dev": {"departmentIds": [8]}, "tok-admin": {"all": true}},
  "batches": [{"id": 5, "name": "web", "description": "web tier", "createdAt": "2024-05-01", "userName": "alice", "hostIds": [1, 3]}]
})";

class PlatformTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The process id in the name keeps test binaries running side by side from overwriting each
    // other's inventory.
    inventory_ = fs::temp_directory_path() / ("qpm-inventory-" + std::to_string(::getpid()) + ".json");
    WriteInventory(kInventory);
    nacos_port_ = FreePort();
    nacos_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", SourcePath("tools/nacos_standin.py"), "--port",
                                 std::to_string(nacos_port_)},
        nacos_port_);
    hosts_port_ = FreePort();
    hosts_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", SourcePath("tools/hosts_standin.py"), "--port",
                                 std::to_string(hosts_port_), "--nacos", "127.0.0.1:" + std::to_string(nacos_port_),
                                 "--inventory", inventory_.string()},
        hosts_port_);
    nacos::TransportOptions o;
    o.addresses = {"127.0.0.1:" + std::to_string(nacos_port_)};
    naming_ = std::make_shared<nacos::Naming>(nacos::Transport::Open("", "", o).value());
    // The stand-in listens a moment before its registration as the gateway lands.
    ASSERT_TRUE(testing_support::WaitFor([&] { return naming_->HealthyAddress(clients::kGatewayService).ok(); }, 5s));
    // Each call is asked afresh: the tests change the stand-in's answers between calls.
    clients::HostsServiceSettings settings;
    settings.list_reuse = std::chrono::milliseconds(0);
    hosts_service_ = std::make_shared<clients::HostsService>(naming_, settings);
    redis_ = storage::ConnectRedis(testing_support::StandaloneRedis()).value();
    views_ = std::make_shared<HostViews>(hosts_service_, store::MonitorHostStore(Pool()), states_);
    // Marks left by an earlier test would show up as running operations here. The operation states
    // test, for one, ends with host 2 still marked, and that mark would last for minutes.
    for (int64_t id = 1; id <= 4; ++id) ASSERT_TRUE(keys_.Delete(OperationKey(id)).ok());
    // A lock left behind would make Mark write nothing and SplitBusy report every host free.
    ASSERT_TRUE(keys_.Delete(kOperationLockKey).ok());
  }
  void TearDown() override {
    hosts_.reset();
    nacos_.reset();
    fs::remove(inventory_);
    StoreTest::TearDown();
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next request finds the whole text.
  void WriteInventory(const std::string& text) { std::ofstream(inventory_, std::ios::trunc) << text; }
  // Starts from kInventory each time, not from the file as it stands, so one override is in force
  // at a time: overriding a second path brings the first one back to its normal answers.
  void Override(const std::string& path, int status, const std::string& body) {
    nlohmann::json inv = nlohmann::json::parse(kInventory);
    inv["replies"][path] = {{"status", status}, {"body", body}};
    WriteInventory(inv.dump());
  }
  nlohmann::ordered_json Recorded(const std::string& what) {
    auto r = testing_support::Request("127.0.0.1:" + std::to_string(hosts_port_), "GET", "/_standin/" + what);
    return nlohmann::ordered_json::parse(r.body);
  }
  // The ASSERT here ends only this helper: after a failure the calling test carries on, already
  // marked as failed.
  void Register(int64_t host_id, const std::string& ip) {
    model::MonitorOptResponse r;
    r.host_id = std::to_string(host_id);
    r.ip = ip;
    ASSERT_TRUE(store::MonitorHostStore(Pool()).Register("1.5.0", r).ok());
  }

  std::shared_ptr<nacos::Naming> naming_;
  std::shared_ptr<clients::HostsService> hosts_service_;
  std::shared_ptr<storage::RedisClient> redis_;
  // The lambda looks up redis_ at each use, so keys_ can be built with the fixture although the
  // client is connected only in SetUp.
  storage::RedisKeys keys_{[this] { return redis_; }};
  // Built from keys_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  OperationStates states_{keys_};
  std::shared_ptr<HostViews> views_;
  fs::path inventory_;
  int nacos_port_ = 0, hosts_port_ = 0;
  std::unique_ptr<ChildProcess> nacos_, hosts_;
};

// The client passes on any reply that decodes, whatever its HTTP status or code, and reports the
// others as unavailable. Judging the code is left to the views, as the last check shows.
TEST_F(PlatformTest, HostListsSendTheFilterAndJudgeOnlyTheCode) {
  auto all = hosts_service_->HostLists("tok-admin", "");
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ((*all)->code, "0");
  EXPECT_EQ((*all)->results.size(), 4u);
  // The quotes must reach the service intact: host 3 is an Ubuntu too, and only host 4 has the
  // quoted word.
  auto quoted = hosts_service_->HostLists("tok-admin", R"x(Ubuntu "LTS")x");
  ASSERT_EQ((*quoted)->results.size(), 1u);
  EXPECT_EQ((*quoted)->results[0].host_id, 4);
  // Part of a value is enough to match: "aarch" finds the aarch64 of host 2.
  EXPECT_EQ((*hosts_service_->HostLists("tok-admin", "aarch"))->results.size(), 1u);

  struct Case {
    int status;
    std::string body;
    bool ok;
    const char* code;   // of a decoded reply
    const char* error;  // of a reply that does not decode; nullptr: any parser text
  } cases[] = {
      {500, R"j({"code":"0","message":"","data":{"total":0,"results":[]}})j", true, "0", nullptr},
      {200, R"j({"code":"00","message":"x","data":null})j", true, "00", nullptr},
      {200, R"j({"code":0,"message":"x"})j", false, nullptr, R"(field "code": expected a string, got the number 0)"},
      {200, R"j({"code":"0","data":{"results":[{"id":"7"}]}})j", false, nullptr,
       R"(field "data.results[0].id": expected an integer, got a string)"},
      {502, "<html>bad gateway</html>", false, nullptr, nullptr},
      {200, "", false, nullptr, "empty JSON text"},
  };
  for (const auto& c : cases) {
    Override("/api/hosts/list", c.status, c.body);
    auto r = hosts_service_->HostLists("tok-admin", "");
    // An ASSERT, because the branches below read either the value or the error and only one of
    // them is there.
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ((*r)->code, c.code);
    } else if (c.error) {
      EXPECT_EQ(r.status(), UnavailableError(c.error)) << c.body;  // the hosts service is failing
    } else {
      EXPECT_EQ(r.status().code(), StatusCode::kUnavailable) << c.body;
    }
  }
  Override("/api/hosts/list", 200, R"({"code":"00","message":"not zero","data":null})");
  // HostLists let code "00" through in the table above, but the view wants exactly "0" and turns
  // the reply's message into its error.
  EXPECT_EQ(views_->AllMonitored("tok-admin", "").status(), UnavailableError("not zero"));
}

// A part of a reply with the wrong shape fails the call: read as an empty part it would show
// hosts as missing, or a failed log update as done.
TEST_F(PlatformTest, RepliesOfTheWrongShapeAreDecodingFailures) {
  // Each lambda reduces its call to a Status, so that calls with different result types fit one
  // table.
  auto host_lists = [&] { return hosts_service_->HostLists("tok-admin", "").status(); };
  auto batches = [&] { return hosts_service_->Batches("tok-admin").status(); };
  auto batch_hosts = [&] { return hosts_service_->BatchHosts("tok-admin", "5").status(); };
  auto log_update = [&] { return hosts_service_->UpdateScriptLog("tok-admin", model::UpdateSubLog{}); };
  struct Case {
    const char* path;
    std::function<Status()> call;
    const char* body;
    const char* error;
  } cases[] = {
      {"/api/hosts/list", host_lists, R"({"code":"0","data":{"results":[{"id":1},2]}})",
       R"(field "data.results[1]": expected an object, got the number 2)"},
      {"/api/hosts/list", host_lists, R"({"code":"0","data":{"results":[null]}})",
       R"(field "data.results[0]": expected an object, got null)"},
      {"/api/hosts/list", host_lists, R"({"code":"0","data":{"results":{"id":1}}})",
       R"(field "data.results": expected an array, got an object)"},
      {"/api/hosts/list", host_lists, R"({"code":"0","data":[{"id":1}]})",
       R"(field "data": expected an object, got an array)"},
      {"/api/hosts/list", host_lists, R"({"code":"0","data":{"results":[{"ip":10}]}})",
       R"(field "data.results[0].ip": expected a string, got the number 10)"},
      {"/api/batches", batches, R"({"code":"0","data":{"results":[{"id":5,"name":"web"},"web"]}})",
       R"(field "data.results[1]": expected an object, got a string)"},
      {"/api/batches/ipList", batch_hosts, R"({"code":"0","data":{"total":1,"results":[[1]]}})",
       R"(field "data.results[0]": expected an object, got an array)"},
      {"/api/hosts/runScript/logUpdate", log_update, R"({"code":"0","message":"","data":"done"})",
       R"(field "data": expected an object, got a string)"},
      {"/api/hosts/runScript/logUpdate", log_update, R"({"code":"0","message":"","data":{"detail":true}})",
       R"(field "data.detail": expected a string, got a boolean)"},
  };
  // The expected errors name the place by path with indexes from zero: in results [{"id":1},2] the
  // number is data.results[1]. The good element before it does not save the reply, as one bad
  // element fails the whole call.
  for (const auto& c : cases) {
    Override(c.path, 200, c.body);
    EXPECT_EQ(c.call(), UnavailableError(c.error)) << c.path << " " << c.body;  // the hosts service is failing
  }
  // Null, as everywhere in these replies, leaves a part empty.
  Override("/api/batches", 200, R"({"code":"0","data":{"total":0,"results":null}})");
  auto none = hosts_service_->Batches("tok-admin");
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->results.empty());
}

TEST_F(PlatformTest, BatchesScriptRunsAndLogUpdates) {
  auto batches = hosts_service_->Batches("tok-ops");
  ASSERT_TRUE(batches.ok());
  ASSERT_EQ(batches->results.size(), 1u);
  EXPECT_EQ(batches->results[0].batch_name, "web");
  auto members = hosts_service_->BatchHosts("tok-admin", "5");
  ASSERT_TRUE(members.ok());
  EXPECT_EQ(members->results.size(), 2u);

  ASSERT_TRUE(hosts_service_->RunScripts({"tok-ops", 300, "127.0.0.1:8000", "1", "task-1", {1, 2}, "bash x.sh"}).ok());
  auto runs = Recorded("runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["headerToken"], "tok-ops");
  // The token travels in the body as well as in the header. Comparing the dumped text also pins
  // the order and types of the fields: type is a string, timeout a number.
  EXPECT_EQ(runs[0]["body"].dump(),
            R"({"AuthToken":"tok-ops","timeout":300,"webIp":"127.0.0.1:8000","type":"1","taskId":"task-1","hostIds":[1,2],"command":"bash x.sh"})");

  ASSERT_TRUE(hosts_service_->UpdateScriptLog("tok-ops", model::UpdateSubLog{"s1", "out", "成功"}).ok());
  EXPECT_EQ(Recorded("logupdates")[0]["body"]["status"], "成功");
  Override("/api/hosts/runScript/logUpdate", 200, R"({"code":"1","message":"no such log"})");
  // Unlike a script run, a log update is judged by the code in its reply: "1" is a failure that
  // carries the service's message.
  EXPECT_EQ(hosts_service_->UpdateScriptLog("t", {}), UnavailableError("no such log"));
  // This override also drops the one for logUpdate, so no further log update check can rely on it.
  Override("/api/hosts/runScript", 500, "<html>");
  EXPECT_TRUE(hosts_service_->RunScripts({"t", 300, "w", "1", "x", {1}, "c"}).ok());  // any reply is success
}

// The views join two sources: the rows in PostgreSQL say which hosts have a monitor agent, and the
// hosts service says which hosts a token may see. A host needs both to appear as monitored, and
// its running operation is added from Redis.
TEST_F(PlatformTest, ViewsMergeRowsWithWhatEachTokenSees) {
  Register(1, "127.0.0.100");
  Register(3, "127.0.0.3");
  // Gives host 1 a second row and adds host 99, which the inventory does not know.
  db_.Psql("INSERT INTO monitor_host_lists (host_id, ip, monitor_version) VALUES (1, 'old', '1.0'), (99, '127.0.0.99', '1')");
  ASSERT_TRUE(states_.Mark({1}, kStatusUpdating).ok());

  auto ops = views_->Monitored("tok-ops", "", {}, true);
  ASSERT_TRUE(ops.ok()) << ops.status().message();
  ASSERT_EQ(ops->total, 2);  // two rows of host 1: two entries; host 99 is nobody's
  EXPECT_EQ(ops->items[0].ip, "127.0.0.100");
  EXPECT_EQ(ops->items[0].monitor_agent_status, "正在升级");
  // Collects the keys in output order, so that a field added, renamed or moved in the JSON fails
  // the test.
  std::vector<std::string> keys;
  nlohmann::ordered_json first = model::ToJson(ops->items[0]);
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "hostId", "ip", "deptName", "operatingSystem", "version",
                                            "architecture", "monitorVersion", "monitorAgentStatus", "registTime",
                                            "agentStatus"}));
  // What the token sees less what has a row: hosts 1 and 2 without host 1 leave host 2.
  auto not_installed = views_->WithoutAgent("tok-ops", "", {}, true);
  ASSERT_EQ(not_installed->total, 1);
  EXPECT_EQ(not_installed->items[0].host_id, 2);

  auto dev_ips = views_->PermittedAddresses("tok-dev");
  EXPECT_EQ(dev_ips.value(), std::vector<std::string>{"127.0.0.3"});
  auto dev_rest = views_->WithoutAgent("tok-dev", "", {}, true);
  ASSERT_EQ(dev_rest->total, 1);
  EXPECT_EQ(dev_rest->items[0].host_id, 4);
  // A filter that matches nothing gives an empty list, while the unknown token below gives an
  // error.
  EXPECT_TRUE(views_->AllMonitored("tok-dev", "no-such-text")->empty());
  EXPECT_FALSE(views_->PermittedAddresses("tok-unknown").ok());

  // Takes no token and goes by the rows alone. Input order and duplicates are kept: 2 is asked for
  // twice and comes back twice.
  InstalledSplit split = views_->SplitInstalled({2, 1, 3, 2});
  EXPECT_EQ(split.not_installed, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(split.installed, (std::vector<int64_t>{1, 3}));
}

TEST_F(PlatformTest, OperationStatesExpireOverwriteAndRespectTheLock) {
  ASSERT_TRUE(states_.Mark({1, 2}, kStatusUpdating).ok());
  EXPECT_EQ(states_.StatusOf(1).value(), "正在升级");
  // The second mark replaces the first, so a host has one operation at a time.
  ASSERT_TRUE(states_.Mark({1}, kStatusRemoving).ok());
  EXPECT_EQ(states_.StatusOf(1).value(), "正在卸载");
  auto ttl = redis_->Do({"TTL", OperationKey(1)});
  // In seconds, with some slack for a slow run. Redis answers -1 for a key that has no expiry, so
  // a mark that would stay forever fails here too.
  EXPECT_GT(ttl->integer, 290);
  auto raw = keys_.GetJson(OperationKey(1));
  // A date and time with an optional fraction of up to nine digits and a zone, either Z or an
  // offset such as +08:00. regex_match demands that the whole text fits.
  EXPECT_TRUE(std::regex_match((*raw.value())["Time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")));

  // Both halves keep the order of the input: 1, 3, 2 gives busy 1, 2 and free 3.
  BusySplit split = states_.SplitBusy({1, 3, 2});
  EXPECT_EQ(split.busy, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(split.free, (std::vector<int64_t>{3}));
  ASSERT_TRUE(states_.Clear("1").ok());
  // Clearing a host that has no mark is a success, so a repeated clear does no harm.
  ASSERT_TRUE(states_.Clear("1").ok());
  EXPECT_EQ(states_.StatusOf(1).value(), "");

  // Another instance holds the lock: nothing is written, everything reads free.
  std::shared_ptr<storage::RedisClient> another = storage::ConnectRedis(testing_support::StandaloneRedis()).value();
  // A client of its own has a lock value of its own, so states_ cannot take or release this lock
  // as if it were its own.
  storage::RedisKeys another_instance([another] { return another; });
  ASSERT_TRUE(another_instance.TryLock(kOperationLockKey, 60s).value());
  // The status is still ok, so a caller cannot tell from it that the mark was skipped.
  ASSERT_TRUE(states_.Mark({3}, kStatusUpdating).ok());
  EXPECT_EQ(states_.StatusOf(3).value(), "");
  // Host 2 still carries its mark from the start of the test, yet it reads as free while the lock
  // is held elsewhere.
  BusySplit locked = states_.SplitBusy({2, 3});
  EXPECT_TRUE(locked.busy.empty());
  EXPECT_EQ(locked.free, (std::vector<int64_t>{2, 3}));
  ASSERT_TRUE(states_.Clear("2").ok());
  // The clear above reported success but left the mark in place, because it too needs the lock.
  EXPECT_EQ(states_.StatusOf(2).value(), "正在升级");
  ASSERT_TRUE(another_instance.ReleaseLock(kOperationLockKey).ok());
  EXPECT_TRUE(states_.SplitBusy({}).busy.empty());
}

TEST_F(PlatformTest, TargetGroupsListEveryHostThenEachRule) {
  ScrapeTargets targets{store::ScrapeTargetStore(Pool())};
  auto empty = targets.Current();
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  // With no hosts and no rules there is still the group of all hosts, its targets null rather than
  // an empty array.
  EXPECT_EQ((*empty)->json, R"([{"targets":null,"labels":{"group":"","userName":"","departmentName":""}}])");

  Register(1, "127.0.0.100");
  Register(3, "127.0.0.3");
  for (const char* name : {"cpu", "mem"}) {
    model::Rule r;
    r.alert_name = name;
    // Differs from the name on purpose of the check below: the group label must come from
    // alert_label, as in "label-cpu", not from alert_name.
    r.alert_label = std::string("label-") + name;
    r.user_name = "alice";
    r.department_name = "ops";
    r.alert_targets = std::vector<model::RuleTarget>{{0, 0, "127.0.0.100", 1}};
    ASSERT_TRUE(store::RuleStore(Pool()).Add(r).ok());
  }
  model::Rule bare;
  bare.alert_name = "bare";
  ASSERT_TRUE(store::RuleStore(Pool()).Add(bare).ok());
  // Until a change is marked (or noticed by the watcher, not started here) the answer stays.
  EXPECT_EQ(targets.Current().value(), *empty);
  targets.MarkChanged();
  auto groups = targets.Current();
  ASSERT_TRUE(groups.ok()) << groups.status().message();
  EXPECT_GT((*groups)->version, (*empty)->version);  // the tables' trigger counted the changes
  // The first group holds every registered host with port 9100 added and has blank labels. The
  // rules follow, last added first: bare, which has no targets, then mem, then cpu.
  EXPECT_EQ((*groups)->json,
            R"([{"targets":["127.0.0.3:9100","127.0.0.100:9100"],"labels":{"group":"","userName":"","departmentName":""}},)"
            R"({"targets":null,"labels":{"group":"","userName":"","departmentName":""}},)"
            R"({"targets":["127.0.0.100:9100"],"labels":{"group":"label-mem","userName":"alice","departmentName":"ops"}},)"
            R"({"targets":["127.0.0.100:9100"],"labels":{"group":"label-cpu","userName":"alice","departmentName":"ops"}}])");

  // Rules that cannot be read fail the list, and the next call reads again.
  db_.Psql("ALTER TABLE rules RENAME TO rules_away");
  targets.MarkChanged();
  auto failed = targets.Current();
  // Renamed back before the checks, since the last call needs the table again.
  db_.Psql("ALTER TABLE rules_away RENAME TO rules");
  EXPECT_EQ(failed.status().code(), StatusCode::kUnavailable) << failed.status().message();
  // No MarkChanged comes before this call: a failed read must leave the change pending, or the
  // list would not recover by itself.
  EXPECT_EQ(targets.Current().value()->json, (*groups)->json);
}

// The calls at once are bounded: beyond the budget a call is refused without being sent.
TEST_F(PlatformTest, CallsBeyondTheBudgetAreRefusedWithoutBeingSent) {
  auto budget = std::make_shared<base::WorkBudget>("hosts service calls", 1, 0, 100ms);
  clients::HostsService hosts_service(naming_, clients::HostsServiceSettings{500ms, budget});
  // The ticket must stay in a named variable until the check is done, as the place is taken only
  // while the ticket lives.
  Result<base::WorkBudget::Ticket> held = budget->Enter();  // the one place, taken by a stalled call
  ASSERT_TRUE(held.ok());
  // The code differs from the unavailable one used for a failing service, so callers can tell a
  // full budget from an outage.
  EXPECT_EQ(hosts_service.HostLists("tok", "").status(),
            ResourceExhaustedError("hosts service calls: 1 running and 0 waiting, try again later"));
}

TEST_F(PlatformTest, AnAbsentOrHangingHostsServiceEndsInAnError) {
  clients::HostsService hosts_service(naming_, clients::HostsServiceSettings{500ms, nullptr});
  // A service that accepts and never answers.
  int silent = FreePort();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(silent));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept call is needed: the kernel completes connections into the backlog, so a client
  // connects and sends, then waits for a reply that never comes.
  listen(fd, 8);
  hosts_.reset();  // deregisters the stand-in
  EXPECT_EQ(hosts_service.HostLists("tok-admin", "").status(), UnavailableError("healthy instance list is empty!"));
  nacos::Service gateway;
  gateway.name = clients::kGatewayService;
  gateway.nodes.push_back({"g", "127.0.0.1:" + std::to_string(silent), {}});
  ASSERT_TRUE(naming_->Register(gateway, {}).ok());
  auto start = std::chrono::steady_clock::now();
  auto hung = hosts_service.HostLists("tok-admin", "");
  EXPECT_FALSE(hung.ok());
  // Far above the 500 ms in the settings, to leave room for a slow machine, yet low enough to
  // catch a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Closed only after the call: without the listening socket the connection would be refused at
  // once and nothing would hang.
  close(fd);
}

}  // namespace
}  // namespace qpm::service
