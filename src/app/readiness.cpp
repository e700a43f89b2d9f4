/*
 * Each part's check runs on a detached thread that shares ownership of the part's state, so a hung
 * check can outlive both the call and the Readiness object. Ask starts the checks, then waits on
 * each part's counter of ended checks; Failing turns the bad outcomes into text. Concurrent
 * callers share a check that is already running.
 */
#include "app/readiness.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"

namespace qpm::app {

// `mu` guards running, finished and last; `part` is set before any thread starts and is only read
// afterwards.
struct Readiness::Part {
  ReadinessPart part;
  std::mutex mu;
  std::condition_variable done;
  bool running = false;
  uint64_t finished = 0;  // checks ended so far
  Status last;
};

Readiness::Readiness(std::vector<ReadinessPart> parts, std::chrono::milliseconds deadline) : deadline_(deadline) {
  for (auto& p : parts) {
    auto part = std::make_shared<Part>();
    part->part = std::move(p);
    parts_.push_back(std::move(part));
  }
}

std::vector<Readiness::Answer> Readiness::Ask() {
  // Every part's check starts at once; then each is waited for until the common deadline.
  std::vector<uint64_t> wanted(parts_.size());
  for (size_t i = 0; i < parts_.size(); ++i) {
    const std::shared_ptr<Part>& part = parts_[i];
    std::lock_guard<std::mutex> lock(part->mu);
    // The answer must come from a check that ends after this point: with finished at 4, the wait
    // needs 5, so an older result in `last` is never taken for a new one.
    wanted[i] = part->finished + 1;
    if (part->running) continue;  // the one still running answers this call too
    part->running = true;
    try {
      std::thread([part] {
        // Stays the outcome when the check throws before it returns a status.
        Status outcome = InternalError("the check ended with an exception");
        logger::RunCatching("readiness check failed", [&] { outcome = part->part.check(); });
        std::lock_guard<std::mutex> finishing(part->mu);
        part->last = std::move(outcome);
        part->running = false;
        ++part->finished;
        part->done.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      part->running = false;
      part->last = InternalError(fmt::format("cannot start the check: {}", e.what()));
      // Counting the failed start as an ended check lets the wait below return this error at once.
      ++part->finished;
    }
  }
  // One point in time for all parts: two hung checks cost one deadline, not two.
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  std::vector<Answer> answers;
  for (size_t i = 0; i < parts_.size(); ++i) {
    Part& part = *parts_[i];
    std::unique_lock<std::mutex> lock(part.mu);
    if (!part.done.wait_until(lock, deadline, [&] { return part.finished >= wanted[i]; })) {
      answers.push_back({part.part.name, UnavailableError(fmt::format("no answer within {}ms", deadline_.count()))});
    } else {
      answers.push_back({part.part.name, part.last});
    }
  }
  return answers;
}

std::vector<std::string> Readiness::Failing() {
  // Once stopping, no neighbour is asked.
  if (stopping_.load()) return {"shutting down"};
  std::vector<std::string> failing;
  for (const Answer& answer : Ask()) {
    if (!answer.outcome.ok()) failing.push_back(fmt::format("{}: {}", answer.name, answer.outcome.message()));
  }
  return failing;
}

}  // namespace qpm::app
