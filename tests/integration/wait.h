// Waiting in tests for something observable, with a deadline, instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qpm::testing_support {

// Polls `done` every 20 ms until it holds (true) or `limit` has passed (false).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qpm::testing_support
