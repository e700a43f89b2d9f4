/*
 * Keeps the current retry step and derives a randomly shortened pause from it; drawing a pause
 * leaves the step as it is, and Lengthen alone moves it on.
 */
#include "base/backoff.h"

#include <algorithm>
#include <random>

namespace qpm::base {
namespace {

double UniformFraction() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

Backoff::Backoff(BackoffPolicy policy)
    : policy_(policy), step_(std::max(policy.first, std::chrono::milliseconds(0))) {
  policy_.most = std::max(policy_.most, step_);
  policy_.jitter = std::clamp(policy_.jitter, 0.0, 1.0);
}

std::chrono::milliseconds Backoff::Pause() const {
  if (policy_.jitter <= 0 || step_.count() == 0) return step_;
  const auto cut = static_cast<std::chrono::milliseconds::rep>(static_cast<double>(step_.count()) * policy_.jitter *
                                                               UniformFraction());
  return step_ - std::chrono::milliseconds(cut);
}

// Comparing with half the cap avoids overshooting it: with a cap of 1000 ms, 400 becomes 800, then
// 1000. A zero step stays zero.
void Backoff::Lengthen() { step_ = step_ > policy_.most / 2 ? policy_.most : step_ * 2; }

}  // namespace qpm::base
