// The Nacos client against the Nacos stand-in.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "integration/http_client.h"
#include "integration/process.h"
#include "nacos/config_center.h"
#include "nacos/naming.h"
#include "nacos/transport.h"
#include "nacos/remote_config.h"

namespace qpm::nacos {
namespace {
using namespace std::chrono_literals;

// Runs the Nacos client against a Python server process, started afresh by each test that needs
// one, so documents and instances do not carry over. Connect opens a transport with the
// credentials, and the configuration and naming clients are built on top of such a transport.
// Tests write through a client and read back through the same one to see what the server kept. The
// address list test needs no server: it checks parsing and the opening of a transport alone.
class StandIn {
 public:
  StandIn()
      : port_(testing_support::FreePort()),
        process_({"/usr/bin/python3", testing_support::SourcePath("tools/nacos_standin.py"), "--port",
                  std::to_string(port_), "--username", "nacos", "--password", "pw"},
                 port_) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Declared before process_ because members are initialised in declaration order and the command
  // line of the process already uses the port.
  int port_;
  testing_support::ChildProcess process_;
};

// Opening succeeds even with a wrong password, so value() holds here; the refused login comes to
// light at the first request, as the end of the configuration test shows.
std::shared_ptr<Transport> Connect(const StandIn& s, const std::string& password = "pw") {
  TransportOptions o;
  o.addresses = {s.Address()};
  return Transport::Open("nacos", password, o).value();
}

std::shared_ptr<ConfigCenter> Config(const StandIn& s, const std::string& password = "pw") {
  return std::make_shared<ConfigCenter>(Connect(s, password), "");
}

// Builds a service with one node. The version belongs to the service and the zone to the node;
// registration merges the two into the instance's metadata.
Service Svc(const std::string& name, const std::string& address) {
  Service s;
  s.name = name;
  s.version = "latest";
  s.nodes.push_back({"n1", address, {{"zone", "a"}}});
  return s;
}

TEST(NacosServers, AddressEntriesFollowTheListRules) {
  // An entry without a colon gets port 8848, but a colon with nothing or no number after it is
  // refused. IPv6 needs brackets, which are stripped from the host; several colons without
  // brackets are refused.
  struct Case {
    const char* entry;
    bool kept;
    const char* host;
    uint64_t port;
  } cases[] = {
      {"10.0.0.5:8848", true, "10.0.0.5", 8848}, {"10.0.0.5:x", false, "", 0},
      {"10.0.0.5", true, "10.0.0.5", 8848},      {"10.0.0.5:", false, "", 0},
      {"[::1]:8849", true, "::1", 8849},         {"a:b:c", false, "", 0},
  };
  for (const auto& c : cases) {
    ServerAddress s;
    ASSERT_EQ(ParseServerAddress(c.entry, s), c.kept) << c.entry;
    // For a refused entry only the return value counts; what the output then holds is not checked.
    if (!c.kept) continue;
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.context_path, "/nacos");
  }
  TransportOptions none;
  // The sole entry is refused, which leaves no server, and opening fails. In the next case the bad
  // entry is dropped without an error and the good one remains, so the list has size one.
  none.addresses = {"127.0.0.1:"};
  EXPECT_EQ(Transport::Open("", "", none).status(), InvalidInputError("server configs not found in properties"));
  TransportOptions one;
  one.addresses = {"127.0.0.1:8848", "127.0.0.1:x"};
  auto transport = Transport::Open("", "", one);
  ASSERT_TRUE(transport.ok());
  EXPECT_EQ((*transport)->timeout(), 1s);
  EXPECT_EQ((*transport)->servers().size(), 1u);
}

TEST(NacosClient, ConfigCentreReadsPublishesDeletesAndListens) {
  StandIn standin;
  auto client = Config(standin);
  client->SetLongPollTimeout(10s);
  // A document that does not exist reads as an empty string with an ok status, not as an error.
  // The read after the deletion relies on the same rule.
  EXPECT_EQ(client->GetConfig("missing", "DEFAULT_GROUP").value(), "");
  auto accepted = client->PublishConfig("doc", "DEFAULT_GROUP", "a: 1", "yaml");
  ASSERT_TRUE(accepted.ok());
  EXPECT_TRUE(accepted.value());
  EXPECT_EQ(client->GetConfig("doc", "DEFAULT_GROUP").value(), "a: 1");

  // The listener's thread may still deliver (the deletion below) after the test's locals are
  // gone: what it writes to is shared with it.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> contents;
  };
  auto seen = std::make_shared<Seen>();
  // Listening starts while the server holds "a: 1", so the first delivery must come from the
  // publish that follows, with "a: 2".
  ASSERT_TRUE(client->ListenConfig("doc", "DEFAULT_GROUP", [seen](auto&, auto&, auto&, const std::string& content) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->contents.push_back(content);
  }).ok());
  ASSERT_TRUE(client->PublishConfig("doc", "DEFAULT_GROUP", "a: 2", "yaml").value());
  // Waits at most about five seconds, 50 rounds of 100 ms. The lock is released before each sleep,
  // or the listener could hardly get in to add its content.
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard<std::mutex> lock(seen->mu);
      if (!seen->contents.empty()) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    EXPECT_EQ(seen->contents, std::vector<std::string>{"a: 2"});  // the content held at start is not delivered
  }
  EXPECT_TRUE(client->DeleteConfig("doc", "DEFAULT_GROUP").ok());
  EXPECT_EQ(client->GetConfig("doc", "DEFAULT_GROUP").value(), "");

  // A second client with its own transport is used, so the refused login cannot be hidden by a
  // login that the first client already has.
  auto refused = Config(standin, "wrong")->GetConfig("doc", "DEFAULT_GROUP");
  EXPECT_EQ(refused.status(), UnavailableError("nacos login failed: status 403: user not found!"));
}

