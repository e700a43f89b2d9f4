// Watches the shutdown signals (SIGTERM, SIGINT, SIGQUIT) on a thread of its own, from its
// construction to its destruction: the first signal calls `on_first`, every later one `on_again`.
// Made before the port opens, so that a signal sent as soon as the service answers is an orderly
// stop rather than the signal's default end of the process.
#pragma once

#include <functional>
#include <memory>

namespace qpm::app {

class ShutdownSignals {
 public:
  ShutdownSignals(std::function<void()> on_first, std::function<void()> on_again);
  ~ShutdownSignals();  // stops watching; a signal after that has its default effect again
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace qpm::app
