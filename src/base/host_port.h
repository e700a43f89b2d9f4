#pragma once

#include <string>

namespace qpm::base {

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool SplitHostAndPort(const std::string& address, std::string& host, std::string& port);

}  // namespace qpm::base
