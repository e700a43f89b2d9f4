// Redis set-up and primitives against real Redis servers, standalone and through sentinels.
#include <gtest/gtest.h>

#include <thread>

#include "dbmanager/redis.h"
#include "global/global.h"
#include "integration/neighbours.h"
#include "utils/uuid.h"

namespace qpm::dbmanager {
namespace {
using namespace std::chrono_literals;

class RedisTest : public testing::TestWithParam<bool> {  // true: through the sentinels
 protected:
  void SetUp() override {
    config::RedisServer conf = GetParam() ? testing_support::SentinelRedis() : testing_support::StandaloneRedis();
    ASSERT_FALSE(RedisInit(conf).has_value());
    prefix_ = "test:" + utils::NewUUID() + ":";
  }
  void TearDown() override { global::Redis.Store(nullptr); }
  std::string prefix_;
};

TEST_P(RedisTest, LockIsTakenOnceAndReleasedOnlyByItsOwner) {
  std::string key = prefix_ + "lock";
  EXPECT_TRUE(GetLock(key, "owner", 60s).value);
  EXPECT_FALSE(GetLock(key, "other", 60s).value);
  EXPECT_FALSE(ReleaseLock(key, "other").has_value());  // a foreign value keeps the lock
  EXPECT_TRUE(IsExistKey(key));
  EXPECT_FALSE(GetLock(key, "owner", 60s).value);
  EXPECT_FALSE(ReleaseLock(key, "owner").has_value());
  EXPECT_FALSE(IsExistKey(key));
  EXPECT_TRUE(GetLock(key, "owner", 60s).value);
  EXPECT_TRUE(GetLock(prefix_ + "short", "v", 100ms).value);
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(GetLock(prefix_ + "short", "v", 100ms).value);  // expired
}

TEST_P(RedisTest, ValuesAreJsonWithExpiryAndOverwrite) {
  std::string key = prefix_ + "value";
  auto missing = Get(key);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value.has_value());
  ASSERT_FALSE(SetNX(key, {{"state", "installing"}}, 300s).has_value());
  ASSERT_FALSE(SetNX(key, {{"state", "done"}}, 1s).has_value());
  auto got = Get(key);
  ASSERT_TRUE(got.ok() && got.value.has_value());
  EXPECT_EQ((*got.value)["state"], "done");
  std::this_thread::sleep_for(1300ms);
  EXPECT_FALSE(IsExistKey(key));  // the overwrite brought its own expiry

  auto client = global::Redis.Load();
  ASSERT_TRUE(client->Do({"SET", key, "not json"}).ok());
  auto bad = Get(key);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(Delete(key).has_value());
  EXPECT_FALSE(IsExistKey(key));
  EXPECT_FALSE(Delete(key).has_value());  // absent: still success
}

TEST_P(RedisTest, ManyThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (GetLock(prefix_ + "contended", "t" + std::to_string(t), 60s).value) ++taken;
        SetNX(prefix_ + "k" + std::to_string(t), i, 60s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(*Get(prefix_ + "k3").value, 49);
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Sentinel" : "Standalone"; });

TEST(RedisInit, RefusesUnknownModesAndUnreachableServers) {
  config::RedisServer conf = testing_support::StandaloneRedis();
  conf.Mode = "Standalone";
  Status err = RedisInit(conf);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "unsupported Redis mode: Standalone");

  conf = testing_support::StandaloneRedis();
  conf.DialTimeout = 0;  // a missing dialTimeout fails the check at once
  EXPECT_EQ(RedisInit(conf), Status(Error("context deadline exceeded")));

  conf.Host = "127.0.0.1:1";
  conf.DialTimeout = 2'000'000'000;
  auto start = std::chrono::steady_clock::now();
  err = RedisInit(conf);
  ASSERT_TRUE(err.has_value());
  EXPECT_LE(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_NE(err->Text().find("connection refused"), std::string::npos) << err->Text();

  conf = testing_support::StandaloneRedis();
  conf.Password = "wrong";
  err = RedisInit(conf);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(global::Redis.Load(), nullptr);
}

TEST(RedisInit, EachInitDrawsANewLockValue) {
  ASSERT_FALSE(RedisInit(testing_support::StandaloneRedis()).has_value());
  std::string first = LockValue();
  ASSERT_FALSE(RedisInit(testing_support::StandaloneRedis()).has_value());
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(LockValue(), first);
  global::Redis.Store(nullptr);
  EXPECT_EQ(GetLock("x", "y", 1s).err, Status(Error("redis client is not initialized")));
}

// Runs last in its binary: it moves the master role to the replica.
TEST(RedisSentinel, PrimitivesKeepWorkingAfterAFailover) {
  ASSERT_FALSE(RedisInit(testing_support::SentinelRedis()).has_value());
  std::string key = "failover:" + utils::NewUUID();
  ASSERT_TRUE(GetLock(key, "v", 60s).value);

  config::RedisServer conf = testing_support::SentinelRedis();
  RedisOptions o;
  o.address = conf.SentinelHosts;
  o.password = conf.Password;
  RedisClient sentinel(o);
  auto before = sentinel.Do({"SENTINEL", "get-master-addr-by-name", conf.MasterName});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(sentinel.Do({"SENTINEL", "FAILOVER", conf.MasterName}).ok());
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = sentinel.Do({"SENTINEL", "get-master-addr-by-name", conf.MasterName});
    moved = now.ok() && now.value.elements[1].str != before.value.elements[1].str;
  }
  ASSERT_TRUE(moved);
  // The lock written before the failover reached the replica that is now the master.
  bool works = false;
  for (int i = 0; i < 50 && !works; ++i) {
    auto r = GetLock(key + ":after", "v", 60s);
    works = r.ok() && r.value;
    if (!works) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(works);
  EXPECT_TRUE(IsExistKey(key));
  EXPECT_FALSE(ReleaseLock(key, "v").has_value());
  EXPECT_FALSE(IsExistKey(key));
  global::Redis.Store(nullptr);
}

}  // namespace
}  // namespace qpm::dbmanager
