/*
 * Raises the process's soft descriptor limit and works out how many connections fit under a given
 * limit.
 */
#include "app/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "base/status.h"
#include "logger/logger.h"

namespace qpm::app {

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger::Error("reading the descriptor limit failed: {}", ErrnoText(errno));
    return 1024;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      logger::Error("raising the descriptor limit from {} failed: {}", before, ErrnoText(errno));
      // Puts the old value back so that the return below reports the limit still in force.
      limit.rlim_cur = before;
    } else {
      logger::Debug("descriptor limit raised from {} to {}", before, limit.rlim_cur);
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

size_t ConnectionCap(size_t descriptors, size_t wanted) {
  constexpr size_t kFloor = 64;
  // Comparing before subtracting keeps the unsigned difference from wrapping. With 1024
  // descriptors the room is 512; with 576 or fewer it is 64.
  const size_t room = descriptors > kDescriptorReserve + kFloor ? descriptors - kDescriptorReserve : kFloor;
  return std::min(wanted, room);
}

}  // namespace qpm::app
