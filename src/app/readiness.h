// Readiness: whether the neighbours every route needs (PostgreSQL, Redis, the monitoring server)
// answer within a short deadline, and whether the service is shutting down. A check that hangs
// holds one thread of its own and never more: a neighbour is asked again only once its last
// check has ended, and until then it counts as not answering.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace qpm::app {

struct ReadinessPart {
  std::string name;               // "postgresql", "redis", "prometheus"
  std::function<Status()> check;  // bounded by its own deadline where it can be
};

class Readiness {
 public:
  Readiness(std::vector<ReadinessPart> parts, std::chrono::milliseconds deadline);

  struct Answer {
    std::string name;
    Status outcome;  // "no answer within <deadline>ms" when it did not answer in time
  };
  // Asks every part at once and waits for them until the common deadline.
  std::vector<Answer> Ask();
  // The parts that failed or did not answer within the deadline, each "<name>: <reason>", in
  // the order given; only "shutting down" once the stop has begun. Empty when ready.
  std::vector<std::string> Failing();
  void MarkStopping() { stopping_.store(true); }

 private:
  struct Part;
  std::vector<std::shared_ptr<Part>> parts_;
  std::chrono::milliseconds deadline_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qpm::app
