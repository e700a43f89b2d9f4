// Redis set-up and primitives against real Redis servers, standalone and through sentinels.
#include <gtest/gtest.h>

#include <thread>

#include "app/storage_setup.h"
#include "dbmanager/redis.h"
#include "global/global.h"
#include "integration/neighbours.h"
#include "integration/wait.h"
#include "utils/uuid.h"

namespace qpm::dbmanager {
namespace {
using namespace std::chrono_literals;

class RedisTest : public testing::TestWithParam<bool> {  // true: through the sentinels
 protected:
  void SetUp() override {
    config::RedisServer conf = GetParam() ? testing_support::SentinelRedis() : testing_support::StandaloneRedis();
    ASSERT_TRUE(app::InstallRedis(conf).ok());
    prefix_ = "test:" + utils::NewUUID() + ":";
  }
  void TearDown() override { global::Redis.Store(nullptr); }
  std::string prefix_;
};

TEST_P(RedisTest, LockIsTakenOnceAndReleasedOnlyByItsOwner) {
  std::string key = prefix_ + "lock";
  EXPECT_TRUE(TryLock(key, "owner", 60s).value());
  EXPECT_FALSE(TryLock(key, "other", 60s).value());
  EXPECT_TRUE(ReleaseLock(key, "other").ok());  // a foreign value keeps the lock
  EXPECT_TRUE(IsExistKey(key));
  EXPECT_FALSE(TryLock(key, "owner", 60s).value());
  EXPECT_TRUE(ReleaseLock(key, "owner").ok());
  EXPECT_FALSE(IsExistKey(key));
  EXPECT_TRUE(TryLock(key, "owner", 60s).value());

  // A lock ends by itself after its expiry: held meanwhile, then gone, then free to take.
  std::string short_lock = prefix_ + "short";
  EXPECT_TRUE(TryLock(short_lock, "v", 2s).value());
  EXPECT_FALSE(TryLock(short_lock, "v", 2s).value());
  auto ttl = global::Redis.Load()->Do({"PTTL", short_lock});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 2000);
  EXPECT_TRUE(testing_support::WaitFor([&] { return !IsExistKey(short_lock); }, 10s)) << "held long after its 2 s";
  EXPECT_TRUE(TryLock(short_lock, "v", 2s).value());
}

TEST_P(RedisTest, ValuesAreJsonWithExpiryAndOverwrite) {
  std::string key = prefix_ + "value";
  auto missing = Get(key);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(SetWithExpiry(key, {{"state", "installing"}}, 300s).ok());
  ASSERT_TRUE(SetWithExpiry(key, {{"state", "done"}}, 2s).ok());
  auto got = Get(key);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got.value())["state"], "done");
  // The overwrite brought its own expiry, not the five minutes of the first value.
  auto ttl = global::Redis.Load()->Do({"PTTL", key});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 2000);
  EXPECT_TRUE(testing_support::WaitFor([&] { return !IsExistKey(key); }, 10s)) << "still there long after its 2 s";

  auto client = global::Redis.Load();
  ASSERT_TRUE(client->Do({"SET", key, "not json"}).ok());
  auto bad = Get(key);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Delete(key).ok());
  EXPECT_FALSE(IsExistKey(key));
  EXPECT_TRUE(Delete(key).ok());  // absent: still success
}

