// The host's network interfaces, for the address the service advertises.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace qpm::base {

struct NetInterface {
  std::string name;
  std::string mac;
  std::string ipv4;  // first IPv4 address, empty when the interface has none
};

// Non-virtual interfaces in the kernel's listing order.
Result<std::vector<NetInterface>> GetNetInterface();

// The first IPv4 address of any interface other than loopback, empty when there is none.
std::string FirstNonLoopbackIPv4();

// The machine's host name (gethostname), empty when it cannot be read.
std::string MachineHostName();

// Turns the "name,mac,ipv4" lines of the interface script into records; lines that do not
// hold three fields are skipped.
std::vector<NetInterface> ParseNetInterfaces(const std::string& output);

}  // namespace qpm::base
