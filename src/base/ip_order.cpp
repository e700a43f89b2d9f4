#include "base/ip_order.h"

#include <cstdint>

#include "base/text.h"

namespace qpm::base {
namespace {

uint64_t PartValue(const std::string& part) {
  uint64_t value = 0;
  for (char c : part) value = value * 10 + static_cast<uint64_t>(static_cast<unsigned char>(c) - '0');
  return value;
}

}  // namespace

int CompareIp(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = SplitKeepingEmpty(a, '.'), pb = SplitKeepingEmpty(b, '.');
  for (size_t i = 0; i < 4; ++i) {
    uint64_t va = i < pa.size() ? PartValue(pa[i]) : 0;
    uint64_t vb = i < pb.size() ? PartValue(pb[i]) : 0;
    if (va != vb) return va < vb ? -1 : 1;
  }
  return 0;
}

void SortIps(std::vector<std::string>& ips) {
  std::sort(ips.begin(), ips.end(), [](const std::string& x, const std::string& y) { return CompareIp(x, y) < 0; });
}

}  // namespace qpm::base
