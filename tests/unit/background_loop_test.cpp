#include "base/background_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace qpm::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The times the step ran, with a wait for the n-th run.
class Runs {
 public:
  void Note() {
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  // The time of run n (from 1), or nothing when it did not come within `deadline`.
  std::optional<Clock::time_point> Await(size_t n, std::chrono::milliseconds deadline = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, deadline, [&] { return times_.size() >= n; })) return std::nullopt;
    return times_[n - 1];
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

TEST(BackgroundLoop, RunsOnItsScheduleAndWhenWoken) {
  struct Case {
    const char* name;
    LoopSchedule schedule;
    bool wake;                              // woken once right after the start
    std::chrono::milliseconds first_after;  // the first run no sooner than this after the start
    std::chrono::milliseconds first_before;
    std::chrono::milliseconds second_after;  // the second no sooner than this after the first
  } cases[] = {
      {"at start, then every period", {300ms, true}, false, 0ms, 250ms, 250ms},
      {"a period after the start", {300ms}, false, 250ms, 1000ms, 250ms},
      {"woken before its first period", {1000ms}, true, 0ms, 500ms, 900ms},
      {"only when woken", {0ms}, true, 0ms, 500ms, 0ms},
  };
  for (const auto& c : cases) {
    Runs runs;
    BackgroundLoop loop(c.schedule, [&runs] { runs.Note(); });
    const auto start = Clock::now();
    loop.Start();
    if (c.wake) loop.Wake();
    auto first = runs.Await(1);
    ASSERT_TRUE(first) << c.name;
    EXPECT_GE(*first - start, c.first_after) << c.name;
    EXPECT_LT(*first - start, c.first_before) << c.name;
    if (c.schedule.period.count() > 0) {
      auto second = runs.Await(2);
      ASSERT_TRUE(second) << c.name;
      EXPECT_GE(*second - *first, c.second_after) << c.name;
    } else {
      EXPECT_FALSE(runs.Await(2, 300ms)) << c.name << ": no run unless woken";
      loop.Wake();
      EXPECT_TRUE(runs.Await(2)) << c.name;
    }
    loop.Stop();
  }
}

TEST(BackgroundLoop, AWakeDuringARunIsKeptForTheNextAndAnOverrunIsNotMadeUpInABurst) {
  struct Case {
    const char* name;
    bool keep_rate;
    bool wake_during_first;
    std::chrono::milliseconds first_takes;  // the period is 600 ms
    // The second run starts this long after the first started: at least `low`, less than `high`.
    std::chrono::milliseconds low, high;
  } cases[] = {
      {"woken while running: right after it", false, true, 300ms, 300ms, 800ms},
      {"a period after the run ended", false, false, 300ms, 900ms, 1h},
      {"an overrun is followed at once", true, false, 900ms, 900ms, 1300ms},
  };
  for (const auto& c : cases) {
    Runs runs;
    std::promise<void> first_started;
    BackgroundLoop* self = nullptr;
    BackgroundLoop loop({600ms, true, c.keep_rate}, [&] {
      const bool first = runs.Count() == 0;
      runs.Note();
      if (!first) return;
      first_started.set_value();
      self->PauseFor(c.first_takes);
    });
    self = &loop;
    loop.Start();
    first_started.get_future().wait();
    if (c.wake_during_first) loop.Wake();
    auto first = runs.Await(1), second = runs.Await(2), third = runs.Await(3);
    ASSERT_TRUE(first && second && third) << c.name;
    EXPECT_GE(*second - *first, c.low) << c.name;
    EXPECT_LT(*second - *first, c.high) << c.name;
    // No catch-up: the third comes a whole period after the second was due.
    EXPECT_GE(*third - *second, 550ms) << c.name;
    loop.Stop();
  }
}

TEST(BackgroundLoop, StopEndsPausesAndWaitsForTheRunningStep) {
  struct Case {
    const char* name;
    bool here;  // on the calling thread rather than its own
  } cases[] = {{"own thread", false}, {"calling thread", true}};
  for (const auto& c : cases) {
    std::atomic<bool> step_done{false};
    std::promise<void> in_pause;
    BackgroundLoop* self = nullptr;
    BackgroundLoop loop({1h, true}, [&] {
      in_pause.set_value();
      EXPECT_TRUE(self->PauseFor(1h)) << c.name << ": the pause ends on the stop";
      step_done = true;
    });
    self = &loop;
    std::future<void> here;
    if (c.here) {
      here = std::async(std::launch::async, [&loop] { loop.RunHere(); });
    } else {
      loop.Start();
    }
    in_pause.get_future().wait();
    EXPECT_FALSE(loop.Stopping()) << c.name;
    const auto asked = Clock::now();
    loop.Stop();
    if (c.here) {
      ASSERT_EQ(here.wait_for(5s), std::future_status::ready) << c.name;
    }
    EXPECT_TRUE(step_done) << c.name;
    EXPECT_LT(Clock::now() - asked, 5s) << c.name;
    EXPECT_TRUE(loop.Stopping()) << c.name;
    EXPECT_FALSE(loop.Running()) << c.name;
  }
}

TEST(BackgroundLoop, AStopBeforeRunningHereEndsItAtOnceAndStartRunsAgainAfterAStop) {
  Runs runs;
  BackgroundLoop loop({0ms, true}, [&runs] { runs.Note(); });
  loop.Stop();
  loop.RunHere();  // returns without a run
  EXPECT_EQ(runs.Count(), 0u);
  loop.Start();
  EXPECT_TRUE(runs.Await(1));
  EXPECT_TRUE(loop.Running());
  loop.Stop();
  loop.Start();
  EXPECT_TRUE(runs.Await(2)) << "started again after the stop";
}

}  // namespace
}  // namespace qpm::base
