/*
 * Checks a cache that answers a key by calling the function handed to Get and keeps that answer
 * for a limited time. Each test counts how often its function runs or has it return a rising
 * number, so a repeated number shows a kept answer and a new one shows a fresh call. Between them
 * they cover callers that share one running call, expiry, failures, and the limit on entries. Some
 * tests rely on real sleeps, so their times to live and pauses must stay clearly apart.
 */
#include "base/short_lived_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qpm::base {
namespace {

using namespace std::chrono_literals;

TEST(ShortLivedCache, CallersAskingAtOnceShareOneAnswer) {
  ShortLivedCache<int> cache(10s, 16);
  std::atomic<int> asked{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto ask = [&]() -> Result<int> {
    ++asked;
    // Holds the first call open until all the callers have come. Once the promise is set, later
    // waits return at once, so ask can be used again below.
    released.wait();
    return 7;
  };
  std::vector<std::future<Result<ShortLivedCache<int>::Shared>>> callers;
  for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [&] { return cache.Get("k", ask); }));
  std::this_thread::sleep_for(100ms);  // all eight are in Get by now
  release.set_value();
  for (auto& caller : callers) {
    auto answer = caller.get();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(**answer, 7);
  }
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(**cache.Get("k", ask), 7);
  EXPECT_EQ(asked.load(), 1);
  // Another key is asked on its own.
  EXPECT_EQ(**cache.Get("other", ask), 7);
  EXPECT_EQ(asked.load(), 2);
}

TEST(ShortLivedCache, AnAnswerIsAskedAgainOnceItsTimeIsOver) {
  ShortLivedCache<int> cache(50ms, 16);
  int asked = 0;
  auto ask = [&]() -> Result<int> { return ++asked; };
  EXPECT_EQ(**cache.Get("k", ask), 1);
  EXPECT_EQ(**cache.Get("k", ask), 1);
  // 80 ms is well past the 50 ms the answer lives.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(**cache.Get("k", ask), 2);
}

TEST(ShortLivedCache, FailuresAndExceptionsAreNotKept) {
  ShortLivedCache<int> cache(10s, 16);
  int asked = 0;
  auto failing = [&]() -> Result<int> {
    ++asked;
    return UnavailableError("hosts service down");
  };
  EXPECT_EQ(cache.Get("k", failing).status(), UnavailableError("hosts service down"));
  EXPECT_EQ(cache.Get("k", failing).status(), UnavailableError("hosts service down"));
  // Two calls for two Gets: the first failure was handed on but not stored.
  EXPECT_EQ(asked, 2);
  auto throwing = [&]() -> Result<int> { throw std::runtime_error("boom"); };
  EXPECT_THROW(cache.Get("k", throwing), std::runtime_error);
  // The key is not left waiting for an answer that never comes.
  EXPECT_EQ(**cache.Get("k", [] { return Result<int>(3); }), 3);
}

TEST(ShortLivedCache, KeepsAtMostItsEntriesAndNothingWithoutATimeToLive) {
  ShortLivedCache<int> cache(10s, 2);
  int asked = 0;
  auto ask = [&]() -> Result<int> { return ++asked; };
  EXPECT_EQ(**cache.Get("a", ask), 1);
  // Gives the entries different ages, so that it is certain which one is the oldest.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(**cache.Get("b", ask), 2);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(**cache.Get("c", ask), 3);  // "a", the oldest, goes
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(**cache.Get("c", ask), 3);
  EXPECT_EQ(**cache.Get("b", ask), 2);
  // The count goes on to 4 because "a" was dropped and had to be asked again.
  EXPECT_EQ(**cache.Get("a", ask), 4);

  // With a time to live of zero, each Get in a row asks anew.
  ShortLivedCache<int> off(0ms, 2);
  int asked_off = 0;
  auto ask_off = [&]() -> Result<int> { return ++asked_off; };
  EXPECT_EQ(**off.Get("a", ask_off), 1);
  EXPECT_EQ(**off.Get("a", ask_off), 2);
}

}  // namespace
}  // namespace qpm::base
