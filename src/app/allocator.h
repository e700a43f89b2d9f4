// How the process's allocator keeps the memory that requests free.
//
// glibc's defaults give freed memory back to the kernel as soon as the free space at the top of a
// heap passes 128 kB (a little more after large blocks), and let each thread have an arena of its
// own, up to eight per core. A request that reads some ten thousand rows and answers a few
// hundred kilobytes (the scrape-target list: about 1.5 MB passes through the heap) then handed
// that memory back at its end and faulted it in again at the next one, which on a virtual
// machine cost as much CPU time as the rest of the request.
#pragma once

namespace qpm::app {

// Keeps up to 4 MB free at the top of each heap, serves blocks under 1 MB from the heaps, and
// limits the arenas to one per core, so that the retained memory stays bounded (idle and under
// load the resident size stays as it was). A GLIBC_TUNABLES setting of the allocator in the
// environment takes precedence: nothing is changed then. Call first, before any thread starts.
void ConfigureAllocator();

}  // namespace qpm::app
