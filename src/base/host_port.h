#pragma once

#include <string>

namespace qpm::base {

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool SplitHostAndPort(const std::string& address, std::string& host, std::string& port);

// "host:port", with an IPv6 literal in brackets ("[::1]:8080"); a host already in brackets is
// taken as it is, so "::1" and "[::1]" give the same address.
std::string JoinHostAndPort(const std::string& host, const std::string& port);

}  // namespace qpm::base
