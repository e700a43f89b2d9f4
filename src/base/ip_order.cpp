#include "base/ip_order.h"

#include <array>
#include <cstdint>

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

void SortIps(std::vector<std::string>& ips) {
  std::sort(ips.begin(), ips.end(), [](const std::string& x, const std::string& y) { return CompareIp(x, y) < 0; });
}

}  // namespace qpm::base
