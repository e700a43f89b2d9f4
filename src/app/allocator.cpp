/*
 * Sets three glibc malloc parameters through mallopt, unless the environment already tunes malloc.
 */
#include "app/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace qpm::app {
namespace {

constexpr int kTrimThreshold = 4 << 20;
constexpr int kMmapThreshold = 1 << 20;

}  // namespace

void ConfigureAllocator() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos) return;
  // hardware_concurrency may return 0 when the count is unknown; the floor keeps the arena limit
  // at one or more.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(cores));
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace qpm::app
