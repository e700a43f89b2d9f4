// The pause before trying a failed call again: it starts at `first` and doubles after every
// failure up to `most`. Each pause is shortened by a random part of up to `jitter` of itself, so
// that callers that failed together (every instance losing the same neighbour) do not all try
// again in the same moment; a pause is never longer than the doubling gives.
#pragma once

#include <chrono>

namespace qpm::base {

struct BackoffPolicy {
  std::chrono::milliseconds first{0};
  std::chrono::milliseconds most{0};  // below `first`: `first` is the cap
  double jitter = 0.2;                // a fraction of the pause, 0 to 1
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy);

  // The pause to wait now: the current step, jittered (every call draws anew).
  std::chrono::milliseconds Pause() const;
  // Another failure: the next pause is twice as long, up to the cap.
  void Lengthen();
  // The current step before jitter.
  std::chrono::milliseconds Step() const { return step_; }

 private:
  BackoffPolicy policy_;
  std::chrono::milliseconds step_;
};

}  // namespace qpm::base
