#include "base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace qpm::base {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, StartsAtTheFirstPauseDoublesAfterEachFailureAndStopsAtTheCap) {
  struct Case {
    BackoffPolicy policy;
    std::vector<int64_t> steps;  // the step before each failure, in ms
  } cases[] = {
      {{milliseconds(2000), milliseconds(300000)}, {2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}},
      {{milliseconds(200), milliseconds(1000)}, {200, 400, 800, 1000, 1000}},
      {{milliseconds(2), milliseconds(5)}, {2, 4, 5, 5}},
      {{milliseconds(3), milliseconds(4)}, {3, 4, 4}},
      {{milliseconds(2000), milliseconds(2000)}, {2000, 2000, 2000}},  // a steady pause
      {{milliseconds(500), milliseconds(100)}, {500, 500}},            // a cap below the first is the first
      {{milliseconds(0), milliseconds(100)}, {0, 0}},
  };
  for (const auto& c : cases) {
    Backoff backoff(c.policy);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(backoff.Step().count(), c.steps[i]) << "first " << c.policy.first.count() << ", step " << i;
      backoff.Lengthen();
    }
  }
}

TEST(Backoff, EachPauseIsShortenedByAtMostTheJitterNeverLengthened) {
  struct Case {
    double jitter;
    int64_t step, lowest;  // ms
  } cases[] = {
      {0.0, 1000, 1000},
      {0.2, 1000, 800},
      {0.5, 2000, 1000},
      {1.0, 1000, 0},
      {3.0, 1000, 0},  // more than the whole pause is the whole pause
  };
  for (const auto& c : cases) {
    Backoff backoff({milliseconds(c.step), milliseconds(c.step), c.jitter});
    int64_t shortest = c.step, longest = 0;
    for (int i = 0; i < 2000; ++i) {
      const int64_t pause = backoff.Pause().count();
      shortest = std::min(shortest, pause);
      longest = std::max(longest, pause);
    }
    EXPECT_GE(shortest, c.lowest) << "jitter " << c.jitter;
    EXPECT_LE(longest, c.step) << "jitter " << c.jitter;
    if (c.jitter > 0) {
      // Drawn across the range, not a fixed cut: 2000 draws all land in one tenth of it by chance
      // with a probability far below any test's flakiness.
      EXPECT_LT(shortest, c.step - (c.step - c.lowest) * 9 / 10) << "jitter " << c.jitter;
      EXPECT_GT(longest, c.step - (c.step - c.lowest) / 10) << "jitter " << c.jitter;
    }
  }
}

}  // namespace
}  // namespace qpm::base
