#include "base/prefault.h"

#include <sys/mman.h>

#include <cstdint>

namespace qpm::base {

void PrefaultForWrite(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t kWorthIt = 1 << 20;
  if (data == nullptr || bytes < kWorthIt) return;
  constexpr uintptr_t kPage = 4096;
  const auto start = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  // Older kernels refuse the advice (EINVAL): the pages then fault one by one, as without it.
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace qpm::base