TEST(NacosClient, RegistersPersistentInstancesAndFindsThem) {
  StandIn standin;
  auto client = std::make_shared<Naming>(Connect(standin));
  ASSERT_TRUE(client->Register(Svc("svc", "127.0.0.7:8080"), {}).ok());
  // Registering a second address under the same name adds an instance instead of replacing the
  // first, hence the size of two below.
  ASSERT_TRUE(client->Register(Svc("svc", "127.0.0.8:8081"), {}).ok());
  auto instances = client->SelectInstances("svc", true);
  ASSERT_EQ(instances->size(), 2u);
  EXPECT_FALSE(instances.value()[0].ephemeral);
  EXPECT_EQ(instances.value()[0].weight, 1.0);
  EXPECT_EQ(instances.value()[0].metadata, (std::map<std::string, std::string>{{"version", "latest"}, {"zone", "a"}}));

  std::set<std::string> picked;
  // One call returns a single address, so repeated picks are needed to show that both instances
  // get chosen; with an even random choice, missing one in forty is practically impossible.
  for (int i = 0; i < 40; ++i) picked.insert(client->HealthyAddress("svc").value());
  EXPECT_EQ(picked, (std::set<std::string>{"127.0.0.7:8080", "127.0.0.8:8081"}));

  ASSERT_TRUE(client->Deregister(Svc("svc", "127.0.0.7:8080")).ok());
  EXPECT_EQ(client->HealthyAddress("svc").value(), "127.0.0.8:8081");
  ASSERT_TRUE(client->Deregister(Svc("svc", "127.0.0.8:8081")).ok());
  // Once the last instance is gone the lookup returns an error, not an empty address.
  EXPECT_FALSE(client->HealthyAddress("svc").ok());

  Service no_nodes;
  no_nodes.name = "svc";
  EXPECT_EQ(client->Register(no_nodes, {}), InvalidInputError("you must deregister at least one node"));
  EXPECT_EQ(client->Register(Svc("svc", "127.0.0.7:x"), {}), InvalidInputError("address 127.0.0.7:x: invalid port \"x\""));
}

TEST(NacosClient, PublishesThePermissionDocumentAndRemovesTheOldOne) {
  StandIn standin;
  auto client = Config(standin);
  ASSERT_TRUE(client->PublishConfig(kOldPermissionConfigId, kConfigGroup, "old", "json").value());
  ASSERT_TRUE(PublishPermissionConfig(*client).ok());
  // The second run meets the new document already in place and the old one already gone, and must
  // still succeed: publishing can be repeated.
  ASSERT_TRUE(PublishPermissionConfig(*client).ok());
  EXPECT_EQ(client->GetConfig(kOldPermissionConfigId, kConfigGroup).value(), "");
  EXPECT_EQ(client->GetConfig(kPermissionConfigId, kConfigGroup).value(), PermissionConfig());
  // Finding the text at position 0 makes this a prefix check, which pins the tabs and the order of
  // the keys as well as the values.
  EXPECT_EQ(PermissionConfig().rfind("{\n\t\"version\": \"2.3.0\",\n\t\"permissions\": {\n\t\t\"menu_permissions\": [", 0), 0u);
}

}  // namespace
}  // namespace qpm::nacos
