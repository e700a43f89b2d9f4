// A step that runs in the background: every period, sooner when woken, until asked to stop.
// The owners (the alert collector, the rule-file regenerations, the peer retries, ...) keep their
// own state and only say what one run does; the thread, the wake-ups and the orderly stop are
// here. A step never runs twice at once, and a wake-up that arrives while it runs is kept for the
// run after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qpm::base {

struct LoopSchedule {
  // Zero: the step runs only when woken.
  std::chrono::milliseconds period{0};
  // The first run at once rather than a period after the start.
  bool run_at_start = false;
  // Runs a period apart from when each was due, so a slow step does not shift the rhythm (one
  // that overran is followed at once, with no burst to catch up); otherwise a period after the
  // previous run ended.
  bool keep_rate = false;
};

class BackgroundLoop {
 public:
  using Clock = std::chrono::steady_clock;

  BackgroundLoop(LoopSchedule schedule, std::function<void()> step);
  // Stops the loop.
  ~BackgroundLoop();
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Runs the loop on a thread of its own; again after a Stop. Nothing when it runs already.
  void Start();
  // Runs the loop on the calling thread until Stop, for an owner whose thread has nothing else
  // to do meanwhile. A Stop that came before ends it at once.
  void RunHere();
  // Asks the loop to end: pauses end, the running step finishes, and Stop waits for it (unless
  // the loop runs on the caller's thread, which returns from RunHere instead). Not from a step.
  void Stop();

  // A run now, or right after the running one.
  void Wake() { WakeBy(Clock::now()); }
  // A run no later than `when`.
  void WakeBy(Clock::time_point when);

  bool Running() const;
  bool Stopping() const;
  // Waits until `until`, or less when the loop is asked to stop: true then. For the pauses a step
  // takes inside (between batches, after a restart), so that they do not hold up a stop.
  bool PauseUntil(Clock::time_point until);
  bool PauseFor(std::chrono::milliseconds pause) { return PauseUntil(Clock::now() + pause); }

 private:
  void Loop();
  Clock::time_point FirstRun() const;

  const LoopSchedule schedule_;
  const std::function<void()> step_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Clock::time_point next_ = Clock::time_point::max();
  std::thread thread_;
};

}  // namespace qpm::base
