// Ordering of host lists by their dotted addresses, part by part as numbers ("10.0.0.9" before
// "10.0.0.10").
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace qpm::base {

// -1, 0 or 1, comparing the first four dot-separated parts as numbers (a missing part is 0).
int CompareIp(const std::string& a, const std::string& b);

// Sorts records with an `IP` member by CompareIp.
template <typename T>
void SortByIp(std::vector<T>& items) {
  std::sort(items.begin(), items.end(), [](const T& x, const T& y) { return CompareIp(x.ip, y.ip) < 0; });
}

// Sorts addresses by CompareIp.
void SortIps(std::vector<std::string>& ips);

}  // namespace qpm::base