TEST_P(RedisTest, ManyThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (TryLock(prefix_ + "contended", "t" + std::to_string(t), 60s).value()) ++taken;
        EXPECT_TRUE(SetWithExpiry(prefix_ + "k" + std::to_string(t), i, 60s).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(*Get(prefix_ + "k3").value(), 49);
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Sentinel" : "Standalone"; });

TEST(RedisInit, RefusesUnknownModesAndUnreachableServers) {
  config::RedisServer conf = testing_support::StandaloneRedis();
  conf.Mode = "Standalone";
  EXPECT_EQ(app::InstallRedis(conf), InvalidInputError("unsupported Redis mode: Standalone"));

  conf = testing_support::StandaloneRedis();
  conf.DialTimeout = 0;  // a missing dialTimeout fails the check at once
  EXPECT_EQ(app::InstallRedis(conf), UnavailableError("context deadline exceeded"));

  conf.Host = "127.0.0.1:1";
  conf.DialTimeout = 2'000'000'000;
  auto start = std::chrono::steady_clock::now();
  Status err = app::InstallRedis(conf);
  ASSERT_FALSE(err.ok());
  EXPECT_LE(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(err.code(), StatusCode::kUnavailable);
  EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();

  conf = testing_support::StandaloneRedis();
  conf.Password = "wrong";
  err = app::InstallRedis(conf);
  EXPECT_EQ(err.code(), StatusCode::kUnavailable) << err.message();
  EXPECT_EQ(global::Redis.Load(), nullptr);
}

TEST(RedisInit, EachInitDrawsANewLockValue) {
  ASSERT_TRUE(app::InstallRedis(testing_support::StandaloneRedis()).ok());
  std::string first = LockValue();
  ASSERT_TRUE(app::InstallRedis(testing_support::StandaloneRedis()).ok());
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(LockValue(), first);
  global::Redis.Store(nullptr);
  EXPECT_EQ(TryLock("x", "y", 1s).status(), UnavailableError("redis client is not initialized"));
}

// A sentinel reply's record (a flat list of names and values) by name.
std::map<std::string, std::string> Fields(const RedisReply& record) {
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i + 1 < record.elements.size(); i += 2) fields[record.elements[i].str] = record.elements[i + 1].str;
  return fields;
}

// Whether the sentinel sees the master at rest with a replica in sync: no failover under way, so
// clients find a master and another failover finds a replica to promote.
bool AtRest(RedisClient& sentinel, const std::string& master) {
  auto about = sentinel.Do({"SENTINEL", "MASTER", master});
  if (!about.ok() || Fields(*about)["flags"] != "master") return false;
  auto replicas = sentinel.Do({"SENTINEL", "REPLICAS", master});
  if (!replicas.ok()) return false;
  for (const RedisReply& replica : replicas->elements) {
    auto fields = Fields(replica);
    if (fields["flags"] == "slave" && fields["master-link-status"] == "ok") return true;
  }
  return false;
}

// Moves the master role to the replica. It starts and ends with the pair at rest (the sentinel
// takes a few seconds to see the former master as a replica in sync), so it holds whatever ran
// before it and leaves a working pair, with the roles swapped, to whatever runs after it.
TEST(RedisSentinel, PrimitivesKeepWorkingAfterAFailover) {
  config::RedisServer conf = testing_support::SentinelRedis();
  RedisOptions o;
  o.address = conf.SentinelHosts;
  o.password = conf.Password;
  RedisClient sentinel(o);
  ASSERT_TRUE(testing_support::WaitFor([&] { return AtRest(sentinel, conf.MasterName); }, 60s))
      << "the master and its replica never came to rest";

  ASSERT_TRUE(app::InstallRedis(conf).ok());
  std::string key = "failover:" + utils::NewUUID();
  ASSERT_TRUE(TryLock(key, "v", 60s).value());
  // The replica has the lock before it is promoted.
  auto acknowledged = global::Redis.Load()->Do({"WAIT", "1", "10000"});
  ASSERT_TRUE(acknowledged.ok());
  ASSERT_EQ(acknowledged->integer, 1);

  auto before = sentinel.Do({"SENTINEL", "get-master-addr-by-name", conf.MasterName});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(sentinel.Do({"SENTINEL", "FAILOVER", conf.MasterName}).ok());
  ASSERT_TRUE(testing_support::WaitFor([&] {
    auto now = sentinel.Do({"SENTINEL", "get-master-addr-by-name", conf.MasterName});
    return now.ok() && now->elements[1].str != before->elements[1].str;
  })) << "the master role never moved";
  // The lock written before the failover is on the replica that is now the master.
  EXPECT_TRUE(testing_support::WaitFor([&] {
    auto r = TryLock(key + ":after", "v", 60s);
    return r.ok() && r.value();
  })) << "no lock could be taken after the failover";
  EXPECT_TRUE(IsExistKey(key));
  EXPECT_TRUE(ReleaseLock(key, "v").ok());
  EXPECT_FALSE(IsExistKey(key));
  EXPECT_TRUE(ReleaseLock(key + ":after", "v").ok());
  global::Redis.Store(nullptr);
  EXPECT_TRUE(testing_support::WaitFor([&] { return AtRest(sentinel, conf.MasterName); }, 60s))
      << "the pair did not come to rest after the failover";
}

}  // namespace
}  // namespace qpm::dbmanager
