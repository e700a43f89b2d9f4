// Redis set-up and primitives against real Redis servers, standalone and through sentinels.
#include <gtest/gtest.h>

#include <thread>

#include "app/storage_setup.h"
#include "storage/redis.h"
#include "integration/neighbours.h"
#include "integration/wait.h"
#include "base/uuid.h"

namespace qpm::storage {
namespace {
using namespace std::chrono_literals;

class RedisTest : public testing::TestWithParam<bool> {  // true: through the sentinels
 protected:
  void SetUp() override {
    config::RedisServer conf = GetParam() ? testing_support::SentinelRedis() : testing_support::StandaloneRedis();
    ASSERT_TRUE(app::InstallRedis(live_, conf).ok());
    prefix_ = "test:" + base::NewUUID() + ":";
  }
  void TearDown() override { live_.redis.Store(nullptr); }

  // Another instance: a client of its own, so a lock value of its own.
  RedisKeys OtherInstance() {
    config::RedisServer conf = GetParam() ? testing_support::SentinelRedis() : testing_support::StandaloneRedis();
    std::shared_ptr<RedisClient> other = MakeRedisClient(conf).value();
    return RedisKeys([other] { return other; });
  }

  app::LiveValues live_;
  RedisKeys keys_{live_.Redis()};
  std::string prefix_;
};

TEST_P(RedisTest, LockIsTakenOnceAndReleasedOnlyByItsOwner) {
  std::string key = prefix_ + "lock";
  RedisKeys other = OtherInstance();
  EXPECT_TRUE(keys_.TryLock(key, 60s).value());
  EXPECT_FALSE(other.TryLock(key, 60s).value());
  EXPECT_TRUE(other.ReleaseLock(key).ok());  // another instance's release keeps the lock
  EXPECT_TRUE(keys_.Exists(key));
  EXPECT_FALSE(keys_.TryLock(key, 60s).value());
  EXPECT_TRUE(keys_.ReleaseLock(key).ok());
  EXPECT_FALSE(keys_.Exists(key));
  EXPECT_TRUE(other.TryLock(key, 60s).value());
  EXPECT_FALSE(keys_.TryLock(key, 60s).value());

  // A lock ends by itself after its expiry: held meanwhile, then gone, then free to take.
  std::string short_lock = prefix_ + "short";
  EXPECT_TRUE(keys_.TryLock(short_lock, 2s).value());
  EXPECT_FALSE(keys_.TryLock(short_lock, 2s).value());
  auto ttl = live_.redis.Load()->Do({"PTTL", short_lock});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 2000);
  EXPECT_TRUE(testing_support::WaitFor([&] { return !keys_.Exists(short_lock); }, 10s)) << "held long after its 2 s";
  EXPECT_TRUE(keys_.TryLock(short_lock, 2s).value());
}

TEST_P(RedisTest, ValuesAreJsonWithExpiryAndOverwrite) {
  std::string key = prefix_ + "value";
  auto missing = keys_.GetJson(key);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(keys_.SetJson(key, {{"state", "installing"}}, 300s).ok());
  ASSERT_TRUE(keys_.SetJson(key, {{"state", "done"}}, 2s).ok());
  auto got = keys_.GetJson(key);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got.value())["state"], "done");
  // The overwrite brought its own expiry, not the five minutes of the first value.
  auto ttl = live_.redis.Load()->Do({"PTTL", key});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 2000);
  EXPECT_TRUE(testing_support::WaitFor([&] { return !keys_.Exists(key); }, 10s)) << "still there long after its 2 s";

  auto client = live_.redis.Load();
  ASSERT_TRUE(client->Do({"SET", key, "not json"}).ok());
  auto bad = keys_.GetJson(key);
  EXPECT_EQ(bad.status().code(), StatusCode::kInternal);
  EXPECT_TRUE(keys_.Delete(key).ok());
  EXPECT_FALSE(keys_.Exists(key));
  EXPECT_TRUE(keys_.Delete(key).ok());  // absent: still success
}

