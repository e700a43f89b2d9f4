// File descriptors at start-up: a service manager's default soft limit (often 1024) would leave
// the HTTP server deaf under many idle connections, so the soft limit is raised to the hard one
// and the connection cap leaves a reserve for everything else the process opens.
#pragma once

#include <cstddef>

namespace qpm::app {

// Descriptors kept for the database pool, Redis, commands, SSH sessions, outgoing calls and files.
inline constexpr size_t kDescriptorReserve = 512;

// Raises the soft descriptor limit to the hard limit; returns the soft limit in force afterwards
// (the unchanged one when it cannot be read or raised, which is logged).
size_t RaiseDescriptorLimit();

// The connections the HTTP server may hold at once: `wanted`, but no more than the descriptors
// leave after the reserve (at least 64).
size_t ConnectionCap(size_t descriptors, size_t wanted);

}  // namespace qpm::app
