#include "base/ip_order.h"

#include <array>
#include <algorithm>
#include <cstdint>
#include <utility>

namespace qpm::base {
namespace {

// The values of the first four dot-separated parts (0 for a missing part), each part read as
// decimal digits; read in place, as a sort compares the same addresses many times.
std::array<uint64_t, 4> PartValues(const std::string& ip) {
  std::array<uint64_t, 4> values{};
  size_t part = 0;
  for (char c : ip) {
    if (c == '.') {
      if (++part == values.size()) break;
      continue;
    }
    values[part] = values[part] * 10 + static_cast<uint64_t>(static_cast<unsigned char>(c) - '0');
  }
  return values;
}

}  // namespace

int CompareIp(const std::string& a, const std::string& b) {
  const std::array<uint64_t, 4> va = PartValues(a), vb = PartValues(b);
  for (size_t i = 0; i < va.size(); ++i) {
    if (va[i] != vb[i]) return va[i] < vb[i] ? -1 : 1;
  }
  return 0;
}

// Each address is read once: a sort of thousands compares each one a dozen times or more.
void SortIps(std::vector<std::string>& ips) {
  std::vector<std::pair<std::array<uint64_t, 4>, std::string>> keyed;
  keyed.reserve(ips.size());
  for (auto& ip : ips) keyed.emplace_back(PartValues(ip), std::move(ip));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < ips.size(); ++i) ips[i] = std::move(keyed[i].second);
}

}  // namespace qpm::base
