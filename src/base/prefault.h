// Fresh memory about to be written whole, faulted in at once.
#pragma once

#include <cstddef>

namespace qpm::base {

// Asks the kernel to map the whole pages of [data, data + bytes) for writing in one call. A large
// block fresh from the allocator is otherwise faulted in a page at a time as it is first
// written; on a virtual machine each fault costs microseconds, and reading 100,000 alerts into
// records spent most of its time there. Below a megabyte, or where the kernel cannot do it,
// nothing happens: the pages then fault as usual.
void PrefaultForWrite(void* data, size_t bytes);

}  // namespace qpm::base