TEST_P(RedisTest, ManyThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (keys_.TryLock(prefix_ + "contended", 60s).value()) ++taken;
        EXPECT_TRUE(keys_.SetJson(prefix_ + "k" + std::to_string(t), i, 60s).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(*keys_.GetJson(prefix_ + "k3").value(), 49);
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Sentinel" : "Standalone"; });

TEST(RedisInit, RefusesUnknownModesAndUnreachableServers) {
  app::LiveValues live;
  config::RedisServer conf = testing_support::StandaloneRedis();
  conf.mode = "Standalone";
  EXPECT_EQ(app::InstallRedis(live, conf), InvalidInputError("unsupported Redis mode: Standalone"));

  conf = testing_support::StandaloneRedis();
  conf.dial_timeout = 0;  // a missing dialTimeout fails the check at once
  EXPECT_EQ(app::InstallRedis(live, conf), UnavailableError("context deadline exceeded"));

  conf.host = "127.0.0.1:1";
  conf.dial_timeout = 2'000'000'000;
  auto start = std::chrono::steady_clock::now();
  Status err = app::InstallRedis(live, conf);
  ASSERT_FALSE(err.ok());
  EXPECT_LE(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(err.code(), StatusCode::kUnavailable);
  EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();

  conf = testing_support::StandaloneRedis();
  conf.password = "wrong";
  err = app::InstallRedis(live, conf);
  EXPECT_EQ(err.code(), StatusCode::kUnavailable) << err.message();
  EXPECT_EQ(live.redis.Load(), nullptr);
}

TEST(RedisInit, EachInitDrawsANewLockValue) {
  app::LiveValues live;
  ASSERT_TRUE(app::InstallRedis(live, testing_support::StandaloneRedis()).ok());
  std::string first = live.redis.Load()->LockValue();
  ASSERT_TRUE(app::InstallRedis(live, testing_support::StandaloneRedis()).ok());
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(live.redis.Load()->LockValue(), first);
  live.redis.Store(nullptr);
  EXPECT_EQ(RedisKeys(live.Redis()).TryLock("x", 1s).status(), UnavailableError("redis client is not initialized"));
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
  o.address = conf.sentinel_hosts;
  o.password = conf.password;
  RedisClient sentinel(o);
  ASSERT_TRUE(testing_support::WaitFor([&] { return AtRest(sentinel, conf.master_name); }, 60s))
      << "the master and its replica never came to rest";

  app::LiveValues live;
  ASSERT_TRUE(app::InstallRedis(live, conf).ok());
  RedisKeys keys(live.Redis());
  std::string key = "failover:" + base::NewUUID();
  ASSERT_TRUE(keys.TryLock(key, 60s).value());
  // The replica has the lock before it is promoted.
  auto acknowledged = live.redis.Load()->Do({"WAIT", "1", "10000"});
  ASSERT_TRUE(acknowledged.ok());
  ASSERT_EQ(acknowledged->integer, 1);

  auto before = sentinel.Do({"SENTINEL", "get-master-addr-by-name", conf.master_name});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(sentinel.Do({"SENTINEL", "FAILOVER", conf.master_name}).ok());
  ASSERT_TRUE(testing_support::WaitFor([&] {
    auto now = sentinel.Do({"SENTINEL", "get-master-addr-by-name", conf.master_name});
    return now.ok() && now->elements[1].str != before->elements[1].str;
  })) << "the master role never moved";
  // The lock written before the failover is on the replica that is now the master.
  EXPECT_TRUE(testing_support::WaitFor([&] {
    auto r = keys.TryLock(key + ":after", 60s);
    return r.ok() && r.value();
  })) << "no lock could be taken after the failover";
  EXPECT_TRUE(keys.Exists(key));
  EXPECT_TRUE(keys.ReleaseLock(key).ok());
  EXPECT_FALSE(keys.Exists(key));
  EXPECT_TRUE(keys.ReleaseLock(key + ":after").ok());
  live.redis.Store(nullptr);
  EXPECT_TRUE(testing_support::WaitFor([&] { return AtRest(sentinel, conf.master_name); }, 60s))
      << "the pair did not come to rest after the failover";
}

}  // namespace
}  // namespace qpm::storage
