/*
 * Checks that a work budget runs a fixed number of callers, lets a few more wait and refuses the
 * rest with a message giving the counts. A ticket keeps its place while it lives, so the tests
 * hold tickets to fill the budget and drop one to let a waiter in. Real threads and clocks are
 * used, so the durations matter.
 */
#include "base/work_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace qpm::base {
namespace {

using namespace std::chrono_literals;

TEST(WorkBudget, RunsUpToItsPlacesQueuesUpToItsQueueAndRefusesTheRest) {
  WorkBudget budget("metric queries", 2, 1, 5s);
  // Two places plus one in the queue.
  EXPECT_EQ(budget.Capacity(), 3u);
  std::vector<WorkBudget::Ticket> held;
  for (int i = 0; i < 2; ++i) {
    auto ticket = budget.Enter();
    ASSERT_TRUE(ticket.ok());
    held.push_back(std::move(*ticket));
  }
  // Two more at once: one waits for a place, the other finds the queue full and is refused.
  auto enter = [&budget] { return budget.Enter().status(); };
  // Either thread may reach the queue first, so the test has to find out which one was refused.
  auto third = std::async(std::launch::async, enter), fourth = std::async(std::launch::async, enter);
  const Status busy = ResourceExhaustedError("metric queries: 2 running and 1 waiting, try again later");
  auto refused_first = [&]() -> std::optional<bool> {
    if (third.wait_for(10ms) == std::future_status::ready) return true;
    if (fourth.wait_for(10ms) == std::future_status::ready) return false;
    return std::nullopt;
  };
  std::optional<bool> third_refused;
  // Up to 250 rounds of two 10ms waits, about five seconds.
  for (int i = 0; i < 250 && !third_refused; ++i) third_refused = refused_first();
  ASSERT_TRUE(third_refused.has_value()) << "one of them is refused at once";
  std::future<Status>& refused = *third_refused ? third : fourth;
  std::future<Status>& queued = *third_refused ? fourth : third;
  EXPECT_EQ(refused.get(), busy);
  EXPECT_EQ(queued.wait_for(100ms), std::future_status::timeout) << "the queued one waits for a place";
  held.pop_back();  // a place frees: the queued one runs
  EXPECT_EQ(queued.get(), Status::Ok());
}

TEST(WorkBudget, AWaitThatRunsOutIsRefused) {
  WorkBudget budget("rule changes", 1, 4, 200ms);
  auto first = budget.Enter();
  ASSERT_TRUE(first.ok());
  auto start = std::chrono::steady_clock::now();
  auto second = budget.Enter();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The count is 0 waiting because the caller that gave up no longer counts itself.
  EXPECT_EQ(second.status(), ResourceExhaustedError("rule changes: 1 running and 0 waiting, try again later"));
}

}  // namespace
}  // namespace qpm::base
